/*
 * Converts property-list integers and reals to and from text. An Integer carries an int64 bit
 * pattern plus an isUnsigned flag, so values above INT64_MAX keep their unsigned meaning. The
 * parse functions produce that encoding and the format functions read it back. The format helpers
 * build a string through the append ones, and appendInteger writes through writeInteger into a
 * stack buffer. parseReal relies on from_chars and, when that reports a value out of range, on
 * overflows to choose infinity or zero.
 */
#include "plist/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kolt::number_text {

char* writeInteger(char* out, const Integer& i) {
  // 24 bytes is room for the longest forms: the 20 digits of UINT64_MAX, or a sign and 19 digits
  // for INT64_MIN.
  char* const end = out + kMaxIntegerText;
  // Unsigned values reinterpret the bits, so bits -1 with isUnsigned set prints
  // 18446744073709551615.
  return i.isUnsigned ? std::to_chars(out, end, static_cast<std::uint64_t>(i.bits)).ptr
                      : std::to_chars(out, end, i.bits).ptr;
}

void appendInteger(std::string& out, const Integer& i) {
  char buf[kMaxIntegerText];
  out.append(buf, writeInteger(buf, i));
}

void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+infinity" : "-infinity";
  } else {
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }
}

std::string formatInteger(const Integer& i) {
  std::string out;
  appendInteger(out, i);
  return out;
}

std::string formatReal(double d) {
  std::string out;
  appendReal(out, d);
  return out;
}

std::optional<Integer> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // size > 2 requires a digit after the prefix; "0x" alone stays decimal, from_chars stops at the
  // 'x', and the end check below refuses it.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // from_chars takes no sign here (it was consumed above), so "--1" and
  // "0x-1" fail as they should.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Trailing characters (as in "12a") and magnitudes above UINT64_MAX fail here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (magnitude > kMinMagnitude) return std::nullopt;
    // 0 - magnitude wraps in uint64; for a magnitude of 2^63 the cast gives INT64_MIN, and "-0"
    // gives a plain 0.
    return Integer{static_cast<std::int64_t>(0 - magnitude), false};
  }
  const bool above =
      magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Above INT64_MAX, for example 0xFFFFFFFFFFFFFFFF, the bits become -1 and isUnsigned marks them.
  return Integer{static_cast<std::int64_t>(magnitude), above};
}

namespace {

// The decimal exponent of the first significant digit of a number that
// from_chars found out of range: positive means overflow, otherwise
// underflow.
bool overflows(std::string_view s) {
  // position counts the digits from the first nonzero one up to the point, or minus the zeros
  // between the point and the first nonzero digit: "123.4" gives 3, "0.005" gives -2.
  std::int64_t position = 0;  // exponent contributed by the digits
  bool seenDigit = false;
  bool afterPoint = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      afterPoint = true;
    } else if (c >= '0' && c <= '9') {
      if (c != '0' && !seenDigit) seenDigit = true;
      if (!afterPoint && seenDigit) ++position;
      if (afterPoint && !seenDigit) --position;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // from_chars already consumed the whole text, so these are digits; capping the growth stops
      // the exponent from overflowing int64.
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 > 0, so infinity; "1e-400" gives 1 - 400, so zero.
  return position + exponent > 0;
}

}  // namespace

std::optional<double> parseReal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double d = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // Leftover characters fail even when from_chars read a prefix of the text.
  if (end != s.data() + s.size()) return std::nullopt;
  // On a range error the sign of the decimal exponent decides between infinity and zero; the sign
  // of the number is applied below.
  if (ec == std::errc::result_out_of_range) {
    d = overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives -0.0 and "-1e400" gives negative infinity.
  return negative ? -d : d;
}

}  // namespace kolt::number_text
