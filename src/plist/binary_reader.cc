// The binary property-list reader ("bplist00").
//
// Layout: an 8-byte header, the objects, an offset table (one offset per
// object) and a 32-byte trailer naming the sizes of offsets and object
// references, the object count, the top object and the table's position.
// Containers refer to other objects by index, so objects may be shared, and
// a hostile list may share them into a cycle or into an expansion of
// billions of values from a few hundred bytes. Reading therefore happens in
// two passes: a measuring pass walks the graph of distinct objects once
// (memoised), rejecting cycles and computing what each object expands to
// (values, bytes, nesting); only a list within the budget is then built.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "plist/archive_uid.h"
#include "plist/readers.h"

namespace kolt::plist_internal {
namespace {

// Object offsets and the offset table must lie past these 8 bytes, and the trailer is always the
// last 32 bytes of the input.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

// The high nibble of each object's marker byte. The low nibble (info) holds a size exponent or an
// inline count. Nibbles 0x7 and 0x9 are not listed, so header() rejects them through its default
// case.
enum ObjectType : std::uint8_t {
  kSimple = 0x0,  // null, false, true, fill
  kInt = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kAscii = 0x5,
  kUtf16 = 0x6,
  kUid = 0x8,
  kArray = 0xA,
  kOrderedSet = 0xB,
  kSet = 0xC,
  kDict = 0xD,
};

// Folds n bytes, most significant first. n is at most 8 wherever this is called, so the value fits
// in 64 bits. Example: the bytes 0x01 0x02 give 0x0102, which is 258.
std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Unsigned addition wraps, so a sum smaller than an operand means overflow. The result then pins
// at UINT64_MAX, which exceeds any budget, instead of wrapping to a small number that would pass.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// One object's marker, count and where its body (bytes or references) lies.
struct Header {
  // type and info are the marker's high and low nibbles.
  std::uint8_t type = 0;
  std::uint8_t info = 0;
  std::uint64_t count = 0;  // elements, bytes or UTF-16 units
  std::size_t body = 0;     // offset of the body
  std::size_t refs = 0;     // references in the body (containers)
};

// What an object expands to when every reference is copied by value.
struct Extent {
  // The object itself plus every value below it, counted once per reference, so a shared child
  // adds its full count each time it is referenced.
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint32_t height = 0;  // containers on the longest path down, itself included
  std::uint8_t state = 0;    // 0 unseen, 1 being measured, 2 measured
};

// One reader serves one call to read(). fail() keeps the first reason, and read() reports it.
class BinaryReader {
 public:
  // Keeps a pointer into `bytes` rather than a copy, so the bytes must stay alive until read()
  // returns.
  BinaryReader(std::string_view bytes, const ParseBudget& budget, bool acceptUids)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
        size_(bytes.size()),
        budget_(budget),
        acceptUids_(acceptUids) {}

  std::optional<Value> read(std::string* reason);

 private:
  // Only the first reason is kept, so the innermost cause survives later failures. It returns
  // false so that callers can write `return fail(...)`.
  bool fail(std::string why) {
    if (reason_.empty()) reason_ = std::move(why);
    return false;
  }
  bool readTrailer();
  bool header(std::uint64_t index, Header* h);
  // The i-th reference of a container body, each refSize_ bytes big-endian. header() has already
  // checked that the whole body lies before the offset table.
  std::uint64_t ref(const Header& h, std::size_t i) const {
    return readBigEndian(data_ + h.body + i * refSize_, refSize_);
  }
  bool measure();
  bool measureLeaf(std::uint64_t index, const Header& h, Extent* e);
  Value build(std::uint64_t index);

  const unsigned char* data_;
  std::size_t size_;
  ParseBudget budget_;
  bool acceptUids_;
  std::string reason_;

  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::size_t tableOffset_ = 0;  // also the end of the object area
};

// Trailer bytes 0-5 are not read. Byte 6 is the offset size and byte 7 the reference size,
// followed by 8-byte fields for the object count, the top object and the table offset.
bool BinaryReader::readTrailer() {
  // The minimum is 41 bytes: the 8-byte header, at least one object byte and the 32-byte trailer.
  if (size_ < kHeaderSize + kTrailerSize + 1) return fail("too short for a binary property list");
  const unsigned char* t = data_ + size_ - kTrailerSize;
  offsetSize_ = t[6];
  refSize_ = t[7];
  objectCount_ = readBigEndian(t + 8, 8);
  topObject_ = readBigEndian(t + 16, 8);
  const std::uint64_t table = readBigEndian(t + 24, 8);
  if (offsetSize_ < 1 || offsetSize_ > 8) return fail("trailer: bad offset size");
  if (refSize_ < 1 || refSize_ > 8) return fail("trailer: bad object reference size");
  if (objectCount_ < 1) return fail("trailer: no objects");
  if (topObject_ >= objectCount_) return fail("trailer: top object out of range");
  const std::uint64_t tableEnd = size_ - kTrailerSize;
  // The table must start at byte 9 or later so that at least one object byte lies between the
  // header and the table.
  if (table < kHeaderSize + 1 || table >= tableEnd)
    return fail("trailer: offset table out of range");
  // Dividing instead of multiplying keeps a huge count from overflowing. Example: 40 bytes between
  // the table and the trailer with offsetSize_ 2 allow at most 20 objects.
  if (objectCount_ > (tableEnd - table) / offsetSize_) {
    return fail("trailer: offset table runs past its end");
  }
  // A reference must be able to name every object.
  if (refSize_ < 8 && objectCount_ > (std::uint64_t{1} << (8 * refSize_))) {
    // With refSize_ 1, references reach indexes 0..255, so 256 objects pass and 257 fail. The test
    // skips refSize_ 8 because shifting by 64 bits is undefined.
    return fail("trailer: object reference size too small for the object count");
  }
  tableOffset_ = static_cast<std::size_t>(table);
  return true;
}

// Reads the table entry of `index`, decodes the marker and fills count, body and refs, and checks
// that the body ends before the table. `index` must be below objectCount_ so that its entry lies
// inside the table readTrailer checked.
bool BinaryReader::header(std::uint64_t index, Header* h) {
  const std::uint64_t offset =
      readBigEndian(data_ + tableOffset_ + index * offsetSize_, offsetSize_);
  // The object area ends where the table starts. Keeping the offset below tableOffset_ also makes
  // the marker byte read just below in bounds.
  if (offset < kHeaderSize || offset >= tableOffset_) {
    return fail("object " + std::to_string(index) + ": offset out of range");
  }
  const std::size_t end = tableOffset_;
  std::size_t pos = static_cast<std::size_t>(offset);
  const std::uint8_t marker = data_[pos++];
  h->type = marker >> 4;
  h->info = marker & 0x0F;
  // The default is the inline count that strings, data and containers keep in the low nibble.
  h->count = h->info;
  h->refs = 0;
  std::uint64_t unit = 0;  // body bytes per count
  switch (h->type) {
    case kSimple:
      // 0x8 is false and 0x9 is true. Neither has a body.
      if (h->info == 0x8 || h->info == 0x9) {
        h->body = pos;
        return true;
      }
      if (h->info == 0x0)
        return fail("object " + std::to_string(index) + ": null objects are not supported");
      if (h->info == 0xF) {
        return fail("object " + std::to_string(index) + ": fill objects are not supported");
      }
      return fail("object " + std::to_string(index) + ": unknown marker");
    case kInt:
      if (h->info > 4) return fail("object " + std::to_string(index) + ": bad integer size");
      // info is the log2 of the byte width: info 0..4 gives 1, 2, 4, 8 or 16 bytes.
      h->count = std::uint64_t{1} << h->info;
      unit = 1;
      break;
    case kReal:
      if (h->info != 2 && h->info != 3) {
        return fail("object " + std::to_string(index) + ": bad real size");
      }
      // info 2 is a 4-byte float and info 3 an 8-byte double.
      h->count = std::uint64_t{1} << h->info;
      unit = 1;
      break;
    case kDate:
      if (h->info != 3) return fail("object " + std::to_string(index) + ": bad date size");
      h->count = 8;
      unit = 1;
      break;
    case kData:
    case kAscii:
    case kUtf16:
    case kArray:
    case kDict:
      // A low nibble of 0xF means the count is 15 or more.
      if (h->info == 0x0F) {
        // The count follows as an integer object of 1, 2, 4 or 8 bytes.
        if (pos >= end) return fail("object " + std::to_string(index) + ": truncated count");
        const std::uint8_t countMarker = data_[pos++];
        // The count must be an integer object with a size exponent of at most 3, that is 1, 2, 4
        // or 8 bytes.
        if ((countMarker >> 4) != kInt || (countMarker & 0x0F) > 3) {
          return fail("object " + std::to_string(index) + ": bad count");
        }
        const std::size_t n = std::size_t{1} << (countMarker & 0x0F);
        // pos is at most end after the marker byte, so this subtraction cannot wrap.
        if (end - pos < n) return fail("object " + std::to_string(index) + ": truncated count");
        h->count = readBigEndian(data_ + pos, n);
        pos += n;
      }
      // Body bytes per counted item: 2 per UTF-16 unit, one reference per array element, and two
      // references (key and value) per dictionary entry.
      unit = h->type == kUtf16   ? 2
             : h->type == kArray ? refSize_
             : h->type == kDict  ? 2 * refSize_
                                 : 1;
      if (h->type == kArray || h->type == kDict) {
        h->refs = h->type == kDict ? 2 : 1;  // multiplied by count below
      }
      break;
    case kUid:
      if (!acceptUids_) {
        return fail("object " + std::to_string(index) + ": UID objects are not supported");
      }
      if (h->info > 7) return fail("object " + std::to_string(index) + ": bad UID size");
      // info n means n + 1 bytes, so a UID takes 1 to 8 bytes.
      h->count = std::uint64_t{h->info} + 1;
      unit = 1;
      break;
    case kOrderedSet:
    case kSet:
      return fail("object " + std::to_string(index) + ": sets are not supported");
    default:
      return fail("object " + std::to_string(index) + ": unknown marker");
  }
  // Division avoids overflow in count * unit, and unit is never 0 because refSize_ is at least 1.
  // Example: an array of count 1000 with refSize_ 2 needs 2000 bytes before the table.
  if (h->count > (end - pos) / unit) {
    return fail("object " + std::to_string(index) + ": runs past the object area");
  }
  // refs now holds the total number of references. A dictionary of 3 entries has 6: its 3 key
  // references, then its 3 value references.
  h->refs *= static_cast<std::size_t>(h->count);
  h->body = pos;
  return true;
}

// Dictionary keys must be one of these two types.
bool isStringType(std::uint8_t type) {
  return type == kAscii || type == kUtf16;
}

// The i-th big-endian UTF-16 unit of a body.
std::uint32_t unitAt(const unsigned char* p, std::size_t i) {
  return (p[2 * i] << 8) | p[2 * i + 1];
}

bool isHighSurrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Rejects a high surrogate that is not followed by a low one, and any low surrogate standing
// alone. This lets stringOf pair units without checks. Example: D83D DE00 passes, while DE00 alone
// fails.
bool validUtf16(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = unitAt(p, i);
    if (isHighSurrogate(u)) {
      if (i + 1 >= n || !isLowSurrogate(unitAt(p, i + 1))) return false;
      ++i;
    } else if (isLowSurrogate(u)) {
      return false;
    }
  }
  return true;
}

// Checks the leaf contents that header() cannot judge and records the leaf's extent: one object,
// no height, and the byte cost of data and strings. Other leaf types leave bytes at the 0 that the
// freshly sized extents vector holds.
bool BinaryReader::measureLeaf(std::uint64_t index, const Header& h, Extent* e) {
  e->objects = 1;
  e->height = 0;
  switch (h.type) {
    case kData:
      e->bytes = h.count;
      break;
    case kAscii: {
      const unsigned char* p = data_ + h.body;
      for (std::size_t i = 0; i < h.count; ++i) {
        if (p[i] >= 0x80)
          return fail("object " + std::to_string(index) + ": ASCII string holds a byte above 127");
      }
      e->bytes = h.count;
      break;
    }
    case kUtf16:
      if (!validUtf16(data_ + h.body, static_cast<std::size_t>(h.count))) {
        return fail("object " + std::to_string(index) +
                    ": UTF-16 string holds an unpaired surrogate");
      }
      e->bytes = h.count * 3;  // at most three UTF-8 bytes per unit
      break;
    case kDate: {
      double d;
      std::uint64_t bits = readBigEndian(data_ + h.body, 8);
      std::memcpy(&d, &bits, 8);
      // The date check rejects NaN and both infinities.
      if (!std::isfinite(d)) return fail("object " + std::to_string(index) + ": date not finite");
      break;
    }
    case kInt:
      if (h.info == 4) {
        // 16 bytes, two's complement: must fit INT64_MIN..UINT64_MAX.
        const std::uint64_t high = readBigEndian(data_ + h.body, 8);
        const std::uint64_t low = readBigEndian(data_ + h.body + 8, 8);
        // Example: high all ones with low 0x8000000000000000 is INT64_MIN and passes. High all
        // ones with low 0x7FFFFFFFFFFFFFFF lies below INT64_MIN and fails.
        const bool fits = high == 0 || (high == ~std::uint64_t{0} && (low >> 63) == 1);
        if (!fits) return fail("object " + std::to_string(index) + ": integer beyond 64 bits");
      }
      break;
    default:
      break;
  }
  return true;
}

// Walks the distinct objects reachable from the top, depth first without
// recursion, so a deep or cyclic list costs no stack.
bool BinaryReader::measure() {
  // One entry per object, all in state 0. A shared object is therefore measured once and its
  // extent is reused at each later reference.
  std::vector<Extent> extents(static_cast<std::size_t>(objectCount_));
  // A container on the current path from the top, with its header, its next reference to visit and
  // the sum of the children measured so far.
  struct Step {
    std::uint64_t index;
    Header h;
    std::size_t next = 0;  // next reference to visit
    Extent sum;
  };
  std::vector<Step> path;

  // A leaf is measured at once and finished (state 2). A container is marked 1 and pushed, so
  // meeting a state-1 object again means it reached itself.
  auto enter = [&](std::uint64_t index) -> bool {
    Header h;
    if (!header(index, &h)) return false;
    Extent& e = extents[static_cast<std::size_t>(index)];
    if (h.type != kArray && h.type != kDict) {
      if (!measureLeaf(index, h, &e)) return false;
      e.state = 2;
      return true;
    }
    // path.size() + 1 is the depth this container would sit at.
    if (path.size() + 1 > budget_.maxDepth) {
      return fail("containers nested deeper than " + std::to_string(budget_.maxDepth) + " levels");
    }
    e.state = 1;
    path.push_back({index, h, 0, {}});
    // The sum starts by counting the container itself. Bytes and height come only from its
    // children.
    path.back().sum.objects = 1;
    return true;
  };

  if (!enter(topObject_)) return false;
  while (!path.empty()) {
    Step& step = path.back();
    if (step.next < step.h.refs) {
      const std::size_t i = step.next++;
      const std::uint64_t child = ref(step.h, i);
      if (child >= objectCount_) {
        return fail("object " + std::to_string(step.index) + ": reference out of range");
      }
      // A dictionary's references list all keys first, so references below count are keys.
      const bool isKey = step.h.type == kDict && i < step.h.count;
      Extent& ce = extents[static_cast<std::size_t>(child)];
      // State 1 means the child is still on the path, that is, an ancestor of the current
      // container.
      if (ce.state == 1) {
        return fail("object " + std::to_string(child) + " contains itself");
      }
      // The check runs on every key reference, including objects already measured, because an
      // object reached first as a value may not be a string.
      if (isKey) {
        Header kh;
        if (!header(child, &kh)) return false;
        if (!isStringType(kh.type)) {
          return fail("object " + std::to_string(step.index) + ": dictionary key is not a string");
        }
      }
      // A state-2 child skips this branch and reuses its stored extent.
      if (ce.state == 0) {
        const std::size_t depthBefore = path.size();
        if (!enter(child)) return false;
        // A pushed container adds its extent to this parent when it finishes in the pop branch
        // below, so it is not added here.
        if (path.size() > depthBefore) continue;  // a container: finish it first
      }
      Step& s = path.back();
      // Reached for leaves and for already measured children. A shared container's stored height
      // adds to the current depth: a path of 3 with a child of height 2 reaches depth 5.
      if (path.size() + ce.height > budget_.maxDepth) {
        return fail("containers nested deeper than " + std::to_string(budget_.maxDepth) +
                    " levels");
      }
      // Example: an array referencing one 1000-leaf array 1000 times sums to 1 + 1000 * 1001 =
      // 1,001,001 objects, though only 1002 distinct objects exist.
      s.sum.objects = saturatingAdd(s.sum.objects, ce.objects);
      s.sum.bytes = saturatingAdd(s.sum.bytes, ce.bytes);
      if (ce.height + 1 > s.sum.height) s.sum.height = ce.height + 1;
      continue;
    }
    // All references measured.
    Extent& e = extents[static_cast<std::size_t>(step.index)];
    e = step.sum;
    // An empty container has no child to raise its height, yet it still counts as one level of
    // nesting.
    if (e.height == 0) e.height = 1;
    e.state = 2;
    // Each container is checked as it finishes, so an oversized expansion stops early without
    // finishing the whole walk.
    if (e.objects > budget_.maxObjects) {
      return fail("shared references expand to more than " + std::to_string(budget_.maxObjects) +
                  " objects");
    }
    if (e.bytes > budget_.maxBytes) {
      return fail("shared references expand to more than " + std::to_string(budget_.maxBytes) +
                  " bytes of strings and data");
    }
    path.pop_back();
    if (!path.empty()) {
      Step& parent = path.back();
      // The same accumulation as in the branch for already measured children.
      parent.sum.objects = saturatingAdd(parent.sum.objects, e.objects);
      parent.sum.bytes = saturatingAdd(parent.sum.bytes, e.bytes);
      if (e.height + 1 > parent.sum.height) parent.sum.height = e.height + 1;
    }
  }
  // A top-level leaf never passes the per-container checks, so a lone large data or string object
  // is checked only here.
  const Extent& top = extents[static_cast<std::size_t>(topObject_)];
  if (top.objects > budget_.maxObjects) return fail("too many objects");
  if (top.bytes > budget_.maxBytes) return fail("too many bytes of strings and data");
  return true;
}

// Standard UTF-8 encoding: below 0x80 takes 1 byte, below 0x800 takes 2, below 0x10000 takes 3,
// and the rest up to 0x10FFFF take 4.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The string of a string object the measuring pass has validated.
std::string stringOf(const unsigned char* data, const Header& h) {
  const unsigned char* p = data + h.body;
  const std::size_t n = static_cast<std::size_t>(h.count);
  if (h.type == kAscii) return std::string(reinterpret_cast<const char*>(p), n);
  // UTF-16BE; first the exact UTF-8 length so the string is allocated once.
  std::size_t length = 0;
  // A surrogate pair yields 4 UTF-8 bytes and uses two units. Example: 0x00E9 counts 2 and 0x20AC
  // counts 3.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = unitAt(p, i);
    if (isHighSurrogate(u)) {
      length += 4;
      ++i;
    } else {
      length += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = unitAt(p, i);
    if (isHighSurrogate(u)) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (unitAt(p, i + 1) - 0xDC00);
      ++i;
    }
    appendUtf8(out, u);
  }
  return out;
}

// Builds an object the measuring pass has accepted: every header, reference,
// key and string is known to be valid, so nothing can fail here.
Value BinaryReader::build(std::uint64_t index) {
  Header h;
  // The result is ignored because measure() already checked this header.
  header(index, &h);
  const unsigned char* p = data_ + h.body;
  switch (h.type) {
    case kSimple:
      return Value::boolean(h.info == 0x9);
    case kInt: {
      // Widths of 1, 2 and 4 bytes read as non-negative values. The 8-byte form is reinterpreted
      // as two's complement, so it may be negative.
      if (h.info < 3) return Value::integer(static_cast<std::int64_t>(readBigEndian(p, h.count)));
      if (h.info == 3) return Value::integer(static_cast<std::int64_t>(readBigEndian(p, 8)));
      const std::uint64_t high = readBigEndian(p, 8);
      const std::uint64_t low = readBigEndian(p + 8, 8);
      // measure() allowed only a high half of 0 (low then holds an unsigned value) or all ones
      // (low then holds a negative int64).
      return high == 0 ? Value::uinteger(low) : Value::integer(static_cast<std::int64_t>(low));
    }
    case kReal:
      if (h.info == 2) {
        float f;
        const std::uint32_t bits = static_cast<std::uint32_t>(readBigEndian(p, 4));
        std::memcpy(&f, &bits, 4);
        return Value::real(f);
      } else {
        double d;
        const std::uint64_t bits = readBigEndian(p, 8);
        std::memcpy(&d, &bits, 8);
        return Value::real(d);
      }
    case kDate: {
      double d;
      const std::uint64_t bits = readBigEndian(p, 8);
      std::memcpy(&d, &bits, 8);
      return Value::date(d);
    }
    case kData:
      return Value::data(std::string(reinterpret_cast<const char*>(p), h.count));
    case kUid:
      return ArchiveUid::value(readBigEndian(p, h.count));
    case kAscii:
    case kUtf16:
      return Value(stringOf(data_, h));
    case kArray: {
      Array a;
      a.reserve(h.refs);
      for (std::size_t i = 0; i < h.refs; ++i) a.push_back(build(ref(h, i)));
      return Value(std::move(a));
    }
    case kDict: {
      const std::size_t n = static_cast<std::size_t>(h.count);
      std::vector<Dictionary::Entry> entries;
      entries.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Header kh;
        header(ref(h, i), &kh);
        // The key of entry i is at reference i and its value at reference n + i.
        entries.emplace_back(stringOf(data_, kh), build(ref(h, n + i)));
      }
      return Value(Dictionary::fromEntries(std::move(entries)));
    }
    default:
      return Value();
  }
}

// The trailer must be read before measure() can walk objects, and build() runs only after both
// succeed. `reason` is written only on failure.
std::optional<Value> BinaryReader::read(std::string* reason) {
  if (readTrailer() && measure()) return build(topObject_);
  *reason = "binary property list: " + reason_;
  return std::nullopt;
}

}  // namespace

std::optional<Value> readBinary(std::string_view bytes, const ParseBudget& budget,
                                std::string* reason, bool acceptUids) {
  BinaryReader reader(bytes, budget, acceptUids);
  return reader.read(reason);
}

}  // namespace kolt::plist_internal
