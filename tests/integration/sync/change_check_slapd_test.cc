// The change check against two private slapd servers that replicate each
// other: joins and changes, the role's moves, a dead SAN, failover and
// replication, and the shared secret. Each member has its
// own sandbox root; the stand-in tools record what was started.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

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

// One member machine: its own root, host UUID and (unless its processes
// are recorded) the stand-in qmadmin.
class Member : public Sandbox {
 public:
  explicit Member(const std::string& hostUUID, bool withTools = true) {
    setHardwareUUID(hostUUID);
    if (withTools) installTool("qmadmin");
  }
  FileSnapshot files() const { return snapshotFiles(root()); }
  std::optional<std::string> file(const std::string& name) const {
    return readFile(vornFile(name));
  }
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
};

TEST_F(ChangeCheckSlapdTest, AMemberJoinsAndTrustsTheControllersOfANewCertificateSet) {
  Value config = publishedConfig(urls({a_, b_}), kRevision1);
  publishOn(a_, config);
  Member member(kMemberUUID);
  ScopedEnv use(&member.env());
  LogCapture logs;
  std::uint32_t mask = 0;
  const std::string trustStore = member.root() + std::string(kTrustStoreDirectory);

  // The join loads no certificates.
  Value newConfig = memberDocument(urls({a_}), nullptr);
  newConfig.set("sharedSecret", kSecret);
  ASSERT_EQ(checkSanConfigChange(&mask, &newConfig), 0);
  EXPECT_EQ(*loadConfigPlist()->find("sanConfigURLs"), urls({a_, b_})) << "the published URLs";
  EXPECT_EQ(member.waitForToolCalls(2).size(), 2u) << "qmadmin starts both volumes";
  EXPECT_FALSE(fs::exists(trustStore));

  // A new certificate set: the first controller's certificates are trusted.
  globalsOf(config).set("revision", kRevision2);
  globalsOf(config).set("certSetRevision", kCertSet1);
  publishOn(a_, config);
  ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied));
  EXPECT_FALSE(fs::is_empty(trustStore));

  // The secret: in ".auth_secret" only, in no log line.
  EXPECT_EQ(filesContaining(member.files(), kSecret),
            std::vector<std::string>{"Library/Preferences/Vorn/.auth_secret"});
  for (const std::string& line : logs.texts()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST_F(ChangeCheckSlapdTest, AConfigurationSavedOnOneServerIsAppliedFromTheOther) {
  // Two members in one process, each with its own identity and files.
  Member first(kMemberUUID);
  Member second(kControllerUUID);
  makeMember(first, urls({b_}));
  makeMember(second, urls({a_}));
  std::uint32_t mask = 0;
  // Saved on A, read from B...
  publishOn(a_, publishedConfig(urls({a_, b_}), kRevision1));
  EXPECT_EQ(checkUntilApplied(first, kRevision1, &mask), 0);
  EXPECT_EQ(first.file("fsmlist"), "Scratch . 0\n");
  // ... and saved on B, read from A.
  publishOn(b_, publishedConfig(urls({a_, b_}), kRevision2));
  EXPECT_EQ(checkUntilApplied(second, kRevision2, &mask), 0);
  EXPECT_EQ(second.file("fsmlist"), "Projects . 0\n");
}

// An unchanged check ends at the record's change stamp; any write to the
// record makes the next check read it; both servers show the same stamp.
TEST_F(ChangeCheckSlapdTest, TheChangeStampEndsAnUnchangedCheckUntilTheRecordIsWritten) {
  const Value config = publishedConfig(urls({a_}), kRevision1);
  publishOn(a_, config);
  Member member(kMemberUUID);
  ScopedEnv use(&member.env());
  makeMember(member, urls({a_}));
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

// A member that fails over past a stopped server to a replica which missed
// the latest saves keeps the newer configuration it applied, and stays on it
// once the replica catches up.
TEST_F(ChangeCheckSlapdTest, AnOlderGenerationFromALaggingReplicaIsNotApplied) {
  publishOn(a_, publishedConfig(urls({a_, b_}), kRevision1));
  const std::string first = saveNext(a_, [](Value&) {});
  Member member(kMemberUUID);
  makeMember(member, urls({a_, b_}));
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
    EXPECT_TRUE(logs.contains("Unable to contact node " + a_->ldapUrl())) << "passed over";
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
