// The configuration history on a private slapd: builds recorded, a
// roll-back, pruning, the access rule and the secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config_history.h"
#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "kolt/build.h"
#include "kolt/config_history.h"
#include "kolt/directory_records.h"
#include "kolt/lifecycle.h"
#include "kolt/local_config.h"
#include "unit/sync/change_check_support.h"

namespace kolt::testing {
namespace {

const std::string kNode = "ldapi://%2Fvar%2Frun%2Fldapi";

class ConfigHistoryTest : public SharedSlapdTest {
 protected:
  void SetUp() override {
    SharedSlapdTest::SetUp();
    // The link has to exist before any build or lookup through kNode, because that URL's socket
    // path resolves inside the sandbox to the shared server's socket.
    std::filesystem::create_symlink(server_->ldapiSocketPath(), box_.hostPath("/var/run/ldapi"));
    box_.setHardwareUUID(kControllerUUID);
    // The SAN is named after the running test, so the tests sharing one slapd each publish and
    // prune their own records.
    san_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const Value doc(Dictionary::fromEntries(
        {{"sanName", Value(san_)}, {"sanUUID", Value("8C1D2E3F-0000-4000-8000-00000000A11C")},
         {"role", Value("CONTROLLER")}, {"vornAddr", Value("10.1.2.3")},
         {"sanConfigURLs", Value(Array{Value(server_->ldapUrl())})}}));
    box_.writeFile(kVornDir + std::string("config.plist"), *writeXmlPropertyList(doc));
    // The secret is written with mode 0600, and the first test later checks that no history entry
    // contains it.
    box_.writeFile(kVornDir + std::string(".auth_secret"), kSecret, 0600);
  }
  // A build after `nameServers` were written to the controller's list;
  // returns the revision it published.
  std::string build(const std::string& nameServers) {
    // For the length of the call, ScopedEnv sends file and environment access through the sandbox.
    ScopedEnv use(&box_.env());
    // The tests pass a different name-server list to each call, so each build publishes a document
    // that differs from the one before.
    box_.writeFile(kVornDir + std::string("fsnameservers"), nameServers);
    ErrorSlot error;
    EXPECT_EQ(buildSanConfig(&kNode, nullptr, nullptr, &error), 0) << error->printed();
    // The revision is read back from the sandbox's config.plist (sanRevision), not from the
    // directory.
    return *loadConfigPlist()->findString("sanRevision");
  }
  // The history as the administrator lists it over ldap://: "<sequence>
  // <revision>", newest first.
  std::vector<std::string> history() {
    ScopedEnv use(&box_.env());
    const std::string url = server_->ldapUrl(), admin = server_->adminName();
    ErrorSlot error;
    auto list = listSanConfigHistory(&url, &admin, &server_->adminPassword(), &error);
    EXPECT_TRUE(list) << error->printed();
    std::vector<std::string> out;
    // A failed listing gives an empty vector, so the comparison in the caller fails instead of
    // dereferencing an absent value; the EXPECT above has already printed the error.
    for (const auto& e : list.value_or(std::vector<SanConfigHistoryEntry>{}))
      out.push_back(std::to_string(e.sequence) + " " + e.revision);
    return out;
  }
  // A node on the server as `user` (the superuser over ldapi when empty).
  std::unique_ptr<DirectoryNode> node(const std::string& user = "",
                                      const std::string& password = "") {
    ScopedEnv use(&box_.env());
    auto n = currentEnv().openDirectoryNode("/LDAPv3/" + (user.empty() ? kNode : server_->ldapUrl()),
                                            nullptr);
    // The short-circuit means credentials are set only for a named user.
    EXPECT_TRUE(n && (user.empty() || n->setCredentials(kRecordTypeUsers, user, password, nullptr)));
    return n;
  }
  std::optional<std::string> recordText(DirectoryNode& n, const std::string& name) {
    // At most one group record is fetched, with its XML property-list attribute; a missing record
    // and one the caller may not read both come back as nullopt, and the tests use this to show
    // that access is refused.
    auto found = n.queryRecords(RecordType::kGroups, name, Attribute::kXMLPlist, 1, nullptr);
    if (!found || found->empty()) return std::nullopt;
    return std::string(found->front()->valuesForAttribute(Attribute::kXMLPlist, nullptr)->at(0));
  }
  // The text of the SAN's published configuration record, read as the ldapi superuser.
  std::optional<std::string> published() { return recordText(*node(), ldapSanConfNameForName(san_)); }

  Sandbox box_;
  std::string san_;
};

TEST_F(ConfigHistoryTest, ARollbackIsPublishedAndRecordedAsANewEntry) {
  // Each build adds one to the list, so the three revisions get the sequences 1, 2 and 3.
  const std::string first = build("10.1.2.3\n"), second = build("10.1.2.3\n10.1.2.7\n"),
                    third = build("10.1.2.3\n10.1.2.7\n10.1.2.8\n");
  const std::vector<std::string> three{"3 " + third, "2 " + second, "1 " + first};
  EXPECT_EQ(history(), three);

  // Unknown and malformed revisions: a clear error, nothing written.
  const std::optional<std::string> before = published();
  ErrorSlot error;
  ScopedEnv use(&box_.env());
  // kRevision1 is a well-formed revision that none of these builds produced, so the call returns 2
  // and names it in the error text.
  EXPECT_EQ(rollbackSanConfig(&kNode, nullptr, nullptr, kRevision1, &error), 2);
  EXPECT_NE(error->description()->find("holds no revision " + std::string(kRevision1)),
            std::string::npos);
  // A string that is not a revision at all gets 22 instead of 2.
  EXPECT_EQ(rollbackSanConfig(&kNode, nullptr, nullptr, "first", &error), 22);
  // Neither refused call touched the published record or the history.
  EXPECT_EQ(published(), before);
  EXPECT_EQ(history(), three);

  // Back to the first, in lower case through the C form.
  std::string lower = first;
  // Revisions are matched without regard to case, so the lower-cased first revision is still
  // found.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  char* fresh = nullptr;
  char* message = nullptr;
  // The C form hands back the new revision in a string the caller frees with std::free, and leaves
  // message null on success.
  ASSERT_EQ(rollbackSanConfigC(kNode.c_str(), nullptr, nullptr, lower.c_str(), &fresh, &message), 0);
  ASSERT_NE(fresh, nullptr);
  const std::string rolledBack = fresh;
  std::free(fresh);
  EXPECT_EQ(message, nullptr);
  // The roll-back is a new entry, sequence 4 with a fresh revision, placed on top of the three
  // kept entries, not a reuse of the first.
  EXPECT_EQ(history(), (std::vector<std::string>{"4 " + rolledBack, three[0], three[1], three[2]}));
  const Value record = *parsePropertyList(*published());
  // The published record holds the secret again, even though the entries it was restored from do
  // not (see below).
  EXPECT_EQ(*record.find("globals")->findString("sharedSecret"), kSecret);
  EXPECT_EQ(*record.find("globals")->findString("revision"), rolledBack);
  // The generation goes on from the third build's 3 to 4; it is not restored to the first build's
  // value.
  EXPECT_EQ(*record.find("globals")->find("generation"), Value::integer(4)) << "after the third";
  // The name servers are the first build's, the one list that had a single address.
  EXPECT_EQ(record.find("globals")->findArray("fsnameservers")->size(), 1u) << "the first's";

  char* list = nullptr;  // the C listing: newest first
  ASSERT_EQ(listSanConfigHistoryC(kNode.c_str(), nullptr, nullptr, &list, nullptr), 0);
  // An rfind at position 0 is a prefix test: the listing's first line must begin
  // "4<TAB>revision<TAB>".
  EXPECT_EQ(std::string(list).rfind("4\t" + rolledBack + "\t", 0), 0u) << list;
  std::free(list);

  // No entry holds the secret, and the SAN's own user reads none of them,
  // not even made a member of them.
  auto admin = node();
  // The SAN's own user authenticates with the shared secret as its password.
  auto sanUser = node(ldapSanUserNameForName(san_), kSecret);
  for (const std::string& revision : {first, second, third, rolledBack}) {
    const std::string name = configHistoryEntryName(san_, revision);
    const std::optional<std::string> text = recordText(*admin, name);
    ASSERT_TRUE(text) << name;
    EXPECT_EQ(text->find(kSecret), std::string::npos) << name;
    // Making the SAN user a member of each entry's group still does not let it read the entry, as
    // the next line checks.
    EXPECT_EQ(server_->modify("dn: " + Slapd::groupDn(name) + "\nchangetype: modify\nadd: member\n" +
                              "member: " + Slapd::userDn(ldapSanUserNameForName(san_)) + "\n"),
              0);
    EXPECT_FALSE(recordText(*sanUser, name)) << name;
  }
  // The index of entries is also closed to the SAN user.
  EXPECT_FALSE(recordText(*sanUser, configHistoryIndexName(san_)));
  EXPECT_TRUE(recordText(*sanUser, ldapSanConfNameForName(san_))) << "its own record it reads";
}

TEST_F(ConfigHistoryTest, TheOldestEntriesAreDroppedBeyondTheDepthAndWithTheSan) {
  std::vector<std::string> built;
  std::string servers = "10.1.2.3\n";
  // After kDefaultConfigHistoryDepth builds, the size check below shows the history full at 10
  // entries.
  for (int i = 0; i < kDefaultConfigHistoryDepth; ++i) {
    built.push_back(build(servers));
    // Another address is added each round, so every build has something new to publish.
    servers += "10.1.3." + std::to_string(i + 1) + "\n";
  }
  auto admin = node();
  EXPECT_EQ(history().size(), 10u);
  // Before the extra build, the oldest entry's record still exists.
  EXPECT_TRUE(recordText(*admin, configHistoryEntryName(san_, built[0])));
  built.push_back(build(servers));
  EXPECT_EQ(history().size(), 10u);
  // The eleventh build pushes out sequence 1; sequences keep counting, so the oldest left is 2 and
  // the newest is 11.
  EXPECT_EQ(history().back(), "2 " + built[1]);
  // A pruned entry's directory record is deleted, not just taken off the list.
  EXPECT_FALSE(recordText(*admin, configHistoryEntryName(san_, built[0])));

  ScopedEnv use(&box_.env());
  ErrorSlot error;
  // A depth of 0 is refused with 22, and nothing is pruned.
  EXPECT_EQ(setSanConfigHistoryDepth(&kNode, nullptr, nullptr, 0, &error), 22);
  EXPECT_EQ(history().size(), 10u);
  // Setting the depth to 4 through the C form prunes at once to the newest four, sequences 11 down
  // to 8.
  ASSERT_EQ(setSanConfigHistoryDepthC(kNode.c_str(), nullptr, nullptr, 4, nullptr), 0);
  EXPECT_EQ(history(), (std::vector<std::string>{"11 " + built[10], "10 " + built[9],
                                                "9 " + built[8], "8 " + built[7]}));
  // built[6] was sequence 7, so it is now gone.
  EXPECT_FALSE(recordText(*admin, configHistoryEntryName(san_, built[6])));

  // Culling the SAN removes its history index and its entries along with it.
  ASSERT_EQ(culSanConfig(&san_, &kNode, nullptr, nullptr, &error), 0);
  EXPECT_FALSE(recordText(*admin, configHistoryIndexName(san_)));
  EXPECT_FALSE(recordText(*admin, configHistoryEntryName(san_, built[10])));
}

}  // namespace
}  // namespace kolt::testing
