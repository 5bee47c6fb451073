// The SAN's records when the directory fails at each step (the in-memory
// directory's fault injection), and the record names. Their behaviour on a
// working directory is tested against slapd.
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "kolt/directory_records.h"
#include "platform/directory/memory_directory.h"

namespace kolt {
namespace {

using testing::LogCapture;

const std::string kSan = "My SAN";
const std::string kSecret = "s3cret-Shared";

TEST(SanRecordNamesTest, EscapesEverythingButUrlHostCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"My SAN", "My_20SAN"},        {"a_b", "a_5Fb"},      {"50%", "50_25"},
      {"\xC3\xA9", "_C3_A9"},        {"san-1.x", "san-1.x"}, {std::string("a\0b", 3), "a_00b"},
      {"a*(b),c+d=e;f#g\\", "a*(b),c+d=e;f_23g_5C"},
  };
  for (const auto& [name, escaped] : cases) EXPECT_EQ(ldapSanNameForName(name), escaped);
  EXPECT_EQ(ldapSanConfNameForName("My SAN"), "com.orvat.vorn.conf.My_20SAN");
  EXPECT_EQ(ldapSanUserNameForName("My SAN"), "com.orvat.vorn.auth.My_20SAN");
  EXPECT_EQ(ldapSanAccessNameForName("My SAN"), "com.orvat.vorn.access.My_20SAN");
  EXPECT_NE(ldapSanNameForName("a_20b"), ldapSanNameForName("a b"));
}

class DirectoryRecordsFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = MemoryDirectory::create();
    node_ = directory_->openNode("/LDAPv3/127.0.0.1", nullptr);
    ASSERT_TRUE(node_ && node_->setCredentials(kRecordTypeUsers, directory_->adminName(),
                                               directory_->adminPassword(), nullptr));
  }
  bool has(RecordType type) {
    return directory_->hasRecord(type, type == RecordType::kUsers ? ldapSanUserNameForName(kSan)
                                                                  : ldapSanConfNameForName(kSan));
  }

  const Error injected_{std::string(kDirectoryErrorDomain), 50, "Insufficient access"};
  std::shared_ptr<MemoryDirectory> directory_;
  std::unique_ptr<DirectoryNode> node_;
};

// Every step of the creation failing in turn: which records remain, which
// error the caller gets, which lines are logged.
TEST_F(DirectoryRecordsFaultTest, CreationStopsAtTheFailingStep) {
  struct Case {
    DirectoryOperation operation;
    std::size_t nth;
    bool userRemains, groupRemains, passwordLine;
  };
  const Case cases[] = {
      {DirectoryOperation::kCreateRecord, 1, false, false, false},
      {DirectoryOperation::kSynchronize, 1, true, false, false},
      {DirectoryOperation::kChangePassword, 1, true, false, true},
      {DirectoryOperation::kCreateRecord, 2, true, false, false},
      {DirectoryOperation::kSynchronize, 2, true, true, false},  // the user's second sync
      {DirectoryOperation::kSynchronize, 3, true, true, false},  // the group's sync
      {DirectoryOperation::kAddMember, 1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.operation) * 10 + static_cast<int>(c.nth));
    LogCapture logs;
    directory_->failOperation(c.operation, c.nth, injected_);
    ErrorSlot error;
    EXPECT_EQ(createNewVornConfig(*node_, &kSan, &kSecret, &error), 1);
    EXPECT_EQ(error, injected_);
    EXPECT_EQ(has(RecordType::kUsers), c.userRemains);
    EXPECT_EQ(has(RecordType::kGroups), c.groupRemains);
    EXPECT_EQ(logs.countStartingWith("ChangePassword failed with error "), c.passwordLine ? 1u : 0u);
    EXPECT_FALSE(logs.contains(kSecret));
    // culVornConfig clears whatever creation left.
    directory_->clearFaults();
    culVornConfig(*node_, &kSan, nullptr);
    EXPECT_EQ(directory_->recordCount(), 1u);
  }
}

TEST_F(DirectoryRecordsFaultTest, ANameWithAControlCharacterIsRefusedBeforeAnyWrite) {
  for (const std::string& name : {std::string("San\0X", 5), std::string("San\x1b"),
                                  std::string("San\xc2\x85")}) {
    ErrorSlot error;
    EXPECT_EQ(createNewVornConfig(*node_, &name, &kSecret, &error), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 22);
  }
  EXPECT_EQ(directory_->recordCount(), 1u);  // the administrator alone
}

// A save without a new revision (with one, the history's steps come first:
// config_history_fault_test.cc), and destroying.
TEST_F(DirectoryRecordsFaultTest, SaveAndDestroyPassTheDirectoryErrorOn) {
  ASSERT_EQ(createNewVornConfig(*node_, &kSan, &kSecret, nullptr), 0);
  Value config = *getVornConfig(*node_, &kSan, nullptr);
  for (DirectoryOperation op : {DirectoryOperation::kQuery, DirectoryOperation::kSetValues,
                                DirectoryOperation::kSynchronize}) {
    directory_->failOperation(op, 1, injected_);
    ErrorSlot error;
    EXPECT_EQ(saveVornConfig(*node_, config, &kSan, false, &error), 1);
    EXPECT_EQ(error, injected_);
    directory_->clearFaults();
    directory_->failOperation(op, op == DirectoryOperation::kQuery ? 2 : 1, injected_);
    error.reset();
    EXPECT_EQ(destroyVornConfig(*node_, &kSan, &error), 1);
    EXPECT_EQ(error, injected_);
    directory_->clearFaults();
    // Values are stored when set; only a failure before that leaves the
    // configuration live.
    if (op != DirectoryOperation::kSynchronize) {
      EXPECT_FALSE(getVornConfig(*node_, &kSan, nullptr)->find("globals")->find("sanState"));
    }
  }
}

TEST_F(DirectoryRecordsFaultTest, RemovalReportsTheFirstFailureAndStillTriesTheGroup) {
  ASSERT_EQ(createNewVornConfig(*node_, &kSan, &kSecret, nullptr), 0);
  directory_->failOperation(DirectoryOperation::kDeleteRecord, 1, injected_);
  ErrorSlot error;
  EXPECT_EQ(culVornConfig(*node_, &kSan, &error), 1);
  EXPECT_EQ(error, injected_);
  EXPECT_TRUE(has(RecordType::kUsers));
  EXPECT_FALSE(has(RecordType::kGroups));
}

}  // namespace
}  // namespace kolt
