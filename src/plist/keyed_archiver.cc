// The keyed archiver. Linux has none, so kolt writes the platform's layout
// itself: every object gets its index in "$objects" when its encoding starts,
// its members follow, and its class entry is added (once per class) after
// them, as the platform's archiver orders them.
#include <map>

#include "kolt/archivable.h"
#include "kolt/error.h"
#include "plist/archive_uid.h"
#include "plist/binary_writer.h"
#include "plist/keyed_archive_format.h"

namespace kolt {
namespace {

namespace keyed = plist_internal::keyed;
using plist_internal::ArchiveUid;

// Class chains for the two kinds the archiver adds without an object to ask: dates, and the range
// data of index sets. The first name of a chain keys `classes_`.
const std::vector<std::string> kDateChain{"NSDate", "NSObject"};
const std::vector<std::string> kDataChain{"NSMutableData", "NSData", "NSObject"};

// Emits `v` seven bits at a time, low bits first, setting the high bit on every byte but the last.
// Zero still gives one byte, 0x00. For example, 300 gives 0xAC (0x2C with the high bit set), then
// 0x02.
void appendLeb128(std::string& out, std::uint64_t v) {
  do {
    const std::uint8_t low = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v != 0 ? low | 0x80 : low);
  } while (v != 0);
}

// Builds the "$objects" array across `encode` calls. `archive` then moves that array out, so it is
// called once, after the root is encoded.
class Archiver {
 public:
  // Entry 0 is the null entry, so UID 0 reads as nil and real entries start at index 1.
  Archiver() { objects_.push_back(Value(keyed::kNullEntry)); }

  // The UID of `v`'s entry, or nothing when `v` cannot be archived.
  std::optional<Value> encode(const Value& v) {
    // Strings, numbers, booleans and data go in as plain entries, with no class entry.
    if (v.isString() || v.isNumber() || v.isBoolean() || v.isData()) return add(v);
    if (const Date* d = v.asDate()) {
      // The slot is taken before the class entry exists, so the date's index comes before its
      // class's.
      Value uid = reserve();
      Dictionary entry;
      entry.set(keyed::kDateTime, Value::real(d->seconds));
      return finish(uid, std::move(entry), kDateChain);
    }
    const ArchivableObject* object = v.asObject();
    // Gives nothing back, which `keyedArchive` turns into an error.
    if (object == nullptr) return std::nullopt;  // containers are walked, not archived
    Value uid = reserve();
    Dictionary entry;
    // Each member is encoded in turn, so its entries follow the set's reserved slot.
    if (const auto* set = dynamic_cast<const SetObject*>(object)) {
      Array members;
      for (const Value& m : set->members()) members.push_back(*encode(m));
      entry.set(keyed::kSetObjects, Value(std::move(members)));
    } else if (const auto* indexes = dynamic_cast<const IndexSetObject*>(object)) {
      encodeIndexSet(*indexes, entry);
    } else if (const auto* uuid = dynamic_cast<const UuidObject*>(object)) {
      entry.set(keyed::kUuidBytes,
                Value::data(std::string(uuid->bytes().begin(), uuid->bytes().end())));
    } else if (const auto* url = dynamic_cast<const UrlObject*>(object)) {
      // A URL without a base stores UID 0 (nil). A base URL is encoded as an object of its own,
      // and the relative string goes in as a plain entry.
      entry.set(keyed::kUrlBase, url->base() ? *encode(Value(std::shared_ptr<const ArchivableObject>(
                                                   url->base())))
                                             : ArchiveUid::value(0));
      entry.set(keyed::kUrlRelative, add(Value(url->relative())));
    } else if (dynamic_cast<const NullObject*>(object) == nullptr) {
      return std::nullopt;  // not a built-in class
    }
    return finish(uid, std::move(entry), object->classChain());
  }

  // Puts the root UID under "$top"/"root" beside the archiver name, the version and the moved-out
  // objects.
  Value archive(Value rootUid) {
    Dictionary top;
    top.set(keyed::kRootKey, std::move(rootUid));
    Dictionary d;
    d.set(keyed::kArchiverKey, Value(keyed::kArchiverName));
    d.set(keyed::kObjectsKey, Value(std::move(objects_)));
    d.set(keyed::kTopKey, Value(std::move(top)));
    d.set(keyed::kVersionKey, Value::integer(keyed::kVersion));
    return Value(std::move(d));
  }

 private:
  // The UID of an entry is its index in `objects_`.
  Value add(Value v) {
    objects_.push_back(std::move(v));
    return ArchiveUid::value(objects_.size() - 1);
  }
  // The placeholder is a default `Value` that `finish` overwrites.
  Value reserve() { return add(Value()); }

  // `classUid` may append the class entry, so it is called before the placeholder is replaced, and
  // the class lands after the object's members.
  Value finish(const Value& uid, Dictionary entry, const std::vector<std::string>& chain) {
    entry.set(keyed::kClassKey, classUid(chain));
    objects_[uid.asObjectOf<ArchiveUid>()->index()] = Value(std::move(entry));
    return uid;
  }

  // Only the first chain seen for a given first name is written. Later objects of that class reuse
  // its index.
  Value classUid(const std::vector<std::string>& chain) {
    auto it = classes_.find(chain.front());
    if (it != classes_.end()) return ArchiveUid::value(it->second);
    Array names(chain.begin(), chain.end());
    Dictionary entry;
    entry.set(keyed::kClassesKey, Value(std::move(names)));
    entry.set(keyed::kClassNameKey, Value(chain.front()));
    Value uid = add(Value(std::move(entry)));
    classes_[chain.front()] = objects_.size() - 1;
    return uid;
  }

  // A single range is stored inline. Several ranges become LEB128 location/length pairs in a
  // separate data entry, and zero ranges store only the count. For example, ranges (1,2) and
  // (10,1) give the bytes 01 02 0A 01.
  void encodeIndexSet(const IndexSetObject& set, Dictionary& entry) {
    const auto& ranges = set.ranges();
    entry.set(keyed::kRangeCount, Value::uinteger(ranges.size()));
    if (ranges.size() == 1) {
      entry.set(keyed::kLocation, Value::uinteger(ranges[0].location));
      entry.set(keyed::kLength, Value::uinteger(ranges[0].length));
    } else if (ranges.size() > 1) {
      std::string pairs;
      for (const IndexRange& r : ranges) {
        appendLeb128(pairs, r.location);
        appendLeb128(pairs, r.length);
      }
      Value dataUid = reserve();
      Dictionary data;
      data.set(keyed::kDataBytes, Value::data(std::move(pairs)));
      entry.set(keyed::kRangeData, finish(dataUid, std::move(data), kDataChain));
    }
  }

  Array objects_;
  std::map<std::string, std::size_t> classes_;
};

}  // namespace

// Accepts the same kinds that `encode` does: anything that is not a container and not an object,
// or one of the listed built-in classes.
bool supportsKeyedArchiving(const Value& value) {
  if (value.isDictionary() || value.isArray()) return false;
  const ArchivableObject* o = value.asObject();
  return o == nullptr || dynamic_cast<const SetObject*>(o) || dynamic_cast<const IndexSetObject*>(o) ||
         dynamic_cast<const UuidObject*>(o) || dynamic_cast<const UrlObject*>(o) ||
         dynamic_cast<const NullObject*>(o);
}

std::optional<std::string> keyedArchive(const Value& value, std::optional<Error>* error) {
  Archiver archiver;
  std::optional<Value> root = archiver.encode(value);
  std::string reason;
  std::optional<std::string> bytes;
  // `encode` gives nothing only for containers or an object of another class, so the reason names
  // one of these.
  if (!root) {
    reason = value.isObject() ? "objects of class " + value.asObject()->className() +
                                    " cannot be archived"
                              : "dictionaries and arrays are not archived";
  } else {
    // `writeBinary` fills `reason` when it fails, and both failure paths end in the same EINVAL
    // error.
    bytes = plist_internal::writeBinary(archiver.archive(std::move(*root)), &reason);
  }
  if (!bytes) setError(error, Error::posix(kPosixEINVAL, "cannot make a keyed archive: " + reason));
  return bytes;
}

}  // namespace kolt
