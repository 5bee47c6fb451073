// The change check up to the fetch: validation, the URL list and node
// choice, the revision gate, the results that leave every file alone, and
// the dry run's C form.
#include "kolt/change_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fixtures/log_capture.h"
#include "kolt/change_plan.h"
#include "kolt/controller_helpers.h"
#include "unit/sync/change_check_support.h"
#include "unit/sync/memory_member_test.h"

namespace kolt::testing {
namespace {

// Wraps a code and text in the directory error domain, so an injected failure reaches the check as
// a directory error; the "a failing query" case expects the check to return that code, 51.
Error directoryError(int code, const char* text) {
  return Error(std::string(kDirectoryErrorDomain), code, text);
}

using ChangeCheckTest = MemoryMemberTest;

// A member document handed in with `key` set to `value` (removed when null).
auto handedIn(const char* key, std::optional<Value> value = std::nullopt) {
  // Returns a prepare step that fills the handed-in document for kUrl1 and then sets or erases
  // `key`. The document is then non-empty, so the test hands it to the check instead of null. It
  // captures by value because the step runs after handedIn has returned.
  return [=](ChangeCheckTest&, Value* n) {
    *n = memberDocument(stringArray({kUrl1}));
    if (value) {
      n->set(key, *value);
    } else {
      n->erase(key);
    }
  };
}
// A member document at `urls` on disk, without `key` (when not null).
auto savedWithout(const char* key, Value urls = stringArray({kUrl1})) {
  // Leaves the handed-in document empty, so the check works from the saved config.plist. A null
  // `key` keeps every key, as in the empty-URL-list case where only `urls` differs.
  return [=](ChangeCheckTest&, Value*) {
    Value doc = memberDocument(urls);
    if (key != nullptr) doc.erase(key);
    ASSERT_TRUE(saveConfigPlist(doc));
  };
}

struct Case {
  const char* name;
  // The fields of one row; each row becomes one instance of the parameterised test below.
  std::function<void(ChangeCheckTest&, Value* newConfig)> prepare;  // newConfig starts empty
  int code;
  bool readsNothing;  // refused before config.plist is read
  const char* logged;
};

// Built once as a function-local static, so the Range used at instantiation and the index each
// test reads refer to the same vector.
const std::vector<Case>& noChangeCases() {
  static const std::vector<Case> cases = {
      {"new config without a name", handedIn("sanName"), 504, true, nullptr},
      {"new config whose name is no text", handedIn("sanName", Value::integer(7)), 504, true,
       nullptr},
      {"new config without a server", handedIn("sanConfigURLs"), 505, true, nullptr},
      {"no URLs in config.plist", savedWithout("sanConfigURLs"), 0, false, nullptr},
      {"URLs but no SAN name", savedWithout("sanName"), 504, false, nullptr},
      {"an empty URL list", savedWithout(nullptr, Value::array()), 0, false,
       "NodeChecking hated all of it"},
      {"a refused bind, then a server that cannot be reached",
       [](ChangeCheckTest& t, Value*) {
         // The wrong secret gets the bind on kUrl1 refused, and kUrl2 cannot be reached, so every
         // node fails and the check ends with -1.
         t.machine_.sandbox().writeFile(vornFile(".auth_secret"), "wrong", 0600);
         t.directory_->setReachable("/LDAPv3/" + std::string(kUrl2), false);
       },
       -1, false, "NodeChecking hated all of it"},
      {"a wrong secret: anonymous sessions see no record",
       [](ChangeCheckTest& t, Value*) {
         // Publishing first makes the records exist, so the 501 comes from what the session can
         // see, not from a missing SAN.
         t.publishConfig(publishedConfig(stringArray({kUrl1, kUrl2}), kRevision2));
         t.machine_.sandbox().writeFile(vornFile(".auth_secret"), "wrong", 0600);
       },
       501, false, "Set Cred returned "},
      {"an unchanged revision",
       [](ChangeCheckTest& t, Value*) {
         t.publishConfig(publishedConfig(stringArray({kUrl1, kUrl2}), kRevision1));
         // Rejoins with kRevision2 over the fixture's kRevision1. The first check then applies the
         // published kRevision1, and the table's own check finds the revision unchanged.
         t.joinMember("CLIENT", kRevision2);
         ASSERT_EQ(t.check(), 0);  // applies kRevision1 and writes every side file
         // Cleared because the test later expects no recorded command from its own check.
         t.recorder().commands.clear();
       },
       0, false, nullptr},
      {"an unreadable record",
       [](ChangeCheckTest& t, Value*) {
         // A user with the right secret and a group whose value is a truncated plist: the record
         // is found, but its text does not parse, giving 22.
         const std::string user = ldapSanUserNameForName(kSanName);
         ASSERT_TRUE(t.directory_->addUser(user, kSecret));
         ASSERT_TRUE(t.directory_->addGroup(ldapSanConfNameForName(kSanName), std::nullopt,
                                            "<plist><dict><key>", {user}));
       },
       22, false, nullptr},
      {"another SAN's configuration",
       [](ChangeCheckTest& t, Value*) {
         Value config = publishedConfig(stringArray({kUrl1}), kRevision2);
         globalsOf(config).set("sanName", "Another SAN");
         t.publishConfig(config);
       },
       502, false, nullptr},
      {"a configuration without globals",
       [](ChangeCheckTest& t, Value*) {
         // The first publish creates the records, so the second publish only overwrites the
         // configuration with one whose globals are a string.
         t.publishConfig(publishedConfig(stringArray({kUrl1}), kRevision2));
         Value config = publishedConfig(stringArray({kUrl1}), kRevision2);
         config.set("globals", "not a dictionary");
         t.publishConfig(config);  // over the record, which exists
       },
       502, false, nullptr},
      {"an older generation of the applied series",
       [](ChangeCheckTest& t, Value*) {
         // Same origin but generation 4, against generation 5 applied in the member's document:
         // refused with result 0 and the log line of this row.
         Value config = publishedConfig(stringArray({kUrl1}), kRevision2);
         globalsOf(config).set("generationOrigin", kZeroUUID);
         globalsOf(config).set("generation", Value::integer(4));
         t.publishConfig(config);
         Value doc = memberDocument(stringArray({kUrl1, kUrl2}), "CLIENT", kRevision1);
         doc.set("sanGeneration", dict({{"origin", kZeroUUID},
                                        {"number", Value::integer(5)},
                                        {"revision", kRevision1}}));
         ASSERT_TRUE(saveConfigPlist(doc));
       },
       0, false, "Configuration generation 4 is older than the applied generation 5; not applied"},
      {"a failing query",
       [](ChangeCheckTest& t, Value*) {
         t.publishConfig(publishedConfig(stringArray({kUrl1}), kRevision2));
         // Fails every query from the first one on (andLater), so no retry can succeed.
         t.directory_->failOperation(DirectoryOperation::kQuery, 1,
                                     directoryError(51, "Server is busy"), /*andLater=*/true);
       },
       51, false, nullptr},
  };
  return cases;
}

class ChangeCheckResultTest : public ChangeCheckTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChangeCheckResultTest, LeavesEveryFileAlone) {
  // GetParam is an index into noChangeCases.
  const Case& c = noChangeCases()[GetParam()];
  SCOPED_TRACE(c.name);
  joinMember();
  Value newConfig;
  c.prepare(*this, &newConfig);
  // An empty handed-in document means the row works from config.plist, so null is passed to the
  // check.
  const bool withNewConfig = !newConfig.asDictionary()->empty();
  const Value given = newConfig;
  const FileSnapshot before = files();
  LogCapture logs;
  // check() first runs the dry run and compares it with what the check then does
  // (memory_member_test.h).
  EXPECT_EQ(check(withNewConfig ? &newConfig : nullptr), c.code);
  // checkOnly sets mask_ to 0xFFFFFFFF before the call, so 0 here shows the check cleared it.
  EXPECT_EQ(mask_, 0u);
  EXPECT_EQ(newConfig, given) << "no marker is left in a refused document";
  EXPECT_TRUE(!c.readsNothing || checkReads_ == 0) << "read before refusing";
  EXPECT_TRUE(c.logged == nullptr || logs.contains(c.logged)) << c.logged;
  EXPECT_TRUE(differences(before, files()).empty());
  EXPECT_TRUE(recorder().commands.empty());
  // A null mask pointer is refused with 14 and must leave the handed-in document untouched.
  EXPECT_EQ(checkSanConfigChangeWithServer(nullptr, nullptr, &newConfig), 14) << "no mask";
  EXPECT_EQ(newConfig, given);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeCheckResultTest,
                         ::testing::Range(0, static_cast<int>(noChangeCases().size())));

TEST_F(ChangeCheckTest, URLsGoServerFirstThenTheLocalDirectoryThenTheSansOwn) {
  joinMember("CONTROLLER");
  const std::string server = "srv.example.test:1636";
  // The expected order: ldaps on the given server, then the local ldapi socket (asked for with the
  // CONTROLLER role here), then the SAN's URLs as saved.
  const std::vector<std::string> nodes = {
      "/LDAPv3/ldaps://" + server, "/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi",
      "/LDAPv3/" + std::string(kUrl1), "/LDAPv3/" + std::string(kUrl2)};
  for (const std::string& node : nodes) directory_->setReachable(node, false);
  LogCapture logs;
  // With every node down, the last node's error, -1, is the result.
  EXPECT_EQ(checkOnly(nullptr, &server), -1) << "every server is down: the last error ends it";
  EXPECT_EQ(recorder().openedNodes, nodes);
  EXPECT_EQ(logs.countStartingWith("Unable to contact node "), 4u);
  EXPECT_TRUE(logs.contains("Unable to contact node ldaps://" + server));

  // A client has no local directory, and one URL may stand alone as a string.
  ASSERT_TRUE(saveConfigPlist(memberDocument(Value(std::string(kUrl2)), "CLIENT")));
  recorder().openedNodes.clear();
  checkOnly();
  EXPECT_EQ(recorder().openedNodes, std::vector<std::string>{nodes[3]});
}

// The dry run's C form and its text. That the plan changes nothing and lists
// what the check then does, every check() of these tests asserts.
TEST_F(ChangeCheckTest, TheDryRunsCFormHandsOutThePlansText) {
  joinMember("CLIENT");
  Value config = publishedConfig(stringArray({kUrl1, kUrl2}), kRevision2);
  // Listing the member's UUID among the controllers makes the plan switch its role from CLIENT to
  // CONTROLLER.
  globalsOf(config).findDictionary("controllers")->set(kMemberUUID, controllerEntry("m", "x"));
  publishConfig(config);
  std::uint32_t mask = 0;
  char* plan = nullptr;
  char* message = nullptr;
  EXPECT_EQ(planSanConfigChangeC(nullptr, nullptr, &mask, &plan, &message), 0);
  ASSERT_NE(plan, nullptr);
  const std::string text = plan;
  // The C form hands out the plan as a C string that the caller releases with free.
  std::free(plan);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied | kChangeRole));
  EXPECT_NE(text.find("result 0 mask 0x03\n"), std::string::npos) << text;
  EXPECT_NE(text.find("set role CONTROLLER (was CLIENT)"), std::string::npos) << text;
  EXPECT_NE(text.find("write /Library/Preferences/Vorn/fsports (mode 0644)"), std::string::npos);
  EXPECT_EQ(message, nullptr);

  // A malformed handed-in plist returns 22, sets no plan and hands out a message that the caller
  // frees.
  EXPECT_EQ(planSanConfigChangeC(nullptr, "<plist><dict>", &mask, &plan, &message), 22);
  EXPECT_EQ(plan, nullptr);
  ASSERT_NE(message, nullptr);
  std::free(message);
  // With every output pointer null, the call is refused with 14.
  EXPECT_EQ(planSanConfigChangeC(nullptr, nullptr, nullptr, nullptr, nullptr), 14);
}

}  // namespace
}  // namespace kolt::testing
