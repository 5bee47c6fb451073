// The change check against two private slapd servers that replicate each
// other: joins and changes, the role's moves, a dead SAN, failover and
// replication, and the shared secret. Each member has its
// own sandbox root; the stand-in tools record what was started.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/fetched_configuration.h"
#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "kolt/change_check.h"
#include "kolt/change_wait.h"
#include "kolt/controller_helpers.h"
#include "kolt/directory_records.h"
#include "platform/directory/trust_store.h"
#include "unit/sync/change_check_support.h"

namespace kolt::testing {
namespace {

namespace fs = std::filesystem;

// One member machine: its own root, host UUID and stand-in tools.
class Member {
 public:
  // `withTools`: install the stand-ins (a member whose processes a
  // ProcessRecorder takes needs none).
  explicit Member(const std::string& hostUUID, bool withTools = true) {
    sandbox_.setHardwareUUID(hostUUID);
    if (withTools) {
      sandbox_.installTool("vornctl");
      sandbox_.installTool("qmadmin");
    }
  }
  Sandbox& sandbox() { return sandbox_; }
  Env& env() { return sandbox_.env(); }
  FileSnapshot files() const { return snapshotFiles(sandbox_.root()); }
  std::optional<std::string> file(const std::string& name) const {
    return sandbox_.readFile(vornFile(name));
  }
  // Makes this a client of the SAN at `urls`, holding its secret.
  void joinAsClient(const Value& urls) { makeMember(sandbox_, urls); }
  void trust(const std::string& caPath) {
    const std::string dir = sandbox_.root() + std::string(kTrustStoreDirectory);
    fs::create_directories(dir);
    fs::copy_file(caPath, dir + "/ca.pem", fs::copy_options::overwrite_existing);
  }

 private:
  Sandbox sandbox_;
};

class ChangeCheckSlapdTest : public SharedSlapdPairTest {
 protected:
  static Value urls(std::initializer_list<Slapd*> servers) {
    Array list;
    for (Slapd* s : servers) list.emplace_back(s->ldapUrl());
    return Value(std::move(list));
  }
  // Publishes on `server` as its administrator, from a throwaway root.
  static void publishOn(Slapd* server, const Value& config) {
    Sandbox admin;
    ErrorSlot error;
    auto node = adminNodeOn(*server, &error);
    ASSERT_TRUE(node) << printed(error);
    std::string why;
    ASSERT_TRUE(publish(*node, config, &why)) << why;
  }
  static Value joinDocument(const Value& urls) {
    Value document = memberDocument(urls, nullptr);
    document.set("sharedSecret", kSecret);
    return document;
  }
  // Checks until `revision` is applied: replication takes a moment. At most
  // 10 seconds.
  static int checkUntilApplied(Member& m, const std::string& revision, std::uint32_t* mask) {
    ScopedEnv use(&m.env());
    int rc = 0;
    eventually([&] {
      rc = checkSanConfigChange(mask, nullptr);
      const std::optional<Value> doc = loadConfigPlist();
      return rc == 0 && doc && doc->findString("sanRevision") &&
             *doc->findString("sanRevision") == revision;
    });
    return rc;
  }

  // The runs of the vornctl stand-in, once at least `expected` were
  // recorded (it is not waited for), at most 20 seconds.
  static std::size_t unloads(Member& m, std::size_t expected) {
    eventually([&] { return m.sandbox().toolCalls("vornctl").size() >= expected; }, 20);
    return m.sandbox().toolCalls("vornctl").size();
  }
};

TEST_F(ChangeCheckSlapdTest, AMemberJoinsFollowsChangesAndLeavesADeadSan) {
  Value config = publishedConfig(urls({a_, b_}), kRevision1);
  publishOn(a_, config);
  Member member(kMemberUUID);
  ScopedEnv use(&member.env());
  LogCapture logs;
  std::uint32_t mask = 0;

  // The join.
  Value newConfig = joinDocument(urls({a_}));
  ASSERT_EQ(checkSanConfigChange(&mask, &newConfig), 0);
  EXPECT_EQ(mask, std::uint32_t(kChangeNewConfig | kChangeApplied | kChangeRole));
  EXPECT_EQ(member.sandbox().fileMode(vornFile(".auth_secret")), 0600u);
  EXPECT_EQ(member.file("fsmlist"), "Scratch . 0\n");
  EXPECT_EQ(*loadConfigPlist()->find("sanConfigURLs"), urls({a_, b_})) << "the published URLs";
  EXPECT_EQ(member.sandbox().waitForToolCalls(2).size(), 2u) << "qmadmin starts both volumes";

  // Made a controller, with a new certificate set: no certificates for it.
  globalsOf(config).set("revision", kRevision2);
  globalsOf(config).set("certSetRevision", kCertSet1);
  globalsOf(config)
      .findDictionary("controllers")
      ->set(kMemberUUID, controllerEntry("member.example.test", "10.0.0.60"));
  publishOn(a_, config);
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied | kChangeRole));
  EXPECT_EQ(*loadConfigPlist()->findString("role"), "CONTROLLER");
  EXPECT_FALSE(fs::exists(member.sandbox().root() + std::string(kTrustStoreDirectory)));

  // Back to a client, with another certificate set: the profile is unloaded
  // once and the first controller's certificates are trusted.
  globalsOf(config).set("revision", "0F0F0F0F-0000-4000-8000-000000000003");
  globalsOf(config).set("certSetRevision", "CE000000-0000-4000-8000-000000000002");
  globalsOf(config).findDictionary("controllers")->erase(kMemberUUID);
  publishOn(a_, config);
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied | kChangeControllerToClient));
  ASSERT_EQ(unloads(member, 1), 1u);
  EXPECT_EQ(member.sandbox().toolCalls("vornctl")[0].arguments,
            std::vector<std::string>{"unloadProfile"});
  EXPECT_FALSE(fs::is_empty(member.sandbox().root() + std::string(kTrustStoreDirectory)));

  // The SAN is destroyed: applied, then unloaded.
  {
    Sandbox admin;
    auto node = adminNodeOn(*a_);
    ASSERT_TRUE(node);
    const std::string sanName = kSanName;
    ASSERT_EQ(destroyVornConfig(*node, &sanName, nullptr), 0);
  }
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied));
  EXPECT_EQ(*loadConfigPlist()->findString("sanState"), "dead");
  EXPECT_EQ(unloads(member, 2), 2u);
  EXPECT_FALSE(member.file("fsmlist")) << "a dead SAN hosts no volume";

  // A newcomer joining the dead SAN is saved, then refused.
  Member late("0B0B0B0B-1111-4222-8333-444444444444");
  {
    ScopedEnv useLate(&late.env());
    Value lateConfig = joinDocument(urls({b_}));
    EXPECT_EQ(checkSanConfigChange(&mask, &lateConfig), 500);
    EXPECT_EQ(*loadConfigPlist()->findString("sanState"), "dead");
  }

  // The secret: in ".auth_secret" only, in no log line.
  for (Member* m : {&member, &late}) {
    EXPECT_EQ(filesContaining(m->files(), kSecret),
              std::vector<std::string>{"Library/Preferences/Vorn/.auth_secret"});
  }
  for (const std::string& line : logs.texts()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST_F(ChangeCheckSlapdTest, AStoppedServerIsPassedOverForTheNext) {
  publishOn(b_, publishedConfig(urls({a_, b_}), kRevision1));
  Member member(kMemberUUID);
  member.joinAsClient(urls({a_, b_}));
  ASSERT_TRUE(a_->stop());
  LogCapture logs;
  std::uint32_t mask = 0;
  EXPECT_EQ(checkUntilApplied(member, kRevision1, &mask), 0);
  EXPECT_EQ(mask & kChangeApplied, std::uint32_t(kChangeApplied));
  EXPECT_TRUE(logs.contains("Unable to contact node " + a_->ldapUrl()));
}

TEST_F(ChangeCheckSlapdTest, AConfigurationSavedOnOneServerIsAppliedFromTheOther) {
  // Two members in one process, each with its own identity and files.
  Member first(kMemberUUID);
  Member second(kControllerUUID);
  first.joinAsClient(urls({b_}));
  second.joinAsClient(urls({a_}));
  std::uint32_t mask = 0;
  // Saved on A, read from B...
  publishOn(a_, publishedConfig(urls({a_, b_}), kRevision1));
  EXPECT_EQ(checkUntilApplied(first, kRevision1, &mask), 0);
  EXPECT_EQ(first.file("fsmlist"), "Scratch . 0\n");
  // ... and saved on B, read from A.
  publishOn(b_, publishedConfig(urls({a_, b_}), kRevision2));
  EXPECT_EQ(checkUntilApplied(second, kRevision2, &mask), 0);
  EXPECT_EQ(second.file("fsmlist"), "Projects . 0\n");
  ScopedEnv use(&second.env());
  EXPECT_EQ(*loadConfigPlist()->findString("sanRevision"), kRevision2);
  EXPECT_EQ(*loadConfigPlist()->findString("role"), "CONTROLLER");
}

// An unchanged check ends at the record's change stamp; any write to the
// record makes the next check read it; both servers show the same stamp.
TEST_F(ChangeCheckSlapdTest, TheChangeStampEndsAnUnchangedCheckUntilTheRecordIsWritten) {
  const Value config = publishedConfig(urls({a_}), kRevision1);
  publishOn(a_, config);
  Member member(kMemberUUID);
  ScopedEnv use(&member.env());
  member.joinAsClient(urls({a_}));
  std::uint32_t mask = 0;
  {
    // An apply that cannot write its files records no stamp either.
    FaultEnv faults(&member.env());
    faults.failNth(FaultOp::kRename, 1, EIO, /*persistent=*/true);
    ScopedEnv useFaults(&faults);
    ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 22);
  }
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  ASSERT_EQ(mask, std::uint32_t(kChangeApplied));
  auto recorded = [] { return *loadConfigPlist()->find("sanRecordStamp")->findString("stamp"); };
  std::string stamp = recorded();

  LogCapture logs;
  const FileSnapshot unchanged = member.files();
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(logs.contains("Configuration record unchanged since " + stamp));
  EXPECT_EQ(logs.countStartingWith("Got config"), 0u);
  EXPECT_EQ(differences(unchanged, member.files()), std::vector<std::string>{});

  // A save that keeps the revision, and another client's ldapmodify.
  const std::string dn = Slapd::groupDn(ldapSanConfNameForName(kSanName));
  const std::function<void()> writes[] = {
      [&] { publishOn(a_, config); },
      [&] {
        ASSERT_EQ(a_->modify("dn: " + dn +
                             "\nchangetype: modify\nreplace: description\n"
                             "description: touched\n"),
                  0);
      }};
  std::size_t reads = 0;
  for (const auto& write : writes) {
    write();
    ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(logs.countStartingWith("Got config"), ++reads) << "the record was read";
    EXPECT_NE(recorded(), stamp);
    stamp = recorded();
  }

  // The other server, once it holds the same change, is taken at its word.
  Sandbox admin;
  auto nodeB = adminNodeOn(*b_);
  ASSERT_TRUE(nodeB);
  eventually([&] { return FetchedConfiguration::stamp(*nodeB, kSanName) == stamp; });
  ScopedEnv useMember(&member.env());
  Value document = *loadConfigPlist();
  document.set("sanConfigURLs", urls({b_}));
  ASSERT_TRUE(saveConfigPlist(document));
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(logs.countStartingWith("Got config"), reads);
  EXPECT_TRUE(logs.contains("Configuration record unchanged since " + stamp));
}

TEST_F(ChangeCheckSlapdTest, TheServerNamedByTheCallerIsAskedFirstOverTls) {
  publishOn(a_, publishedConfig(urls({a_, b_}), kRevision1));
  Member member(kMemberUUID, /*withTools=*/false);
  member.trust(a_->caCertificatePath());
  ProcessRecorder recorder(&member.env());
  ScopedEnv use(&recorder);
  // No certificates to load.
  makeMember(member.sandbox(), urls({b_}), "CLIENT", nullptr,
             Value(Dictionary::fromEntries({{"certSetRevision", Value(kZeroUUID)}})));
  const std::string server = "127.0.0.1:" + std::to_string(a_->ldapsPort());
  LogCapture logs;
  std::uint32_t mask = 0;
  EXPECT_EQ(checkSanConfigChangeWithServer(&server, &mask, nullptr), 0);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied));
  EXPECT_EQ(recorder.openedNodes, std::vector<std::string>{"/LDAPv3/ldaps://" + server});
  EXPECT_FALSE(logs.contains("Set Cred returned"));
}

// The stored configuration on `server`, read as its administrator through
// `node` (opened here).
std::optional<Value> storedOn(Slapd* server, std::unique_ptr<DirectoryNode>* node) {
  const std::string sanName = kSanName;
  *node = adminNodeOn(*server);
  return *node ? getVornConfig(**node, &sanName, nullptr) : std::nullopt;
}

// A save as a controller makes it: the stored configuration fetched,
// edited and saved with a new revision (and generation). Returns the revision.
std::string saveNext(Slapd* server, const std::function<void(Value&)>& edit) {
  Sandbox admin;
  std::unique_ptr<DirectoryNode> node;
  std::optional<Value> config = storedOn(server, &node);
  if (!config) {
    ADD_FAILURE() << "no configuration on " << server->ldapUrl();
    return {};
  }
  edit(*config);
  const std::string sanName = kSanName;
  ErrorSlot error;
  EXPECT_EQ(saveVornConfig(*node, *config, &sanName, /*newRevision=*/true, &error), 0)
      << (error ? error->printed() : "");
  return buildRevisionStringFromConfig(*config).value_or("");
}

// A member that failed over to a replica which missed the latest saves keeps
// the newer configuration it applied, and stays on it once the replica
// catches up.
TEST_F(ChangeCheckSlapdTest, AnOlderGenerationFromALaggingReplicaIsNotApplied) {
  publishOn(a_, publishedConfig(urls({a_, b_}), kRevision1));
  const std::string first = saveNext(a_, [](Value&) {});
  Member member(kMemberUUID);
  member.joinAsClient(urls({a_, b_}));
  std::uint32_t mask = 0;
  ASSERT_EQ(checkUntilApplied(member, first, &mask), 0);
  // The replica must hold the first save before it is cut off.
  const auto caughtUp = [](const std::string& revision) {
    return eventually(
        [&] {
          Sandbox admin;
          std::unique_ptr<DirectoryNode> node;
          std::optional<Value> stored = storedOn(b_, &node);
          return stored && buildRevisionStringFromConfig(*stored) == revision;
        },
        15);
  };
  ASSERT_TRUE(caughtUp(first));
  ASSERT_TRUE(b_->stop());
  const std::optional<std::string> firstVolumes = member.file("fsmlist");
  saveNext(a_, [](Value& c) { c.find("volumes")->erase("Scratch"); });
  const std::string latest =
      saveNext(a_, [](Value& c) { c.find("globals")->set("ownerName", "Another owner"); });
  ASSERT_EQ(checkUntilApplied(member, latest, &mask), 0);
  ASSERT_NE(member.file("fsmlist"), firstVolumes);
  {
    ScopedEnv use(&member.env());
    const std::optional<Value> document = loadConfigPlist();
    const Value* applied = document ? document->find("sanGeneration") : nullptr;
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->find("number")->asInteger()->bits, 3);
  }
  const FileSnapshot before = member.files();
  ASSERT_TRUE(a_->stop());
  ASSERT_TRUE(b_->restart());
  {
    ScopedEnv use(&member.env());
    LogCapture logs;
    EXPECT_EQ(checkSanConfigChange(&mask, nullptr), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_TRUE(logs.contains(
        "Configuration generation 1 is older than the applied generation 3; not applied"));
    // A daemon waits after the check: the wait must not return at once.
    bool changed = true;
    EXPECT_EQ(waitForSanConfigChange(0.5, &changed, nullptr), 0);
    EXPECT_FALSE(changed) << "a wait on the lagging replica would spin the daemon";
  }
  EXPECT_EQ(differences(before, member.files()), std::vector<std::string>{});
  // Replication resumes: the replica receives the latest save, and the
  // member, reading either server, stays where it is.
  ASSERT_TRUE(a_->restart());
  EXPECT_TRUE(caughtUp(latest));
  ScopedEnv use(&member.env());
  EXPECT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(*loadConfigPlist()->findString("sanRevision"), latest);
  EXPECT_EQ(differences(before, member.files()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kolt::testing
