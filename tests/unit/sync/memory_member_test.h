// The fixture of the change-check unit tests: one member machine on its own
// in-memory directory, whose servers are kUrl1 and kUrl2. The member's Env
// is current while a test runs.
#ifndef KOLT_TESTS_UNIT_SYNC_MEMORY_MEMBER_TEST_H
#define KOLT_TESTS_UNIT_SYNC_MEMORY_MEMBER_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolt/change_check.h"
#include "kolt/change_plan.h"
#include "unit/sync/change_check_support.h"

namespace kolt::testing {

inline constexpr const char* kUrl1 = "ldap://10.0.0.1";
inline constexpr const char* kUrl2 = "ldap://10.0.0.2";

// Public, for the case tables of the tests.
class MemoryMemberTest : public ::testing::Test {
 public:
  MemoryMemberTest()
      : directory_(MemoryDirectory::create()),
        machine_(directory_, kMemberUUID),
        scoped_(&machine_.env()) {}

  // A node on kUrl1 bound as the administrator.
  std::unique_ptr<DirectoryNode> adminNode() {
    auto node = directory_->openNode("/LDAPv3/" + std::string(kUrl1), nullptr);
    EXPECT_TRUE(node->setCredentials(kRecordTypeUsers, directory_->adminName(),
                                     directory_->adminPassword(), nullptr));
    return node;
  }
  // Publishes `config` as the SAN's record, as the administrator.
  void publishConfig(const Value& config) {
    std::string why;
    ASSERT_TRUE(publish(*adminNode(), config, &why)) << why;
  }
  // Makes the machine a member of the SAN at kUrl1 and kUrl2, holding its
  // secret (see makeMember).
  void joinMember(const char* role = "CLIENT", const char* sanRevision = kRevision1,
                  const Value& extra = Value()) {
    makeMember(machine_.sandbox(), stringArray({kUrl1, kUrl2}), role, sanRevision, extra);
  }
  ProcessRecorder& recorder() { return machine_.processes(); }
  FileSnapshot files() { return snapshotFiles(machine_.sandbox().root()); }

  // The check into mask_ (which it must clear), without its dry run: for
  // tests that count log lines, opened nodes or injected directory faults.
  // Counts the files it reads in checkReads_.
  int checkOnly(Value* newConfig = nullptr, const std::string* server = nullptr) {
    mask_ = 0xFFFFFFFF;
    const int reads = recorder().reads;
    const int result = checkSanConfigChangeWithServer(server, &mask_, newConfig);
    checkReads_ = recorder().reads - reads;
    return result;
  }

  // The check (see checkOnly) after its dry run, which must change nothing
  // (files, directory, processes, the handed-in document), hold no secret,
  // and list what the check then does: its result and mask, every file it
  // writes, removes, re-dates or re-modes, the tools it starts, the role it
  // sets and the certificates it trusts (its only directory write). After
  // it, the secret is in ".auth_secret" alone, and the saved document holds
  // neither the secret nor the join's marker.
  int check(Value* newConfig = nullptr, const std::string* server = nullptr) {
    const FileSnapshot before = files();
    const std::size_t writes = directoryWrites(*directory_);
    const std::size_t started = recorder().commands.size();
    const std::optional<Value> given = newConfig ? std::optional(*newConfig) : std::nullopt;
    const std::string roleBefore = roleOf(loadConfigPlist());

    const SanConfigChangePlan plan = planSanConfigChange(server, newConfig);
    const std::string text = describeSanConfigChangePlan(plan);
    EXPECT_EQ(differences(before, files()), std::vector<std::string>{}) << "by the dry run";
    EXPECT_EQ(directoryWrites(*directory_), writes);
    EXPECT_EQ(recorder().commands.size(), started);
    EXPECT_EQ(newConfig ? std::optional(*newConfig) : std::nullopt, given);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;

    const int result = checkOnly(newConfig, server);
    EXPECT_EQ(result, plan.result) << text;
    EXPECT_EQ(mask_, plan.changeMask) << text;
    std::set<std::string> changed, planned;
    for (const std::string& line : differences(before, files())) {
      changed.insert("/" + line.substr(line.find(' ') + 1));
    }
    std::vector<std::string> commands;
    std::size_t trusts = 0;
    std::string role = roleBefore;
    using Kind = SanConfigChangeAction::Kind;
    for (const SanConfigChangeAction& a : plan.actions) {
      if (a.kind == Kind::kWriteFile || a.kind == Kind::kStoreSecret ||
          a.kind == Kind::kRemoveFile || a.kind == Kind::kSetFileDate ||
          a.kind == Kind::kSetFileMode) {
        planned.insert(a.target);
      }
      if (a.kind == Kind::kWriteFile || a.kind == Kind::kStoreSecret) {
        EXPECT_EQ(a.kind == Kind::kStoreSecret, a.target == vornFile(".auth_secret")) << text;
      }
      if (a.kind == Kind::kStartTool) {
        commands.push_back(a.target.substr(a.target.rfind('/') + 1));
        for (const std::string& argument : a.arguments) commands.back() += " " + argument;
      }
      if (a.kind == Kind::kSetRole) {
        EXPECT_EQ(a.previousRole, roleBefore);
        role = a.target;
      }
      trusts += a.kind == Kind::kTrustCertificates;
      EXPECT_NE(a.kind, Kind::kRefused) << a.target;
    }
    EXPECT_EQ(planned, changed) << text;
    EXPECT_EQ(commands, std::vector<std::string>(recorder().commands.begin() + started,
                                                 recorder().commands.end()))
        << text;
    EXPECT_EQ(role, roleOf(loadConfigPlist())) << text;
    EXPECT_EQ(directoryWrites(*directory_) - writes, trusts) << "the trust is the only write";
    for (const std::string& path : filesContaining(files(), kSecret)) {
      EXPECT_EQ(path, "Library/Preferences/Vorn/.auth_secret");
    }
    const std::optional<Value> saved = loadConfigPlist();
    EXPECT_FALSE(saved && (saved->find("sharedSecret") || saved->find("configIsNew")));
    return result;
  }

  std::shared_ptr<MemoryDirectory> directory_;
  MemoryMachine machine_;
  ScopedEnv scoped_;
  std::uint32_t mask_ = 0;
  int checkReads_ = 0;

 private:
  static std::string roleOf(const std::optional<Value>& document) {
    const std::string* role = document ? document->findString("role") : nullptr;
    return role ? *role : std::string();
  }
};

}  // namespace kolt::testing

#endif  // KOLT_TESTS_UNIT_SYNC_MEMORY_MEMBER_TEST_H
