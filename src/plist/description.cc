// The printed form of values ("%@"), in the style of the platform's
// descriptions: dictionaries as { key = value; }, arrays as ( a, b ).
#include <array>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kolt/archivable.h"
#include "kolt/plist.h"
#include "plist/calendar.h"
#include "plist/number_text.h"

namespace kolt {
namespace {

// Bytes that a string may hold and still print without quotes; looked up
// per byte, as the log lines of a whole configuration print every string.
constexpr std::array<bool, 256> kUnquoted = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-';
  }
  return t;
}();

// Bytes that a quoted string prints as they are.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
  return t;
}();

#if defined(__SSE2__)
// A bit for each byte of `v` that may print without quotes: letters, the
// run "-./0123456789:", "$" and "_". Bytes of 0x80 and above count as
// negative and so fall outside every range.
unsigned unquotedBytes(__m128i v) {
  auto within = [](__m128i x, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  const __m128i letter = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i punctuation = within(v, '-', ':');
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('$')),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, punctuation), other)));
}

bool sixteenUnquoted(const char* p) {
  return unquotedBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0xFFFFu;
}

bool eightUnquoted(const char* p) {
  return (unquotedBytes(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))) & 0xFFu) == 0xFFu;
}
#endif

// Most strings of a configuration print unquoted, so every byte of them is
// looked at: eight or sixteen at a time where they are that long, the last
// block overlapping the one before it.
bool printsUnquoted(std::string_view s) {
  if (s.empty()) return false;
#if defined(__SSE2__)
  const char* const p = s.data();
  if (s.size() >= 16) {
    for (std::size_t i = 0; i + 16 <= s.size(); i += 16) {
      if (!sixteenUnquoted(p + i)) return false;
    }
    return sixteenUnquoted(p + s.size() - 16);
  }
  if (s.size() >= 8) return eightUnquoted(p) && eightUnquoted(p + s.size() - 8);
#endif
  for (unsigned char c : s) {
    if (!kUnquoted[c]) return false;
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  if (printsUnquoted(s)) {
    out += s;
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes printed as they are go in one append.
    std::size_t run = i;
    while (run < s.size() && kVerbatim[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    if (run == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        out += "\\U00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out += '"';
}

void indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
}

void describe(std::string& out, const Value& v, int level, bool topLevel) {
  switch (v.type()) {
    case Value::Type::kString:
      if (topLevel) {
        out += *v.asString();
      } else {
        appendQuoted(out, *v.asString());
      }
      return;
    case Value::Type::kInteger:
      number_text::appendInteger(out, *v.asInteger());
      return;
    case Value::Type::kReal:
      number_text::appendReal(out, *v.asReal());
      return;
    case Value::Type::kBoolean:
      out += *v.asBoolean() ? "true" : "false";
      return;
    case Value::Type::kDate:
      out += calendar::formatForDescription(v.asDate()->seconds);
      return;
    case Value::Type::kData: {
      static const char kHex[] = "0123456789abcdef";
      const std::string& bytes = v.asData()->bytes;
      out += "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
      const std::size_t shown = bytes.size() <= 24 ? bytes.size() : 8;
      for (std::size_t i = 0; i < shown; ++i) {
        out += kHex[static_cast<unsigned char>(bytes[i]) >> 4];
        out += kHex[static_cast<unsigned char>(bytes[i]) & 15];
      }
      if (shown < bytes.size()) {
        out += " ... ";
        for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i) {
          out += kHex[static_cast<unsigned char>(bytes[i]) >> 4];
          out += kHex[static_cast<unsigned char>(bytes[i]) & 15];
        }
      }
      out += '}';
      return;
    }
    case Value::Type::kObject:
      out += v.asObject()->description();
      return;
    case Value::Type::kArray: {
      out += "(\n";
      const Array& a = *v.asArray();
      for (std::size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        describe(out, a[i], level + 1, false);
        if (i + 1 < a.size()) out += ',';
        out += '\n';
      }
      indent(out, level);
      out += ')';
      return;
    }
    case Value::Type::kDictionary: {
      out += "{\n";
      for (const auto& [key, value] : *v.asDictionary()) {
        indent(out, level + 1);
        appendQuoted(out, key);
        out += " = ";
        describe(out, value, level + 1, false);
        out += ";\n";
      }
      indent(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  describe(out, *this, 0, true);
  return out;
}

void Value::appendDescription(std::string* out) const {
  describe(*out, *this, 0, true);
}

}  // namespace kolt
