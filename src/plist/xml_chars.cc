#include "plist/xml_chars.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kolt::plist_internal {
namespace {

// The length of the run of tab, LF, CR and printable ASCII at `p`; most of
// a property list is such runs, so they are measured sixteen bytes at a time.
// Sets `*special` when the run holds "&", "]" or CR: the scanner then looks
// for them in text, and a document without any is spared that look (and a
// pass of its own to find out).
std::size_t plainRun(const unsigned char* p, const unsigned char* end, bool* special) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  __m128i seen = _mm_setzero_si128();
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i isCr = _mm_cmpeq_epi8(v, cr);
    seen = _mm_or_si128(
        seen, _mm_or_si128(isCr, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, bracket))));
    // Signed: bytes of 0x80 and above count as below 0x20 too.
    const __m128i low = _mm_cmplt_epi8(v, space);
    const __m128i allowed =
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, lf), isCr));
    const int bad = _mm_movemask_epi8(_mm_andnot_si128(allowed, low));
    if (bad != 0) {
      q += __builtin_ctz(bad);
      break;
    }
    q += 16;
  }
  // Bytes of the last block beyond the run may have set `seen`: they are
  // "&", "]" or CR of the document all the same (or the document is not
  // valid, and the answer does not matter).
  if (_mm_movemask_epi8(seen) != 0) *special = true;
#endif
  for (; q < end && ((*q >= 0x20 && *q < 0x80) || *q == '\t' || *q == '\n' || *q == '\r'); ++q) {
    if (*q == '&' || *q == ']' || *q == '\r') *special = true;
  }
  return static_cast<std::size_t>(q - p);
}

// The length of the valid multi-byte sequence at `p` (lead byte >= 0x80),
// or 0.
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned long code = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return code >= 0x800 && isXmlChar(code) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned long code =
        ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool isXmlChar(unsigned long code) {
  if (code < 0x20) return code == 0x9 || code == 0xA || code == 0xD;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  return code != 0xFFFE && code != 0xFFFF && code <= 0x10FFFF;
}

std::optional<std::size_t> findInvalidXmlChar(std::string_view text, bool* holdsSpecial) {
  bool special = false;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* p = begin;
  const unsigned char* end = begin + text.size();
  while (p < end) {
    p += plainRun(p, end, &special);
    if (p == end) break;
    const std::size_t n = *p >= 0x80 ? sequenceLength(p, end) : 0;
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  if (holdsSpecial != nullptr) *holdsSpecial = special;
  return std::nullopt;
}

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string positionOf(std::string_view text, std::size_t offset, std::size_t lineOffset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1 + lineOffset;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = lineStart; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace kolt::plist_internal
