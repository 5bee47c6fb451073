// Helpers shared by the property-list tests: a canonical text dump that the
// Python oracle prints the same way, a hand builder for binary lists, and a
// runner for the oracle script.
#ifndef KOLT_TESTS_UNIT_PLIST_PLIST_TEST_SUPPORT_H
#define KOLT_TESTS_UNIT_PLIST_PLIST_TEST_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolt/error.h"
#include "kolt/plist.h"

namespace kolt::plist_test {

// Each byte becomes two lowercase hex digits, high nibble first, so byte 0xA7 gives "a7". The loop
// variable is unsigned char so bytes above 127 index the table correctly.
inline std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Writes the low n bytes of v, most significant first. For example v = 0x0102 with n = 2 gives
// "\x01\x02". Bytes above n are dropped without notice, so n = 1 keeps only the lowest byte.
inline std::string bigEndian(std::uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// One line per token, keys in byte order; the oracle script prints the same.
inline void dump(std::string& out, const Value& v) {
  // Each value adds one header line, and containers then recurse into their items. Because every
  // token is on its own line, the oracle's output can be compared as a whole string.
  switch (v.type()) {
    case Value::Type::kDictionary:
      // The entry count is printed before the entries, so two dumps that differ in size also
      // differ in this first line.
      out += "dict " + std::to_string(v.asDictionary()->size()) + "\n";
      for (const auto& [k, item] : *v.asDictionary()) {
        // Keys, strings and data are printed in hex, so newlines, NULs or any other byte in them
        // cannot break the one-token-per-line form.
        out += "key " + hex(k) + "\n";
        dump(out, item);
      }
      return;
    case Value::Type::kArray:
      out += "array " + std::to_string(v.asArray()->size()) + "\n";
      for (const Value& item : *v.asArray()) dump(out, item);
      return;
    case Value::Type::kString:
      out += "string " + hex(*v.asString()) + "\n";
      return;
    case Value::Type::kInteger: {
      const Integer& i = *v.asInteger();
      // The same 64 bits print differently depending on the flag: all ones gives
      // 18446744073709551615 when unsigned and -1 when signed.
      out += "int " +
             (i.isUnsigned ? std::to_string(static_cast<std::uint64_t>(i.bits))
                           : std::to_string(i.bits)) +
             "\n";
      return;
    }
    case Value::Type::kReal: {
      const double d = *v.asReal();
      // Every NaN prints alike, so neither its sign nor its payload affects the comparison.
      if (std::isnan(d)) {
        out += "real nan\n";
        return;
      }
      std::uint64_t bits;
      // Reals print as their raw IEEE bits in big-endian order, so no decimal rounding is involved
      // and -0.0 differs from 0.0. For example 1.0 prints "real 3ff0000000000000". memcpy reads
      // the bits without breaking aliasing rules.
      std::memcpy(&bits, &d, 8);
      out += "real " + hex(bigEndian(bits, 8)) + "\n";
      return;
    }
    case Value::Type::kBoolean:
      out += *v.asBoolean() ? "bool true\n" : "bool false\n";
      return;
    case Value::Type::kDate:
      // Dates print as whole microseconds, rounded, so 1.5 seconds prints as 1500000. Dates very
      // far from the reference point overflow this product, which is why the XML reader tests
      // print them in seconds.
      out += "date " + std::to_string(std::llround(v.asDate()->seconds * 1e6)) + "\n";
      return;
    case Value::Type::kData:
      out += "data " + hex(v.asData()->bytes) + "\n";
      return;
    case Value::Type::kObject:
      out += "object " + v.description() + "\n";
      return;
  }
}

inline std::string dump(const Value& v) {
  std::string out;
  dump(out, v);
  return out;
}

// Runs the oracle script with `args` (each shell-quoted); returns its exit
// status.
inline int runOracle(const std::vector<std::string>& args) {
  // KOLT_SOURCE_DIR must expand to a string literal, since it is joined to the neighbouring
  // literals at compile time. The script path is single-quoted so spaces in it survive the shell.
  std::string cmd = "python3 '" KOLT_SOURCE_DIR "/tests/unit/plist/plistlib_oracle.py'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  const int status = std::system(cmd.c_str());
  // std::system returns a wait status rather than an exit code. The exit code is taken only when
  // the child exited normally; any other ending, such as a signal, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds binary property lists object by object, for hostile cases.
class BplistBuilder {
 public:
  // refSize is the width of each object reference written by array() and dict(), and offsetSize is
  // the width of each offset-table entry. Both are also written into the trailer.
  explicit BplistBuilder(int refSize = 1, int offsetSize = 2)
      : refSize_(refSize), offsetSize_(offsetSize) {}

  // Appends an encoded object; returns its index.
  std::size_t add(std::string encoded) {
    // finish() lays out objects in this order, so the returned index is the object number that
    // references and `top` use.
    objects_.push_back(std::move(encoded));
    return objects_.size() - 1;
  }

  // A marker with a count, extended past 14 as the format does.
  static std::string marker(int type, std::uint64_t count) {
    // Counts below 15 fit in the low nibble: type 5 with count 3 gives the single byte 0x53.
    // Larger counts set the nibble to 0xF and follow it with an 8-byte integer object holding the
    // count. For example count 20 gives 0x5F, 0x13, then seven zero bytes and 0x14.
    if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
    return std::string(1, static_cast<char>((type << 4) | 0xF)) + "\x13" + bigEndian(count, 8);
  }
  // The count is the byte length of s.
  static std::string ascii(std::string_view s) { return marker(5, s.size()) + std::string(s); }
  static std::string utf16(const std::vector<std::uint16_t>& units) {
    // The count is the number of 16-bit units, not bytes; each unit is written as two big-endian
    // bytes.
    std::string s = marker(6, units.size());
    for (std::uint16_t u : units) s += bigEndian(u, 2);
    return s;
  }
  // References are written as given, with no check against the object count, so they can point
  // past the end or back at the array itself.
  std::string array(const std::vector<std::size_t>& refs) const {
    std::string s = marker(0xA, refs.size());
    for (std::size_t r : refs) s += bigEndian(r, refSize_);
    return s;
  }
  std::string dict(const std::vector<std::size_t>& keys,
                   const std::vector<std::size_t>& values) const {
    // The count comes from keys alone, followed by all key references and then all value
    // references. A value list of a different length is written as given.
    std::string s = marker(0xD, keys.size());
    for (std::size_t r : keys) s += bigEndian(r, refSize_);
    for (std::size_t r : values) s += bigEndian(r, refSize_);
    return s;
  }

  // The layout is the "bplist00" header, the objects back to back, the offset table, then a
  // 32-byte trailer: six zero bytes, offset size, reference size, object count, top index and
  // table offset, the last three as 8-byte big-endian. One ascii("a") object sits at offset 8, so
  // the table starts at 10 and the file is 44 bytes long. `top` is not checked.
  std::string finish(std::size_t top) const {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& o : objects_) {
      offsets.push_back(out.size());
      out += o;
    }
    const std::size_t table = out.size();
    for (std::size_t off : offsets) out += bigEndian(off, offsetSize_);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize_);
    out += static_cast<char>(refSize_);
    out += bigEndian(objects_.size(), 8);
    out += bigEndian(top, 8);
    out += bigEndian(table, 8);
    return out;
  }

 private:
  int refSize_;
  int offsetSize_;
  std::vector<std::string> objects_;
};

// The dump of what `bytes` reads as, or "refused: " and the reason.
inline std::string read(std::string_view bytes, const ParseLimits& limits = {}) {
  // A refusal is accepted only as EINVAL in the POSIX domain. Any other outcome, including a
  // missing error, returns "(wrong error)", which matches neither a dump nor a "refused: " line.
  std::optional<Error> error;
  std::optional<Value> v = parsePropertyList(bytes, &error, limits);
  if (v) return dump(*v);
  if (!error || error->code() != kPosixEINVAL || error->domain() != kPosixErrorDomain) {
    return "(wrong error)";
  }
  return "refused: " + error->description().value_or("(no description)");
}

// A document with a value of every kind and the edge cases of each.
inline Value sampleDocument() {
  // The dates hold whole seconds and the other values are exact, so the document should survive
  // both XML and binary writing unchanged.
  Value doc = Value::dictionary();
  doc.set("string", "plain");
  doc.set("escapes", "a & b < c > d \"q\" 'a'\ttab\nline");
  doc.set("carriage\rreturn", "line1\r\nline2\r");
  doc.set("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80 non-ASCII");
  doc.set("empty string", "");
  doc.set("empty dict", Value::dictionary());
  doc.set("empty array", Value::array());
  doc.set("int min", Value::integer(INT64_MIN));
  doc.set("int max", Value::integer(INT64_MAX));
  doc.set("uint max", Value::uinteger(UINT64_MAX));
  doc.set("minus one", Value::integer(-1));
  doc.set("zero", Value::integer(0));
  // Under operator== this equals integer 0, but the dump tells it apart from 0.0 by its sign bit.
  doc.set("negative zero", Value::real(-0.0));
  doc.set("third", Value::real(1.0 / 3.0));
  // These are the smallest positive subnormal and the largest finite double.
  doc.set("tiny", Value::real(4.9406564584124654e-324));
  doc.set("huge", Value::real(1.7976931348623157e308));
  doc.set("nan", Value::real(std::nan("")));
  doc.set("inf", Value::real(INFINITY));
  doc.set("minus inf", Value::real(-INFINITY));
  doc.set("yes", Value::boolean(true));
  doc.set("no", Value::boolean(false));
  doc.set("date 1900", Value::date(-3187296000.0));  // 1900-01-01T00:00:00Z
  doc.set("date 2100", Value::date(3124137599.0));   // 2099-12-31T23:59:59Z
  // The explicit length of 6 keeps the embedded NULs; building from the bare literal would stop at
  // the first one.
  doc.set("data", Value::data(std::string("\0\x01\xFF\0zz", 6)));
  doc.set("long data", Value::data(std::string(200, '\x5A')));
  doc.set("empty data", Value::data(""));
  Value inner = Value::dictionary();
  // This puts a dictionary inside an array inside the top dictionary, so both container kinds nest
  // within each other.
  inner.set("inner", Value(Array{Value::integer(7)}));
  doc.set("nested", Value(Array{inner, Value("x")}));
  return doc;
}

}  // namespace kolt::plist_test

#endif  // KOLT_TESTS_UNIT_PLIST_PLIST_TEST_SUPPORT_H
