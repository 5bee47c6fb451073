// The configuration history when the directory fails at each step of a
// save (the in-memory directory's fault injection). Its behaviour on a
// working directory is tested against slapd.
#include <gtest/gtest.h>

#include <functional>

#include "config/config_history.h"
#include "fixtures/log_capture.h"
#include "kolt/directory_records.h"
#include "platform/directory/memory_directory.h"

namespace kolt {
namespace {

using testing::LogCapture;

const std::string kSan = "History SAN";
const std::string kSecret = "h1story-Secret";

class ConfigHistoryFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = MemoryDirectory::create();
    node_ = directory_->openNode("/LDAPv3/127.0.0.1", nullptr);
    ASSERT_TRUE(node_ && node_->setCredentials(kRecordTypeUsers, directory_->adminName(),
                                               directory_->adminPassword(), nullptr));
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

  const Error injected_{std::string(kDirectoryErrorDomain), 51, "busy"};
  std::shared_ptr<MemoryDirectory> directory_;
  std::unique_ptr<DirectoryNode> node_;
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
  ASSERT_TRUE(node_->queryRecords(RecordType::kGroups, configHistoryIndexName(kSan),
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
  const std::string third =
      save(0, nullptr, [&] { directory_->failOperation(DirectoryOperation::kDeleteRecord, 1, injected_); });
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
