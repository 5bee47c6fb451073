// The binary property-list writer ("bplist00"), for keyed archives: the
// property-list kinds plus ArchiveUid objects as UIDs. Equal strings, numbers,
// dates, data and UIDs are written once and shared.
#ifndef KOLT_PLIST_BINARY_WRITER_H
#define KOLT_PLIST_BINARY_WRITER_H

#include <optional>
#include <string>

#include "kolt/plist.h"

namespace kolt::plist_internal {

// The binary form of `value`, or nothing with the reason in `reason`: an
// object other than a UID, or a string that is not valid UTF-8.
std::optional<std::string> writeBinary(const Value& value, std::string* reason);

}  // namespace kolt::plist_internal

#endif  // KOLT_PLIST_BINARY_WRITER_H
