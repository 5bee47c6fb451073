// The property-list compatibility encoding: makes any dictionary or array
// property-list safe by replacing each archivable object with its keyed
// archive (a data value) and marking which keys or positions hold archives,
// and restores the objects on the way back.
//
// Markers: a dictionary gains "__archivedKeys", the keyed archive of the set
// of its keys whose values were archived; an array gains a last element
// ["__archivedIndexes", keyed archive of the index set of its archived
// positions]. Each nested container carries its own marker.
//
// These live in comm/ beside the server requests that use them, above
// config/, because they log through the library's log sink; the keyed
// archive itself is a plist/ codec (kolt/archivable.h).
#ifndef KOLT_COMM_COMPAT_ENCODING_H
#define KOLT_COMM_COMPAT_ENCODING_H

#include <optional>
#include <string>

#include "kolt/plist.h"

namespace kolt {

inline constexpr const char* kArchivedKeysMarker = "__archivedKeys";
inline constexpr const char* kArchivedIndexesMarker = "__archivedIndexes";

// The encoded copy of `dictionary`: strings, numbers, dates and data kept,
// dictionaries and arrays encoded recursively, archivable objects replaced by
// their archives (named in "__archivedKeys"). A value that cannot be archived
// is dropped after the log line "Cannot make object %@ for key %@ property
// list compatible!". Never fails.
Dictionary propertyListDictionary(const Dictionary& dictionary);

// The encoded copy of `array`, as above; a dropped element logs "Cannot make
// object %@ property list compatible!" and later positions move up. The
// index marker is appended when an element was archived, and also when the
// encoded array would otherwise end in something that looks like a marker,
// so that decoding never mistakes the caller's last element for one.
Array propertyListArray(const Array& array);

// `dictionary` as an XML property list; with `retry`, the XML of
// propertyListDictionary(dictionary), which is the same document whenever
// XML can carry the dictionary itself and never loses a caller's array that
// ends in a marker look-alike. Nothing when writing failed, after logging
// "Failed to serialize transaction payload: %@" with the writer's reason.
std::optional<std::string> _dataForDictionary1(const Dictionary& dictionary, bool retry);

// The decoded copy of an encoded dictionary: values named by its
// "__archivedKeys" are unarchived, nested containers decoded, the marker
// removed. Nothing when any archive (a marker included) cannot be unarchived
// or a marker is malformed: no half-decoded result is ever returned.
std::optional<Dictionary> dictionaryWithPropertyListDictionary(const Dictionary& dictionary);

// The decoded copy of an encoded array, as above, with its index marker.
std::optional<Array> arrayWithPropertyListArray(const Array& array);

}  // namespace kolt

#endif  // KOLT_COMM_COMPAT_ENCODING_H
