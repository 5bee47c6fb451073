// The mount-table line of one Vorn volume.
#ifndef KOLT_HOST_MOUNT_LINE_H
#define KOLT_HOST_MOUNT_LINE_H

#include <optional>
#include <string>
#include <string_view>

#include "kolt/plist.h"

namespace kolt::host {

// `text` escaped as a mount-table field: space, tab, line feed and backslash
// as \040, \011, \012, \134, other control characters as three octal digits.
std::string escapeMountField(std::string_view text);

// "LABEL=" and the escaped volume name: the first field of the volume's line.
std::string labelField(std::string_view volumeName);

// The volume's whole line (no line feed), or nothing when `settings` (null:
// not a dictionary) are invalid; the reason is logged.
std::optional<std::string> makeMountLine(const std::string& volumeName,
                                         const Dictionary* settings);

}  // namespace kolt::host

#endif  // KOLT_HOST_MOUNT_LINE_H
