// The printed form of values ("%@"), in the style of the platform's
// descriptions: dictionaries as { key = value; }, arrays as ( a, b ).
#include <array>
#include <cstring>
#include <memory>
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

// Gathers the text in a buffer of its own and appends it to the string
// some kilobytes at a time: a whole configuration prints as megabytes of
// pieces of a few bytes, and a string append per piece cost more than the
// text itself.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Hands the rest of the text to the string. Called once at the end, and
  // not from a destructor, so that a failed allocation still throws.
  void finish() { flush(); }

  [[gnu::always_inline]] void add(std::string_view t) {
    const std::size_t n = t.size();
    if (n > kLong) {
      flush();
      out_.append(t);
      return;
    }
    char* d = room(n);
    const char* s = t.data();
    // Pieces of up to 64 bytes (nearly all) are copied with two fixed-size
    // moves that overlap, which compile inline.
    if (n >= 32 && n <= 64) {
      std::memcpy(d, s, 32);
      std::memcpy(d + n - 32, s + n - 32, 32);
    } else if (n >= 16 && n < 32) {
      std::memcpy(d, s, 16);
      std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8 && n < 16) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(d, s, 4);
      std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
      std::memcpy(d, s, n);
    }
    used_ += n;
  }
  [[gnu::always_inline]] void add(char c) {
    *room(1) = c;
    ++used_;
  }
  // Indentation: up to 64 spaces in one fixed-size move, past its end into
  // the room that kSlack keeps.
  [[gnu::always_inline]] void spaces(std::size_t n) {
    static constexpr char kSpaces[] =
        "                                                                ";
    static_assert(sizeof kSpaces - 1 == kSlack);
    if (n > kSlack) {
      flush();
      out_.append(n, ' ');
      return;
    }
    std::memcpy(room(n), kSpaces, kSlack);
    used_ += n;
  }
  void integer(const Integer& i) {
    char* d = room(number_text::kMaxIntegerText);
    used_ += static_cast<std::size_t>(number_text::writeInteger(d, i) - d);
  }

 private:
  static constexpr std::size_t kLong = 1024;  // longer pieces go to the string directly
  static constexpr std::size_t kSlack = 64;   // room beyond a piece that it may write

  [[gnu::always_inline]] char* room(std::size_t n) {
    if (used_ + n + kSlack > kSize) [[unlikely]]
      flush();
    return buffer_.get() + used_;
  }
  [[gnu::noinline]] void flush() {
    out_.append(buffer_.get(), used_);
    used_ = 0;
  }

  std::string& out_;
  // On the heap: an object's description describes its members with a
  // writer of their own, and members may nest as deep as the parser allows.
  static constexpr std::size_t kSize = 8192;
  std::unique_ptr<char[]> buffer_{new char[kSize]};
  std::size_t used_ = 0;
};

void appendQuoted(Writer& out, std::string_view s) {
  if (printsUnquoted(s)) {
    out.add(s);
    return;
  }
  out.add('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes printed as they are go in one piece.
    std::size_t run = i;
    while (run < s.size() && kVerbatim[static_cast<unsigned char>(s[run])]) ++run;
    out.add(s.substr(i, run - i));
    if (run == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"':
        out.add("\\\"");
        break;
      case '\\':
        out.add("\\\\");
        break;
      case '\n':
        out.add("\\n");
        break;
      case '\t':
        out.add("\\t");
        break;
      case '\r':
        out.add("\\r");
        break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        out.add("\\U00");
        out.add(kHex[c >> 4]);
        out.add(kHex[c & 15]);
      }
    }
  }
  out.add('"');
}

void indent(Writer& out, int level) {
  out.spaces(static_cast<std::size_t>(level) * 4);
}

void appendHexByte(Writer& out, char byte) {
  static const char kHex[] = "0123456789abcdef";
  out.add(kHex[static_cast<unsigned char>(byte) >> 4]);
  out.add(kHex[static_cast<unsigned char>(byte) & 15]);
}

void describe(Writer& out, const Value& v, int level, bool topLevel) {
  switch (v.type()) {
    case Value::Type::kString:
      if (topLevel) {
        out.add(*v.asString());
      } else {
        appendQuoted(out, *v.asString());
      }
      return;
    case Value::Type::kInteger:
      out.integer(*v.asInteger());
      return;
    case Value::Type::kReal:
      out.add(number_text::formatReal(*v.asReal()));
      return;
    case Value::Type::kBoolean:
      out.add(*v.asBoolean() ? "true" : "false");
      return;
    case Value::Type::kDate:
      out.add(calendar::formatForDescription(v.asDate()->seconds));
      return;
    case Value::Type::kData: {
      const std::string& bytes = v.asData()->bytes;
      out.add("{length = ");
      out.add(std::to_string(bytes.size()));
      out.add(", bytes = 0x");
      const std::size_t shown = bytes.size() <= 24 ? bytes.size() : 8;
      for (std::size_t i = 0; i < shown; ++i) appendHexByte(out, bytes[i]);
      if (shown < bytes.size()) {
        out.add(" ... ");
        for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i) appendHexByte(out, bytes[i]);
      }
      out.add('}');
      return;
    }
    case Value::Type::kObject:
      out.add(v.asObject()->description());
      return;
    case Value::Type::kArray: {
      out.add("(\n");
      const Array& a = *v.asArray();
      for (std::size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        describe(out, a[i], level + 1, false);
        if (i + 1 < a.size()) out.add(',');
        out.add('\n');
      }
      indent(out, level);
      out.add(')');
      return;
    }
    case Value::Type::kDictionary: {
      out.add("{\n");
      for (const auto& [key, value] : *v.asDictionary()) {
        indent(out, level + 1);
        appendQuoted(out, key);
        out.add(" = ");
        describe(out, value, level + 1, false);
        out.add(";\n");
      }
      indent(out, level);
      out.add('}');
      return;
    }
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  appendDescription(&out);
  return out;
}

void Value::appendDescription(std::string* out) const {
  Writer writer(*out);
  describe(writer, *this, 0, true);
  writer.finish();
}

}  // namespace kolt
