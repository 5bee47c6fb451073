// Names of the keyed-archive layout, shared by the archiver and unarchiver.
#ifndef KOLT_PLIST_KEYED_ARCHIVE_FORMAT_H
#define KOLT_PLIST_KEYED_ARCHIVE_FORMAT_H

#include <cstdint>

namespace kolt::plist_internal::keyed {

inline constexpr const char* kArchiverKey = "$archiver";
inline constexpr const char* kArchiverName = "NSKeyedArchiver";
inline constexpr const char* kVersionKey = "$version";
inline constexpr std::int64_t kVersion = 100000;
inline constexpr const char* kTopKey = "$top";
inline constexpr const char* kRootKey = "root";
inline constexpr const char* kObjectsKey = "$objects";
inline constexpr const char* kNullEntry = "$null";  // $objects[0]: what UID 0 (nil) names
inline constexpr const char* kClassKey = "$class";
inline constexpr const char* kClassNameKey = "$classname";
inline constexpr const char* kClassesKey = "$classes";

// Keys of the built-in classes' archived forms.
inline constexpr const char* kSetObjects = "NS.objects";
inline constexpr const char* kRangeCount = "NSRangeCount";
inline constexpr const char* kLocation = "NSLocation";
inline constexpr const char* kLength = "NSLength";
inline constexpr const char* kRangeData = "NSRangeData";  // LEB128 location/length pairs
inline constexpr const char* kDataBytes = "NS.data";
inline constexpr const char* kUuidBytes = "NS.uuidbytes";
inline constexpr const char* kUrlBase = "NS.base";
inline constexpr const char* kUrlRelative = "NS.relative";
inline constexpr const char* kDateTime = "NS.time";
inline constexpr const char* kStringText = "NS.string";

}  // namespace kolt::plist_internal::keyed

#endif  // KOLT_PLIST_KEYED_ARCHIVE_FORMAT_H
