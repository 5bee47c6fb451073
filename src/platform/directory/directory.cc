/*
 * Watches a directory record for change by polling. recordState reads the record's change stamp,
 * or its XML plist where no stamp is kept. waitForRecordChange takes a first state, sleeps in
 * steps up to the deadline, and rereads until the state differs. A record that has vanished counts
 * as changed.
 */
#include "kolt/directory.h"

#include <algorithm>
#include <chrono>

#include "kolt/env.h"
#include "platform/directory/directory_error.h"

namespace kolt {
namespace {

// What tells one state of a record from another: its change stamp, or where
// the directory keeps none, the configuration it holds. Nothing (with the
// error) when the record cannot be read.
std::optional<std::string> recordState(DirectoryNode& node, RecordType type,
                                       const std::string& recordName, bool* isStamp,
                                       ErrorSlot* error) {
  // The stamp is tried first. The plist is read only when the record holds no stamp value; with
  // neither, the state is the empty string and isStamp is false.
  for (Attribute attribute : {Attribute::kChangeStamp, Attribute::kXMLPlist}) {
    auto records = node.queryRecords(type, recordName, attribute, 1, error);
    if (!records) return std::nullopt;
    if (records->empty()) {
      // waitForRecordChange reads code 32 as a record that has gone.
      setError(error, directoryError(32, "No such record"));
      return std::nullopt;
    }
    auto values = records->front()->valuesForAttribute(attribute, error);
    if (!values) return std::nullopt;
    if (!values->empty()) {
      *isStamp = attribute == Attribute::kChangeStamp;
      return std::string(values->front());
    }
  }
  *isStamp = false;
  return std::string();
}

}  // namespace

DirectoryRecord::~DirectoryRecord() = default;
DirectoryNode::~DirectoryNode() = default;
DirectorySession::~DirectorySession() = default;

std::optional<RecordChange> DirectoryNode::waitForRecordChange(RecordType type,
                                                               const std::string& recordName,
                                                               const std::string* knownStamp,
                                                               double timeoutSeconds,
                                                               ErrorSlot* error) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout is clamped to zero, so the wait reads the record once and then returns
  // kTimedOut.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  bool isStamp = false;
  ErrorSlot slot;
  const std::optional<std::string> first = recordState(*this, type, recordName, &isStamp, &slot);
  if (!first) return failWithNothing(error, slot.value_or(directoryError(80)));
  // The caller's stamp is compared only against a real stamp; a plist state is never matched
  // against it.
  if (knownStamp != nullptr && isStamp && *first != *knownStamp) return RecordChange::kChanged;
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return RecordChange::kTimedOut;
    // The sleep never runs past the deadline: with less than kRecordPollSeconds left, it sleeps
    // just the time left.
    currentEnv().sleepSeconds(std::min(left, kRecordPollSeconds));
    const std::optional<std::string> now = recordState(*this, type, recordName, &isStamp, &slot);
    if (!now) {
      // A record that is gone has changed; any other failure ends the wait.
      if (slot && slot->code() == 32) return RecordChange::kChanged;
      return failWithNothing(error, slot.value_or(directoryError(80)));
    }
    // Each poll is compared with the first state, not the previous one.
    if (*now != *first) return RecordChange::kChanged;
  }
}

}  // namespace kolt
