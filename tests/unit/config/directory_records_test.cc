// The SAN's records and its configuration history when the directory fails
// at each step (the in-memory directory's fault injection), and the record
// names. Their behaviour on a working directory is tested against slapd.
#include <gtest/gtest.h>

#include <functional>

#include "config/config_history.h"
#include "fixtures/log_capture.h"
#include "kolt/directory_records.h"
#include "platform/directory/memory_directory.h"

namespace kolt {
namespace {

using testing::LogCapture;

const std::string kSan = "My SAN";
const std::string kSecret = "s3cret-Shared";

TEST(SanRecordNamesTest, EscapesEverythingButUrlHostCharacters) {
  // Byte by byte: a URL host's characters and a few more stay, the rest become _XX.
  EXPECT_EQ(ldapSanNameForName(std::string("My SAN_50%\xC3\xA9-1.x\0a*(b),c+d=e;f#g\\", 33)),
            "My_20SAN_5F50_25_C3_A9-1.x_00a*(b),c+d=e;f_23g_5C");
  EXPECT_EQ(ldapSanConfNameForName("My SAN"), "com.orvat.vorn.conf.My_20SAN");
  EXPECT_EQ(ldapSanUserNameForName("My SAN"), "com.orvat.vorn.auth.My_20SAN");
  EXPECT_EQ(ldapSanAccessNameForName("My SAN"), "com.orvat.vorn.access.My_20SAN");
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
    EXPECT_EQ(logs.countStartingWith("ChangePassword failed with error "),
              c.passwordLine ? 1u : 0u);
    EXPECT_FALSE(logs.contains(kSecret));
    // culVornConfig clears whatever creation left.
    directory_->clearFaults();
    culVornConfig(*node_, &kSan, nullptr);
    EXPECT_EQ(directory_->recordCount(), 1u);
  }
}

// A name with a control character is refused with EINVAL; an absent or empty
// one fails every call without an error. Neither writes anything.
TEST_F(DirectoryRecordsFaultTest, BadNamesAreRefusedBeforeAnyWrite) {
  for (const std::string& name :
       {std::string("San\0X", 5), std::string("San\x1b"), std::string("San\xc2\x85")}) {
    ErrorSlot error;
    EXPECT_EQ(createNewVornConfig(*node_, &name, &kSecret, &error), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 22);
  }
  const std::string empty;
  Value fresh = newVornConfig();
  for (const std::string* name : {static_cast<const std::string*>(nullptr), &empty}) {
    ErrorSlot error;
    EXPECT_EQ(createNewVornConfig(*node_, name, &kSecret, &error), 1);
    EXPECT_EQ(saveVornConfig(*node_, fresh, name, false, &error), 1);
    EXPECT_EQ(destroyVornConfig(*node_, name, &error), 1);
    EXPECT_EQ(culVornConfig(*node_, name, &error), 1);
    EXPECT_FALSE(error);
    EXPECT_FALSE(getVornConfig(*node_, name, &error));
    EXPECT_EQ(error->code(), kVornNoConfiguration);
  }
  EXPECT_EQ(directory_->recordCount(), 1u);  // the administrator alone
}

// A save without a new revision (with one, the history's steps come first:
// ConfigHistoryFaultTest below), and destroying.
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

// A SAN with two saved revisions.
class ConfigHistoryFaultTest : public DirectoryRecordsFaultTest {
 protected:
  void SetUp() override {
    DirectoryRecordsFaultTest::SetUp();
    ASSERT_EQ(createNewVornConfig(*node_, &kSan, &kSecret, nullptr), 0);
    for (int i = 0; i < 2; ++i) save(0);
  }
  // A save with a fresh revision, expected to give `status`.
  // Faults injected by `inject` hit the save, not the read before it.
  std::string save(int status, ErrorSlot* error = nullptr, std::function<void()> inject = {}) {
    Value config = *getVornConfig(*node_, &kSan, nullptr);
    if (inject) inject();
    EXPECT_EQ(saveVornConfig(*node_, config, &kSan, true, error), status);
    return *config.find("globals")->findString("revision");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out{"unlisted"};
    if (auto list = listConfigHistory(*node_, kSan, nullptr)) {
      out.clear();
      for (const auto& e : *list) out.push_back(e.revision);
    }
    return out;
  }
  bool hasEntry(const std::string& revision) {
    return directory_->hasRecord(RecordType::kGroups, configHistoryEntryName(kSan, revision));
  }
};

// Every step of recording or of the record's own save failing in turn: the
// save fails with that error, and neither the record nor the history nor
// the directory's records change.
TEST_F(ConfigHistoryFaultTest, AFailureAtAnyStepPublishesNothingAndRecordsNothing) {
  const std::pair<DirectoryOperation, std::size_t> cases[] = {
      {DirectoryOperation::kQuery, 1},         // the index
      {DirectoryOperation::kReadValues, 1},    // its value
      {DirectoryOperation::kCreateRecord, 1},  // the entry
      {DirectoryOperation::kSynchronize, 1},   // the entry's store
      {DirectoryOperation::kSetValues, 1},     // the index's new value
      {DirectoryOperation::kSynchronize, 2},   // the index's store
      {DirectoryOperation::kQuery, 2},         // the configuration record
      {DirectoryOperation::kSetValues, 2},     // its new value
  };
  for (const auto& [operation, nth] : cases) {
    SCOPED_TRACE(static_cast<int>(operation) * 10 + static_cast<int>(nth));
    const auto record = directory_->xmlPlist(ldapSanConfNameForName(kSan));
    const auto history = listed();
    const std::size_t records = directory_->recordCount();
    ErrorSlot error;
    save(1, &error, [&] { directory_->failOperation(operation, nth, injected_); });
    directory_->clearFaults();
    EXPECT_EQ(error, injected_);
    EXPECT_EQ(directory_->xmlPlist(ldapSanConfNameForName(kSan)), record);
    EXPECT_EQ(listed(), history);
    EXPECT_EQ(directory_->recordCount(), records);
  }
  // An index that is no history fails the save as well.
  ASSERT_TRUE(node_
                  ->queryRecords(RecordType::kGroups, configHistoryIndexName(kSan),
                                 Attribute::kXMLPlist, 1, nullptr)
                  ->front()
                  ->setValues(Attribute::kXMLPlist, {"<plist><dict/></plist>"}, nullptr));
  ErrorSlot error;
  save(1, &error);
  EXPECT_EQ(error->code(), 22);
}

// A dropped entry whose record cannot be deleted stays unlisted, and the
// next save deletes it.
TEST_F(ConfigHistoryFaultTest, AnEntryThatCouldNotBeDroppedIsDroppedByTheNextSave) {
  ASSERT_EQ(setConfigHistoryDepth(*node_, kSan, 2, nullptr), 0);
  const std::string oldest = listed().back();
  LogCapture logs;
  const std::string third = save(0, nullptr, [&] {
    directory_->failOperation(DirectoryOperation::kDeleteRecord, 1, injected_);
  });
  EXPECT_TRUE(logs.contains("Unable to drop old history entries of " + kSan));
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(listed().front(), third);
  EXPECT_TRUE(hasEntry(oldest));
  directory_->clearFaults();
  save(0);
  EXPECT_FALSE(hasEntry(oldest));
}

}  // namespace
}  // namespace kolt
