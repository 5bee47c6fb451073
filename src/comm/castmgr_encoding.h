// The property-list text of a server-management request, and the objects
// of its reply, in the compatibility encoding the service speaks.
#ifndef KOLT_COMM_CASTMGR_ENCODING_H
#define KOLT_COMM_CASTMGR_ENCODING_H

#include <optional>
#include <string>

#include "kolt/plist.h"

namespace kolt {

// The request serialised for the "input=" field (XML property-list text);
// nothing when it cannot be encoded.
std::optional<std::string> castmgrRequestText(const Value& request);

// The reply's parsed value with its archived objects restored; nothing when
// it cannot be decoded.
std::optional<Value> castmgrReplyObjects(const Value& parsed);

}  // namespace kolt

#endif  // KOLT_COMM_CASTMGR_ENCODING_H
