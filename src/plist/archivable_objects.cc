// The built-in archivable classes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kolt/archivable.h"
#include "plist/number_text.h"

namespace kolt {
namespace {

// A text that two set members share exactly when they are equal Values:
// integers and integral reals alike by numeric value.
std::string memberKey(const Value& v) {
  // Each type has its own leading letter, so a string and a data blob with the same bytes never
  // share a key.
  switch (v.type()) {
    case Value::Type::kString:
      return "s" + *v.asString();
    case Value::Type::kData:
      return "d" + v.asData()->bytes;
    case Value::Type::kBoolean:
      return *v.asBoolean() ? "bT" : "bF";
    case Value::Type::kInteger:
      return "i" + number_text::formatInteger(*v.asInteger());
    case Value::Type::kReal: {
      const double d = *v.asReal();
      // An integral real within the int64 or uint64 range is converted and keyed as an integer, so
      // 3.0 shares integer 3's key; other reals keep an "r" key.
      if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 &&
          d < 18446744073709551616.0) {
        const Value whole = d < 0 ? Value::integer(static_cast<std::int64_t>(d))
                                  : Value::uinteger(static_cast<std::uint64_t>(d));
        return "i" + number_text::formatInteger(*whole.asInteger());
      }
      // All NaNs share one key, so a set keeps at most one NaN.
      return std::isnan(d) ? "rnan" : "r" + number_text::formatReal(d);
    }
    case Value::Type::kDate: {
      double s = v.asDate()->seconds;
      // Normalized because the key holds the double's raw bytes, which differ for -0.0 and 0.0.
      if (s == 0) s = 0;  // -0.0 equals 0.0
      std::string key = "t";
      key.append(reinterpret_cast<const char*>(&s), sizeof s);
      return key;
    }
    // Other types give an empty key; isMemberKind keeps them out of sets before this is reached.
    default:
      return {};
  }
}

}  // namespace

ArchivableObject::~ArchivableObject() = default;

// --- SetObject -------------------------------------------------------------------

bool SetObject::isMemberKind(const Value& value) {
  return value.isString() || value.isNumber() || value.isBoolean() || value.isData() ||
         value.isDate();
}

// Any member of another kind rejects the whole set with null. Members are keyed and sorted by key,
// and the first of each run of equal keys is kept, the earliest in input since the sort is stable;
// "a", integer 2 and real 2.0 give keys "sa", "i2", "i2", so the set holds integer 2 then "a".
std::shared_ptr<const SetObject> SetObject::create(std::vector<Value> members, bool mutableClass) {
  std::vector<std::pair<std::string, Value>> keyed;
  keyed.reserve(members.size());
  for (Value& m : members) {
    if (!isMemberKind(m)) return nullptr;
    std::string key = memberKey(m);
    keyed.emplace_back(std::move(key), std::move(m));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::shared_ptr<SetObject> set(new SetObject());
  set->mutable_ = mutableClass;
  for (auto& [key, value] : keyed) {
    if (!set->keys_.empty() && set->keys_.back() == key) continue;
    set->keys_.push_back(std::move(key));
    set->members_.push_back(std::move(value));
  }
  return set;
}

bool SetObject::contains(const Value& value) const {
  if (!isMemberKind(value)) return false;
  // keys_ is sorted, so a binary search on the probe's key decides; real 2.0 is found in a set
  // holding integer 2.
  return std::binary_search(keys_.begin(), keys_.end(), memberKey(value));
}

const std::vector<std::string>& SetObject::classChain() const {
  static const std::vector<std::string> kPlain{"NSSet", "NSObject"};
  static const std::vector<std::string> kMutable{"NSMutableSet", "NSSet", "NSObject"};
  return mutable_ ? kMutable : kPlain;
}

bool SetObject::equals(const ArchivableObject& other) const {
  const auto* o = dynamic_cast<const SetObject*>(&other);
  // Compares keys only: a set built from integer 2 equals one built from real 2.0.
  return o != nullptr && o->keys_ == keys_;
}

std::string SetObject::description() const {
  std::string out = "{(";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    // Strings print bare, other members by their own description, one per indented line.
    out += members_[i].isString() ? *members_[i].asString() : members_[i].description();
  }
  out += members_.empty() ? ")}" : "\n)}";
  return out;
}

// --- IndexSetObject ----------------------------------------------------------------

std::shared_ptr<const IndexSetObject> IndexSetObject::create(std::vector<IndexRange> ranges,
                                                             bool mutableClass) {
  std::vector<IndexRange> kept;
  kept.reserve(ranges.size());
  for (const IndexRange& r : ranges) {
    // Each range must end at or before kNotFound; comparing the length with the room left avoids
    // overflowing location + length.
    if (r.location > kNotFound || r.length > kNotFound - r.location) return nullptr;
    if (r.length != 0) kept.push_back(r);
  }
  // Sorting by start lets one pass merge: {5,3},{0,2},{2,1} sort to {0,2},{2,1},{5,3}; {2,1}
  // starts at the previous end 2 and merges into {0,3}, while 5 lies past 3 and starts a new
  // range.
  std::sort(kept.begin(), kept.end(),
            [](const IndexRange& a, const IndexRange& b) { return a.location < b.location; });
  std::shared_ptr<IndexSetObject> set(new IndexSetObject());
  set->mutable_ = mutableClass;
  for (const IndexRange& r : kept) {
    if (!set->ranges_.empty()) {
      IndexRange& last = set->ranges_.back();
      const std::uint64_t lastEnd = last.location + last.length;
      if (r.location <= lastEnd) {  // overlapping or adjacent: merge
        const std::uint64_t end = std::max(lastEnd, r.location + r.length);
        last.length = end - last.location;
        continue;
      }
    }
    set->ranges_.push_back(r);
  }
  return set;
}

bool IndexSetObject::contains(std::uint64_t index) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                             [](std::uint64_t i, const IndexRange& r) { return i < r.location; });
  if (it == ranges_.begin()) return false;
  --it;
  // upper_bound gives the first range starting after the index, so only the one before can hold
  // it; for index 4 with {0,3},{5,3} that is {0,3}, and 4 - 0 is not below 3.
  return index - it->location < it->length;
}

std::uint64_t IndexSetObject::count() const {
  std::uint64_t n = 0;
  for (const IndexRange& r : ranges_) n += r.length;  // disjoint below kNotFound: no overflow
  return n;
}

const std::vector<std::string>& IndexSetObject::classChain() const {
  static const std::vector<std::string> kPlain{"NSIndexSet", "NSObject"};
  static const std::vector<std::string> kMutable{"NSMutableIndexSet", "NSIndexSet", "NSObject"};
  return mutable_ ? kMutable : kPlain;
}

bool IndexSetObject::equals(const ArchivableObject& other) const {
  const auto* o = dynamic_cast<const IndexSetObject*>(&other);
  return o != nullptr && o->ranges_ == ranges_;
}

std::string IndexSetObject::description() const {
  // Ranges {0,3},{5,3} print as "[number of indexes: 6 (in 2 ranges), indexes: (0-2 5-7)]"; a
  // one-index range prints as a single number.
  std::string out = "[number of indexes: " + std::to_string(count()) + " (in " +
                    std::to_string(ranges_.size()) + (ranges_.size() == 1 ? " range" : " ranges") +
                    "), indexes: (";
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (i != 0) out += ' ';
    const IndexRange& r = ranges_[i];
    out += std::to_string(r.location);
    if (r.length > 1) out += "-" + std::to_string(r.location + r.length - 1);
  }
  return out + ")]";
}

// --- UuidObject ------------------------------------------------------------------------

std::shared_ptr<const UuidObject> UuidObject::create(const std::array<std::uint8_t, 16>& bytes) {
  std::shared_ptr<UuidObject> u(new UuidObject());
  u->bytes_ = bytes;
  return u;
}

const std::vector<std::string>& UuidObject::classChain() const {
  static const std::vector<std::string> kChain{"NSUUID", "NSObject"};
  return kChain;
}

bool UuidObject::equals(const ArchivableObject& other) const {
  const auto* o = dynamic_cast<const UuidObject*>(&other);
  return o != nullptr && o->bytes_ == bytes_;
}

std::string UuidObject::description() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 uppercase hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 15];
  }
  return out;
}

// --- UrlObject ---------------------------------------------------------------------------

std::shared_ptr<const UrlObject> UrlObject::create(std::string relative,
                                                   std::shared_ptr<const UrlObject> base) {
  std::shared_ptr<UrlObject> u(new UrlObject());
  u->relative_ = std::move(relative);
  u->base_ = std::move(base);
  return u;
}

const std::vector<std::string>& UrlObject::classChain() const {
  static const std::vector<std::string> kChain{"NSURL", "NSObject"};
  return kChain;
}

bool UrlObject::equals(const ArchivableObject& other) const {
  const auto* o = dynamic_cast<const UrlObject*>(&other);
  // Both or neither must have a base, and bases are compared recursively.
  if (o == nullptr || o->relative_ != relative_ || !o->base_ != !base_) return false;
  return !base_ || base_->equals(*o->base_);
}

std::string UrlObject::description() const {
  // A relative URL prints alone, or followed by " -- " and its base's description.
  return base_ ? relative_ + " -- " + base_->description() : relative_;
}

// --- NullObject ----------------------------------------------------------------------------

std::shared_ptr<const NullObject> NullObject::create() {
  return std::shared_ptr<const NullObject>(new NullObject());
}

const std::vector<std::string>& NullObject::classChain() const {
  static const std::vector<std::string> kChain{"NSNull", "NSObject"};
  return kChain;
}

bool NullObject::equals(const ArchivableObject& other) const {
  // Any two NullObjects are equal.
  return dynamic_cast<const NullObject*>(&other) != nullptr;
}

std::string NullObject::description() const {
  return "<null>";
}

}  // namespace kolt
