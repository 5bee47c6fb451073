// The keyed unarchiver. Archives come from peers, so everything is checked:
// the property list is read within the caller's budget, every UID must name
// an entry, an entry being decoded must not be reached again (a cycle), each
// object needs a class entry of an allowed class, and index ranges must stay
// below the "not found" index. Entries are decoded once and shared.
#include <vector>

#include "kolt/archivable.h"
#include "kolt/error.h"
#include "plist/archive_uid.h"
#include "plist/keyed_archive_format.h"
#include "plist/parse_budget.h"
#include "plist/readers.h"

namespace kolt {
namespace {

namespace keyed = plist_internal::keyed;
using plist_internal::ArchiveUid;

// The shapes that `decodeObject` knows how to restore. Several class names map to each one.
enum class ClassKind { kSet, kIndexSet, kUuid, kUrl, kNull, kDate, kData, kString };

// The allow-list: the classes the unarchiver restores.
std::optional<ClassKind> allowedClass(const std::string& name, bool* isMutable) {
  struct Entry {
    const char* name;
    ClassKind kind;
    bool isMutable;
  };
  // A mutable class name shares the kind of its immutable one and differs only in the flag. Names
  // must match exactly.
  static const Entry kAllowed[] = {
      {"NSSet", ClassKind::kSet, false},           {"NSMutableSet", ClassKind::kSet, true},
      {"NSIndexSet", ClassKind::kIndexSet, false}, {"NSMutableIndexSet", ClassKind::kIndexSet, true},
      {"NSUUID", ClassKind::kUuid, false},         {"NSURL", ClassKind::kUrl, false},
      {"NSNull", ClassKind::kNull, false},         {"NSDate", ClassKind::kDate, false},
      {"NSData", ClassKind::kData, false},         {"NSMutableData", ClassKind::kData, true},
      {"NSString", ClassKind::kString, false},     {"NSMutableString", ClassKind::kString, true},
  };
  // `isMutable` is written only on a match.
  for (const Entry& e : kAllowed) {
    if (name == e.name) {
      *isMutable = e.isMutable;
      return e.kind;
    }
  }
  return std::nullopt;
}

// Reads one unsigned LEB128 number below 2^63 at `pos`.
bool readLeb128(const std::string& bytes, std::size_t* pos, std::uint64_t* out) {
  std::uint64_t v = 0;
  // `shift` runs 0, 7, 14 and so on, one step per byte read. For example, 0xAC 0x02 reads as 0x2C
  // | (2 << 7) = 300.
  for (unsigned shift = 0; *pos < bytes.size(); shift += 7) {
    const std::uint8_t b = static_cast<std::uint8_t>(bytes[(*pos)++]);
    const std::uint64_t low = b & 0x7F;
    // A tenth byte would have `shift` at 63. This test rejects it even when that byte is the last
    // one.
    if (shift > 56) return false;  // nine bytes carry 63 bits; a tenth goes beyond
    v |= low << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      // `pos` has already moved past the number. A value above `kNotFound` is read but rejected.
      return v <= IndexSetObject::kNotFound;
    }
  }
  // The last byte read still had its high bit set, or there were no bytes at all.
  return false;  // runs off the end
}

// Resolves UIDs into values by walking the referenced entries depth first. It holds only a
// reference to `objects`, which must outlive it. `state_` and `memo_` hold one slot per entry.
class Unarchiver {
 public:
  Unarchiver(const Array& objects, const plist_internal::ParseBudget& budget)
      : objects_(objects), budget_(budget), state_(objects.size(), 0), memo_(objects.size()) {}

  // The object a UID names; nil (UID 0) only where `allowNil`, as nothing.
  bool decode(const Value& ref, std::optional<Value>* out, bool allowNil = false);
  // The first reason recorded, read after `decode` has failed.
  const std::string& failure() const { return failure_; }

 private:
  // Keeps only the first message. A caller that fails after an inner failure, such as
  // `decodeIndexSet` after `dataOf`, would otherwise hide the real cause.
  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }
  bool decodeEntry(std::size_t index, std::optional<Value>* out);
  bool decodeObject(const Dictionary& entry, ClassKind kind, bool isMutable, Value* out);
  bool decodeIndexSet(const Dictionary& entry, bool isMutable, Value* out);
  bool unsignedAt(const Dictionary& entry, const char* key, std::uint64_t* out);
  bool dataOf(const Value& ref, std::string* out);

  const Array& objects_;
  plist_internal::ParseBudget budget_;
  std::vector<std::uint8_t> state_;  // 0 unseen, 1 being decoded, 2 decoded
  std::vector<std::optional<Value>> memo_;
  // The number of `decode` calls now in progress, bounded by `budget_.maxDepth`.
  std::size_t depth_ = 0;
  // The number of entries decoded so far. Memo hits and nil references do not count.
  std::uint64_t produced_ = 0;
  std::string failure_;
};

// In order, `decode` checks that the reference is a UID, that it is in range, and the nil case. It
// then returns a finished entry from the memo, rejects an entry still being decoded, and enforces
// the depth and object budgets before it decodes.
bool Unarchiver::decode(const Value& ref, std::optional<Value>* out, bool allowNil) {
  const auto* uid = ref.asObjectOf<ArchiveUid>();
  if (uid == nullptr) return fail("an object reference is not a UID");
  // The index is compared while still in the UID's own type, before the cast to `size_t`.
  if (uid->index() >= objects_.size()) {
    return fail("UID " + std::to_string(uid->index()) + " is out of range");
  }
  const std::size_t index = static_cast<std::size_t>(uid->index());
  if (index == 0) {
    if (!allowNil) return fail("nil where an object is required");
    out->reset();
    return true;
  }
  // Every reference to a finished entry gets a copy of the same `Value`, so object members share
  // one instance.
  if (state_[index] == 2) {
    *out = memo_[index];
    return true;
  }
  // Reaching an entry that is still being decoded means it contains itself.
  if (state_[index] == 1) return fail("UID " + std::to_string(index) + " contains itself");
  if (depth_ + 1 > budget_.maxDepth) {
    return fail("objects nested deeper than " + std::to_string(budget_.maxDepth) + " levels");
  }
  // The count rises before decoding, so a failing entry still uses up budget.
  if (++produced_ > budget_.maxObjects) return fail("too many objects");
  state_[index] = 1;
  ++depth_;
  const bool ok = decodeEntry(index, out);
  --depth_;
  // The state is left at 1, since a failure ends the whole unarchive.
  if (!ok) return false;
  state_[index] = 2;
  memo_[index] = *out;
  return true;
}

// Plain entries are returned as they stand. Every other entry must be a dictionary with a "$class"
// UID naming a well-formed class entry of an allowed class.
bool Unarchiver::decodeEntry(std::size_t index, std::optional<Value>* out) {
  const Value& v = objects_[index];
  if (v.isString() || v.isNumber() || v.isBoolean() || v.isData()) {
    *out = v;
    return true;
  }
  const Dictionary* entry = v.asDictionary();
  const Value* classRef = entry ? entry->find(keyed::kClassKey) : nullptr;
  if (classRef == nullptr) return fail("entry " + std::to_string(index) + " has no class");
  const auto* classUid = classRef->asObjectOf<ArchiveUid>();
  // UID 0 is the null entry and cannot be a class. The class entry is read directly, not through
  // `decode`, so it uses no budget and takes no part in the cycle check.
  if (classUid == nullptr || classUid->index() == 0 || classUid->index() >= objects_.size()) {
    return fail("entry " + std::to_string(index) + ": bad class reference");
  }
  const Value& classEntry = objects_[static_cast<std::size_t>(classUid->index())];
  const std::string* name = classEntry.findString(keyed::kClassNameKey);
  const Array* chain = classEntry.findArray(keyed::kClassesKey);
  // The class's name must also head its "$classes" chain. Only that name is checked against the
  // allow-list; the rest of the chain is not consulted.
  if (name == nullptr || chain == nullptr || chain->empty() || !(chain->front() == Value(*name))) {
    return fail("entry " + std::to_string(index) + ": malformed class entry");
  }
  bool isMutable = false;
  const std::optional<ClassKind> kind = allowedClass(*name, &isMutable);
  if (!kind) return fail("class " + *name + " is not allowed");
  Value object;
  if (!decodeObject(*entry, *kind, isMutable, &object)) return false;
  *out = std::move(object);
  return true;
}

// Accepts only integers stored as signed and non-negative. For example, -1 fails, and so does an
// integer flagged `isUnsigned`.
bool Unarchiver::unsignedAt(const Dictionary& entry, const char* key, std::uint64_t* out) {
  const Value* v = entry.find(key);
  const Integer* i = v ? v->asInteger() : nullptr;
  if (i == nullptr || i->isUnsigned || i->bits < 0) {
    return fail(std::string(key) + " is not a non-negative integer");
  }
  *out = static_cast<std::uint64_t>(i->bits);
  return true;
}

// The bytes are reached through `decode`, so the memo, the budgets and the cycle check all apply.
// Nil is not allowed, so `v` holds a value once `decode` succeeds.
bool Unarchiver::dataOf(const Value& ref, std::string* out) {
  std::optional<Value> v;
  if (!decode(ref, &v)) return false;
  if (!v->isData()) return fail("a data reference names no data");
  *out = v->asData()->bytes;
  return true;
}

// A count of one without range data uses the inline location and length. Any other positive count
// needs the LEB128 range data, and zero gives an empty set.
bool Unarchiver::decodeIndexSet(const Dictionary& entry, bool isMutable, Value* out) {
  std::uint64_t count = 0;
  if (!unsignedAt(entry, keyed::kRangeCount, &count)) return false;
  std::vector<IndexRange> ranges;
  if (count == 1 && !entry.contains(keyed::kRangeData)) {
    IndexRange r;
    if (!unsignedAt(entry, keyed::kLocation, &r.location) ||
        !unsignedAt(entry, keyed::kLength, &r.length)) {
      return false;
    }
    ranges.push_back(r);
  } else if (count > 0) {
    const Value* ref = entry.find(keyed::kRangeData);
    std::string pairs;
    if (ref == nullptr || !dataOf(*ref, &pairs)) return fail("index set without its range data");
    // Each range takes at least two bytes, one per number. This bounds `count` before `reserve`;
    // for example, 5 bytes allow at most 2 ranges.
    if (count > pairs.size() / 2) return fail("index set: range count beyond its range data");
    ranges.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      IndexRange r;
      if (!readLeb128(pairs, &pos, &r.location) || !readLeb128(pairs, &pos, &r.length)) {
        return fail("index set: malformed or overflowing LEB128 number");
      }
      ranges.push_back(r);
    }
    // The range data must end exactly after the last pair.
    if (pos != pairs.size()) return fail("index set: bytes after its last range");
  }
  for (const IndexRange& r : ranges) {
    if (r.length == 0) return fail("index set: empty range");
  }
  // `create` gives nothing when a range goes past the largest index.
  auto set = IndexSetObject::create(std::move(ranges), isMutable);
  if (!set) return fail("index set: a range reaches beyond the largest index");
  *out = Value(std::shared_ptr<const ArchivableObject>(std::move(set)));
  return true;
}

bool Unarchiver::decodeObject(const Dictionary& entry, ClassKind kind, bool isMutable,
                              Value* out) {
  switch (kind) {
    case ClassKind::kSet: {
      const Value* membersValue = entry.find(keyed::kSetObjects);
      const Array* refs = membersValue ? membersValue->asArray() : nullptr;
      if (refs == nullptr) return fail("set without its members");
      std::vector<Value> members;
      // `reserve` is sized from the members actually listed, not from any count in the entry.
      members.reserve(refs->size());
      for (const Value& ref : *refs) {
        std::optional<Value> m;
        if (!decode(ref, &m)) return false;
        // Each member is checked with `SetObject::isMemberKind` before it is kept.
        if (!SetObject::isMemberKind(*m)) return fail("set member of a kind sets do not hold");
        members.push_back(std::move(*m));
      }
      *out = Value(std::shared_ptr<const ArchivableObject>(
          SetObject::create(std::move(members), isMutable)));
      return true;
    }
    case ClassKind::kIndexSet:
      return decodeIndexSet(entry, isMutable, out);
    case ClassKind::kUuid: {
      const Value* bytes = entry.find(keyed::kUuidBytes);
      if (bytes == nullptr || !bytes->isData() || bytes->asData()->bytes.size() != 16) {
        return fail("UUID without its 16 bytes");
      }
      std::array<std::uint8_t, 16> raw;
      for (std::size_t i = 0; i < 16; ++i) {
        raw[i] = static_cast<std::uint8_t>(bytes->asData()->bytes[i]);
      }
      *out = Value(std::shared_ptr<const ArchivableObject>(UuidObject::create(raw)));
      return true;
    }
    case ClassKind::kUrl: {
      const Value* baseRef = entry.find(keyed::kUrlBase);
      const Value* relativeRef = entry.find(keyed::kUrlRelative);
      if (baseRef == nullptr || relativeRef == nullptr) return fail("URL without its parts");
      std::optional<Value> base;
      std::optional<Value> relative;
      // The base may be nil; the relative part must not be.
      if (!decode(*baseRef, &base, true) || !decode(*relativeRef, &relative)) return false;
      const UrlObject* baseUrl = base ? base->asObjectOf<UrlObject>() : nullptr;
      // A base must decode to a URL object, and the relative part must decode to a string. It may
      // also come from a string object entry, which decodes to its text.
      if ((base && baseUrl == nullptr) || !relative->isString()) return fail("malformed URL");
      std::shared_ptr<const UrlObject> baseShared;
      // Takes the shared pointer from the decoded base, so the new URL holds that same object.
      if (baseUrl) baseShared = std::static_pointer_cast<const UrlObject>(base->objectRef());
      *out = Value(std::shared_ptr<const ArchivableObject>(
          UrlObject::create(*relative->asString(), std::move(baseShared))));
      return true;
    }
    case ClassKind::kNull:
      *out = Value(std::shared_ptr<const ArchivableObject>(NullObject::create()));
      return true;
    case ClassKind::kDate: {
      const Value* time = entry.find(keyed::kDateTime);
      // The time may be a real or an integer. An integer is converted from its `bits` to a double.
      if (time == nullptr || !time->isNumber()) return fail("date without its time");
      *out = Value::date(time->isReal() ? *time->asReal()
                                        : static_cast<double>(time->asInteger()->bits));
      return true;
    }
    case ClassKind::kData: {
      const Value* bytes = entry.find(keyed::kDataBytes);
      // Data and string objects decode to their plain values, so `isMutable` plays no part for
      // these kinds.
      if (bytes == nullptr || !bytes->isData()) return fail("data object without its bytes");
      *out = *bytes;
      return true;
    }
    case ClassKind::kString: {
      const Value* text = entry.find(keyed::kStringText);
      if (text == nullptr || !text->isString()) return fail("string object without its text");
      *out = *text;
      return true;
    }
  }
  return false;
}

// Derives the budget from the limits and the archive's size, and requires the binary magic. After
// reading, it checks the keyed-archive header before it decodes the root.
std::optional<Value> unarchive(std::string_view archive, const ParseLimits& limits,
                               std::string* reason) {
  const auto budget = plist_internal::ParseBudget::resolve(limits, archive.size());
  if (archive.substr(0, 8) != "bplist00") {
    *reason = "not a binary property list";
    return std::nullopt;
  }
  std::optional<Value> plist = plist_internal::readBinary(archive, budget, reason, true);
  if (!plist) return std::nullopt;
  const Value* top = plist->find(keyed::kTopKey);
  const Value* root = top ? top->find(keyed::kRootKey) : nullptr;
  const Array* objects = plist->findArray(keyed::kObjectsKey);
  const Value* version = plist->find(keyed::kVersionKey);
  const std::string* archiver = plist->findString(keyed::kArchiverKey);
  // The version must equal `kVersion` as an integer `Value`, and entry 0 must be the null entry
  // that UID 0 relies on.
  if (archiver == nullptr || *archiver != keyed::kArchiverName || version == nullptr ||
      !(*version == Value::integer(keyed::kVersion)) || root == nullptr || objects == nullptr ||
      objects->empty() || !(objects->front() == Value(keyed::kNullEntry))) {
    *reason = "not a keyed archive";
    return std::nullopt;
  }
  Unarchiver unarchiver(*objects, budget);
  std::optional<Value> result;
  // The root is decoded with nil disallowed, so an archive of nil fails here.
  if (!unarchiver.decode(*root, &result)) {
    *reason = unarchiver.failure();
    return std::nullopt;
  }
  return result;
}

}  // namespace

// Any reason from `unarchive` becomes an EINVAL error prefixed with "cannot unarchive: ".
std::optional<Value> keyedUnarchive(std::string_view archive, std::optional<Error>* error,
                                    const ParseLimits& limits) {
  std::string reason;
  std::optional<Value> result = unarchive(archive, limits, &reason);
  if (!result) setError(error, Error::posix(kPosixEINVAL, "cannot unarchive: " + reason));
  return result;
}

}  // namespace kolt
