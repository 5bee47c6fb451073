// The dry run against the real check, scenario by scenario: the plan changes
// nothing, and lists exactly what the check then does.
#include "kolt/change_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "kolt/change_check.h"
#include "unit/sync/change_check_support.h"
#include "unit/sync/memory_member_test.h"

namespace kolt::testing {
namespace {

constexpr DirectoryOperation kWrites[] = {
    DirectoryOperation::kCreateRecord,   DirectoryOperation::kSetValues,
    DirectoryOperation::kChangePassword, DirectoryOperation::kAddMember,
    DirectoryOperation::kDeleteRecord,   DirectoryOperation::kCustomCall};

class ChangePlanTest : public MemoryMemberTest {
 public:
  using MemoryMemberTest::machine_;
  using MemoryMemberTest::publishConfig;
  void member(const char* role, const char* revision = kRevision1) {
    joinMember(role, revision);
    machine_.sandbox().writeFile(vornFile("fsports"), "old ports\n");
    machine_.sandbox().writeFile(vornFile("Projects.cfgp"), "<plist/>");
    machine_.sandbox().writeFile(vornFile("fsmlist"), "Projects . 0\n");
  }
  void publish(const std::function<void(Value& globals)>& change, const char* rev = kRevision2) {
    Value config = publishedConfig(stringArray({kUrl1, kUrl2}), rev);
    change(globalsOf(config));
    publishConfig(config);
  }
  std::size_t directoryWrites() {
    std::size_t n = 0;
    for (DirectoryOperation op : kWrites) n += directory_->callCount(op);
    return n;
  }
};

Value joinDocument() {
  Value document = memberDocument(stringArray({kUrl1}), nullptr);
  document.set("sharedSecret", kSecret);
  return document;
}

struct Scenario {
  const char* name;
  std::function<void(ChangePlanTest&, Value* newConfig)> prepare;  // newConfig starts empty
};

const Scenario kScenarios[] = {
    {"a change to every side file",
     [](ChangePlanTest& t, Value*) {
       t.member("CLIENT");
       t.publish([](Value&) {});
     }},
    {"made a controller",
     [](ChangePlanTest& t, Value*) {
       t.member("CLIENT");
       t.publish([](Value& g) {
         g.findDictionary("controllers")->set(kMemberUUID, controllerEntry("m", "10.0.0.60"));
       });
     }},
    {"controller to client with new certificates",
     [](ChangePlanTest& t, Value*) {
       t.member("CONTROLLER");
       t.publish([](Value& g) { g.set("certSetRevision", kCertSet1); });
     }},
    {"a client trusts a new certificate set",
     [](ChangePlanTest& t, Value*) {
       t.member("CLIENT");
       t.publish([](Value& g) { g.set("certSetRevision", kCertSet1); });
     }},
    {"a dead SAN",
     [](ChangePlanTest& t, Value*) {
       t.member("CONTROLLER");
       t.publish([](Value& g) { g.set("sanState", "dead"); });
     }},
    {"an unchanged revision",
     [](ChangePlanTest& t, Value*) {
       t.member("CLIENT", kRevision2);
       t.publish([](Value&) {});
     }},
    {"a join", [](ChangePlanTest& t, Value* n) {
       t.member("CLIENT");
       t.machine_.sandbox().removeFile(vornFile(".auth_secret"));
       t.publish([](Value&) {});
       *n = joinDocument();
     }},
    {"a join at the applied revision",
     [](ChangePlanTest& t, Value* n) {
       t.member("CLIENT", kRevision2);
       t.publish([](Value&) {});
       *n = joinDocument();
       n->set("sanRevision", kRevision2);
     }},
    {"a join without a directory",
     [](ChangePlanTest& t, Value* n) {
       t.member("CLIENT");
       *n = joinDocument();
       n->erase("sanConfigURLs");
       n->set("fsnameservers", stringArray({"10.0.0.7"}));
     }},
    {"a wrong secret",
     [](ChangePlanTest& t, Value*) {
       t.member("CLIENT");
       t.publish([](Value&) {});
       t.machine_.sandbox().writeFile(vornFile(".auth_secret"), "wrong", 0600);
     }},
    {"another SAN's record",
     [](ChangePlanTest& t, Value*) {
       t.member("CLIENT");
       t.publish([](Value& g) { g.set("sanName", "Another SAN"); });
     }},
};

// "<tool name> <arguments...>", as the process recorder writes it.
std::string command(const SanConfigChangeAction& a) {
  std::string text = a.target.substr(a.target.rfind('/') + 1);
  for (const std::string& argument : a.arguments) text += " " + argument;
  return text;
}

class ChangePlanScenarioTest : public ChangePlanTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChangePlanScenarioTest, ThePlanChangesNothingAndListsWhatTheCheckDoes) {
  const Scenario& s = kScenarios[GetParam()];
  SCOPED_TRACE(s.name);
  Value newConfig;
  s.prepare(*this, &newConfig);
  Value* given = newConfig.asDictionary()->empty() ? nullptr : &newConfig;
  const Value givenCopy = newConfig;
  const std::string root = machine_.sandbox().root();
  const FileSnapshot before = snapshotFiles(root);
  const std::size_t writes = directoryWrites();
  const std::optional<std::string> record = directory_->xmlPlist(ldapSanConfNameForName(kSanName));

  const SanConfigChangePlan plan = planSanConfigChange(nullptr, given);
  EXPECT_EQ(differences(before, snapshotFiles(root)), std::vector<std::string>{});
  EXPECT_EQ(directoryWrites(), writes);
  EXPECT_EQ(directory_->xmlPlist(ldapSanConfNameForName(kSanName)), record);
  EXPECT_TRUE(recorder().commands.empty());
  EXPECT_EQ(newConfig, givenCopy);
  const std::string text = describeSanConfigChangePlan(plan);
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;

  std::uint32_t mask = 0;
  EXPECT_EQ(checkSanConfigChangeWithServer(nullptr, &mask, given), plan.result) << text;
  EXPECT_EQ(mask, plan.changeMask) << text;
  std::set<std::string> changed, planned;
  for (const std::string& line : differences(before, snapshotFiles(root))) {
    changed.insert("/" + line.substr(line.find(' ') + 1));
  }
  std::vector<std::string> commands;
  std::size_t trusts = 0;
  for (const SanConfigChangeAction& a : plan.actions) {
    using Kind = SanConfigChangeAction::Kind;
    if (a.kind == Kind::kWriteFile || a.kind == Kind::kStoreSecret ||
        a.kind == Kind::kRemoveFile || a.kind == Kind::kSetFileDate ||
        a.kind == Kind::kSetFileMode) {
      planned.insert(a.target);
    }
    if (a.kind == Kind::kStartTool) commands.push_back(command(a));
    trusts += a.kind == Kind::kTrustCertificates;
    EXPECT_NE(a.kind, Kind::kRefused) << a.target;
  }
  EXPECT_EQ(planned, changed) << text;
  EXPECT_EQ(commands, recorder().commands) << text;
  EXPECT_EQ(directoryWrites() - writes, trusts) << "the custom call is the only write";
  const bool storesSecret = text.find("store the shared secret") != std::string::npos;
  EXPECT_EQ(storesSecret, changed.count(vornFile(".auth_secret")) != 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ChangePlanScenarioTest,
                         ::testing::Range(0, static_cast<int>(std::size(kScenarios))));

TEST_F(ChangePlanTest, TheRoleChangeAndTheCForm) {
  member("CLIENT");
  publish([](Value& g) {
    g.findDictionary("controllers")->set(kMemberUUID, controllerEntry("m", "10.0.0.60"));
  });
  std::uint32_t mask = 0;
  char* plan = nullptr;
  char* message = nullptr;
  EXPECT_EQ(planSanConfigChangeC(nullptr, nullptr, &mask, &plan, &message), 0);
  ASSERT_NE(plan, nullptr);
  const std::string text = plan;
  std::free(plan);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied | kChangeRole));
  EXPECT_NE(text.find("result 0 mask 0x03\n"), std::string::npos) << text;
  EXPECT_NE(text.find("set role CONTROLLER (was CLIENT)"), std::string::npos) << text;
  EXPECT_NE(text.find("write /Library/Preferences/Vorn/fsports (mode 0644)"), std::string::npos);
  EXPECT_EQ(message, nullptr);

  EXPECT_EQ(planSanConfigChangeC(nullptr, "<plist><dict>", &mask, &plan, &message), 22);
  EXPECT_EQ(plan, nullptr);
  ASSERT_NE(message, nullptr);
  std::free(message);
  EXPECT_EQ(planSanConfigChangeC(nullptr, nullptr, nullptr, nullptr, nullptr), 14);
}

}  // namespace
}  // namespace kolt::testing
