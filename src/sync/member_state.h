// What a member's local document says about the directory it follows,
// read the same way by the change check and the wait.
#ifndef KOLT_SYNC_MEMBER_STATE_H
#define KOLT_SYNC_MEMBER_STATE_H

#include <string>
#include <vector>

#include "kolt/plist.h"

namespace kolt {

// The directory's change stamp of the record whose configuration this
// machine holds, with that record's revision: {"stamp", "revision"}. Kept
// beside "sanRevision"; members that do not know the key ignore it.
inline constexpr const char* kRecordStampKey = "sanRecordStamp";

// "sanConfigURLs" as a list: an array's strings, or one string.
std::vector<std::string> directoryUrls(const Value& document);

// The recorded stamp, when it goes with the applied revision: one that
// "sanRevision" no longer matches (the build set a new one, or it was
// removed to make the next check apply) vouches for nothing.
const std::string* recordedStamp(const Value& document);

}  // namespace kolt

#endif  // KOLT_SYNC_MEMBER_STATE_H
