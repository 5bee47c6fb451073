// Archivable objects and the keyed archive.
//
// An archivable object is a Value kind beyond property lists: an immutable
// object of a named class, shared between the values that hold it. The
// compatibility encoding replaces each one by its keyed archive (a binary
// property list in the platform's keyed-archive layout: "$archiver",
// "$version", "$top", "$objects" with UID references and "$class" entries)
// and restores it from there.
//
// The built-in classes are those the system archives: sets (of strings,
// numbers, data and dates), index sets, UUIDs, URLs and the null object.
// Only they are archived and unarchived; any other class is refused.
#ifndef KOLT_ARCHIVABLE_H
#define KOLT_ARCHIVABLE_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolt/export.h"
#include "kolt/plist.h"

namespace kolt {

class KOLT_EXPORT ArchivableObject {
 public:
  virtual ~ArchivableObject();
  ArchivableObject(const ArchivableObject&) = delete;
  ArchivableObject& operator=(const ArchivableObject&) = delete;

  // The object's class and its superclasses, most derived first, ending with
  // "NSObject" (what an archive records under "$classes").
  virtual const std::vector<std::string>& classChain() const = 0;
  // The most derived class ("$classname").
  const std::string& className() const { return classChain().front(); }
  // Whether `other` is an equal object: same kind and same content. A class
  // and its mutable subclass compare by content, as on the platform.
  virtual bool equals(const ArchivableObject& other) const = 0;
  // The printed form used for "%@".
  virtual std::string description() const = 0;

 protected:
  ArchivableObject() = default;
};

// A set ("NSSet", or "NSMutableSet" when made mutable). Members are strings,
// numbers (booleans included), data and dates, each kept once (by Value
// equality) in a fixed order of their own.
class KOLT_EXPORT SetObject final : public ArchivableObject {
 public:
  // The set of `members`; null when a member is of another kind.
  static std::shared_ptr<const SetObject> create(std::vector<Value> members,
                                                 bool mutableClass = false);
  // Whether `value` can be a member.
  static bool isMemberKind(const Value& value);

  const std::vector<Value>& members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  // Whether an equal value is a member (logarithmic).
  bool contains(const Value& value) const;
  bool isMutableClass() const { return mutable_; }

  const std::vector<std::string>& classChain() const override;
  bool equals(const ArchivableObject& other) const override;
  std::string description() const override;

 private:
  SetObject() = default;
  bool mutable_ = false;
  std::vector<std::string> keys_;  // sorted canonical member keys
  std::vector<Value> members_;     // in the order of keys_
};

// One run of indexes: location, location + 1, ..., location + length - 1.
struct IndexRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// An index set ("NSIndexSet", or "NSMutableIndexSet"): indexes below
// kNotFound kept as sorted, disjoint, non-adjacent ranges, never expanded.
class KOLT_EXPORT IndexSetObject final : public ArchivableObject {
 public:
  // The platform's "not found" index (the largest signed 64-bit integer);
  // every index lies below it.
  static constexpr std::uint64_t kNotFound = 0x7FFFFFFFFFFFFFFFull;

  // The set of the indexes in `ranges` (any order, overlaps allowed, empty
  // ranges ignored); null when a range reaches beyond kNotFound.
  static std::shared_ptr<const IndexSetObject> create(std::vector<IndexRange> ranges,
                                                      bool mutableClass = false);

  // The ranges: sorted, disjoint, non-adjacent, none empty.
  const std::vector<IndexRange>& ranges() const { return ranges_; }
  // Whether `index` is in the set (logarithmic in the number of ranges).
  bool contains(std::uint64_t index) const;
  // The number of indexes.
  std::uint64_t count() const;
  bool isMutableClass() const { return mutable_; }

  const std::vector<std::string>& classChain() const override;
  bool equals(const ArchivableObject& other) const override;
  std::string description() const override;

 private:
  IndexSetObject() = default;
  bool mutable_ = false;
  std::vector<IndexRange> ranges_;
};

// A UUID ("NSUUID"); prints as 36 upper-case characters.
class KOLT_EXPORT UuidObject final : public ArchivableObject {
 public:
  static std::shared_ptr<const UuidObject> create(const std::array<std::uint8_t, 16>& bytes);
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  const std::vector<std::string>& classChain() const override;
  bool equals(const ArchivableObject& other) const override;
  std::string description() const override;

 private:
  UuidObject() = default;
  std::array<std::uint8_t, 16> bytes_{};
};

// A URL ("NSURL"): its text, relative to an optional base URL.
class KOLT_EXPORT UrlObject final : public ArchivableObject {
 public:
  static std::shared_ptr<const UrlObject> create(std::string relative,
                                                 std::shared_ptr<const UrlObject> base = nullptr);
  const std::string& relative() const { return relative_; }
  // Null when the URL is absolute.
  const std::shared_ptr<const UrlObject>& base() const { return base_; }

  const std::vector<std::string>& classChain() const override;
  bool equals(const ArchivableObject& other) const override;
  // The text, followed by " -- " and the base's description when there is
  // one (the platform's form).
  std::string description() const override;

 private:
  UrlObject() = default;
  std::string relative_;
  std::shared_ptr<const UrlObject> base_;
};

// The null object ("NSNull"); prints as "<null>".
class KOLT_EXPORT NullObject final : public ArchivableObject {
 public:
  static std::shared_ptr<const NullObject> create();

  const std::vector<std::string>& classChain() const override;
  bool equals(const ArchivableObject& other) const override;
  std::string description() const override;

 private:
  NullObject() = default;
};

// Whether the keyed archiver can archive `value`: an object of a built-in
// class, or a string, number, date or data.
KOLT_EXPORT bool supportsKeyedArchiving(const Value& value);

// The keyed archive of `value` (a binary property list with the value under
// "$top" "root"). Nothing, with `error` (POSIX 22), when the value does not
// support keyed archiving or holds a string that is not valid UTF-8.
KOLT_EXPORT std::optional<std::string> keyedArchive(const Value& value,
                                                    std::optional<Error>* error = nullptr);

// The value a keyed archive holds under "$top" "root". The archive is
// untrusted input: anything but a well-formed archive of built-in classes is
// refused whole, with `error` (POSIX 22, the reason as description): a
// property list that exceeds `limits`, UIDs out of range or in a cycle, a
// missing or unknown class, malformed or overflowing index ranges, objects
// nested deeper than limits.maxDepth or more of them than limits.maxObjects.
KOLT_EXPORT std::optional<Value> keyedUnarchive(std::string_view archive,
                                                std::optional<Error>* error = nullptr,
                                                const ParseLimits& limits = {});

}  // namespace kolt

#endif  // KOLT_ARCHIVABLE_H
