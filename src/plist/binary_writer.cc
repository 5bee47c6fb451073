// Writing happens in two passes: the value tree is flattened into a table of
// objects (containers list the indexes of their children), then the table is
// written with references as small as its size allows.
#include "plist/binary_writer.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "plist/archive_uid.h"

namespace kolt::plist_internal {
namespace {

// Writes the low n bytes of v, most significant first. Example: v 258 with n 2 writes 0x01 0x02.
void appendBigEndian(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::size_t bytesFor(std::uint64_t v) {
  // The smallest of 1, 2, 4 or 8 bytes. Example: 300 needs 2 bytes and 70000 needs 4.
  return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
}

// A marker with its count: in the low nibble, or 0xF and an integer object.
void appendMarker(std::string& out, std::uint8_t type, std::uint64_t count) {
  // Counts 0..14 fit in the nibble, because 15 marks the escape. Example: an array of 20 is
  // written as 0xAF 0x10 0x14.
  if (count < 15) {
    out += static_cast<char>((type << 4) | count);
    return;
  }
  out += static_cast<char>((type << 4) | 0xF);
  const std::size_t n = bytesFor(count);
  // Turns a byte width of 1, 2, 4 or 8 into the size exponent 0..3.
  out += static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3));
  appendBigEndian(out, count, n);
}

void appendInteger(std::string& out, const Integer& i) {
  if (i.isUnsigned) {  // above INT64_MAX: 16 bytes, the high half zero
    out += '\x14';
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, static_cast<std::uint64_t>(i.bits), 8);
  } else if (i.bits < 0) {
    out += '\x13';
    appendBigEndian(out, static_cast<std::uint64_t>(i.bits), 8);
  } else {
    // Example: 200 is written as 0x10 0xC8.
    const std::size_t n = bytesFor(static_cast<std::uint64_t>(i.bits));
    out += static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3));
    appendBigEndian(out, static_cast<std::uint64_t>(i.bits), n);
  }
}

// Writes the marker, then the double's bit pattern as 8 big-endian bytes. It serves reals (0x23)
// and dates (0x33).
void appendDouble(std::string& out, std::uint8_t marker, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  out += static_cast<char>(marker);
  appendBigEndian(out, bits, 8);
}

// ASCII as it is; anything else as UTF-16BE. False for invalid UTF-8.
bool appendString(std::string& out, const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    appendMarker(out, 0x5, s.size());
    out += s;
    return true;
  }
  // Non-ASCII text is decoded from UTF-8 into UTF-16 units. Any malformed sequence returns false
  // and leaves `out` unusable.
  std::vector<std::uint16_t> units;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F, len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F, len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Example: E0 80 80 decodes to 0 in three bytes and is rejected as overlong. Encoded
    // surrogates are rejected too.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Example: 0x1F600 becomes the pair D83D DE00.
    if (cp >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  // The count is in UTF-16 units, not code points, matching how the reader sizes the body.
  appendMarker(out, 0x6, units.size());
  for (std::uint16_t u : units) appendBigEndian(out, u, 2);
  return true;
}

struct Object {
  std::string bytes;               // a leaf's whole encoding, or a container's marker
  std::vector<std::size_t> refs;   // a container's children (a dictionary: keys, then values)
};

// Objects are numbered in the order they are added. A container takes its slot before its
// children, so the first value added gets index 0, which writeBinary records as the top object.
class Flattener {
 public:
  std::vector<Object> objects;
  std::string failure;

  // The index of `v`'s object, or SIZE_MAX on failure.
  std::size_t add(const Value& v) {
    if (v.isDictionary() || v.isArray()) return addContainer(v);
    std::string bytes;
    if (!encodeLeaf(v, bytes)) return SIZE_MAX;
    return addLeaf(std::move(bytes));
  }

 private:
  std::size_t addLeaf(std::string bytes) {
    // Leaves are deduplicated by their encoded bytes, so equal values share one object. A key "a"
    // and a string value "a" share one as well.
    auto [it, inserted] = leaves_.try_emplace(bytes, objects.size());
    if (inserted) objects.push_back({std::move(bytes), {}});
    return it->second;
  }

  std::size_t addContainer(const Value& v) {
    const std::size_t index = objects.size();
    objects.emplace_back();
    std::vector<std::size_t> refs;
    std::string marker;
    if (const Array* a = v.asArray()) {
      appendMarker(marker, 0xA, a->size());
      for (const Value& item : *a) {
        const std::size_t child = add(item);
        // On failure the reserved slot stays empty. writeBinary then discards the whole table.
        if (child == SIZE_MAX) return SIZE_MAX;
        refs.push_back(child);
      }
    } else {
      const Dictionary& d = *v.asDictionary();
      appendMarker(marker, 0xD, d.size());
      // Values are gathered apart from keys so that refs lists all keys first, then all values,
      // which is the layout the reader expects.
      std::vector<std::size_t> values;
      for (const auto& [key, value] : d) {
        std::string keyBytes;
        if (!appendString(keyBytes, key)) return fail("a key is not valid UTF-8");
        refs.push_back(addLeaf(std::move(keyBytes)));
        const std::size_t child = add(value);
        if (child == SIZE_MAX) return SIZE_MAX;
        values.push_back(child);
      }
      refs.insert(refs.end(), values.begin(), values.end());
    }
    objects[index] = {std::move(marker), std::move(refs)};
    return index;
  }

  bool encodeLeaf(const Value& v, std::string& out) {
    switch (v.type()) {
      case Value::Type::kString:
        if (appendString(out, *v.asString())) return true;
        fail("a string is not valid UTF-8");
        return false;
      case Value::Type::kInteger:
        appendInteger(out, *v.asInteger());
        return true;
      case Value::Type::kReal:
        appendDouble(out, 0x23, *v.asReal());
        return true;
      case Value::Type::kBoolean:
        out += *v.asBoolean() ? '\x09' : '\x08';
        return true;
      case Value::Type::kDate:
        appendDouble(out, 0x33, v.asDate()->seconds);
        return true;
      case Value::Type::kData:
        appendMarker(out, 0x4, v.asData()->bytes.size());
        out += v.asData()->bytes;
        return true;
      case Value::Type::kObject:
        if (const auto* uid = v.asObjectOf<ArchiveUid>()) {
          const std::size_t n = bytesFor(uid->index());
          // A UID marker is 0x8 with the byte width minus one in its low nibble.
          out += static_cast<char>(0x80 | (n - 1));
          appendBigEndian(out, uid->index(), n);
          return true;
        }
        fail("an object of class " + v.asObject()->className() + " is not a property-list value");
        return false;
      default:
        return false;
    }
  }

  std::size_t fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return SIZE_MAX;
  }

  std::unordered_map<std::string, std::size_t> leaves_;
};

}  // namespace

std::optional<std::string> writeBinary(const Value& value, std::string* reason) {
  Flattener flat;
  if (flat.add(value) == SIZE_MAX) {
    *reason = flat.failure;
    return std::nullopt;
  }
  // References must name every index. Example: 300 objects need 2-byte references.
  const std::size_t refSize = bytesFor(flat.objects.size());
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.reserve(flat.objects.size());
  for (const Object& o : flat.objects) {
    offsets.push_back(out.size());
    out += o.bytes;
    for (std::size_t r : o.refs) appendBigEndian(out, r, refSize);
  }
  const std::uint64_t tableOffset = out.size();
  // Every offset lies below the table's own offset, so the table offset's width fits every entry.
  const std::size_t offsetSize = bytesFor(tableOffset);
  for (std::uint64_t off : offsets) appendBigEndian(out, off, offsetSize);
  // The six unused trailer bytes, followed by the sizes, count, top index and table offset that
  // readTrailer reads.
  out.append(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  appendBigEndian(out, flat.objects.size(), 8);
  appendBigEndian(out, 0, 8);  // the top object comes first
  appendBigEndian(out, tableOffset, 8);
  return out;
}

}  // namespace kolt::plist_internal
