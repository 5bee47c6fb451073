/*
 * Tokenizes a property-list XML document held in one string_view, one token per call to next().
 * next() sends control to prologueOrEpilogue() while no element is open and to content() once one
 * is, and both hand off to startTag() and endTag() for markup. open_ is a stack of element names:
 * start tags push onto it, end tags and the deferred end of "<x/>" pop from it, and rootSeen_ is
 * set when the stack empties. Text is returned either as a view into the document or as a view
 * into decoded_, which is rewritten for each text token. Every failure goes through fail(), which
 * keeps only the first error.
 */
#include "plist/xml_scanner.h"

#include <strings.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "plist/xml_chars.h"

namespace kolt::plist_internal {
namespace {

// Character classes for the hot loops, one table lookup per byte.
enum : std::uint8_t { kNameStart = 1, kNameChar = 2, kSpace = 4, kTextStop = 8 };

// Built at compile time, one bit set per byte value; for example 'a' maps to kNameStart|kNameChar
// (3), '-' to kNameChar (2) and CR to kSpace|kTextStop (12). Every byte from 0x80 up counts as a
// name start, so multi-byte UTF-8 letters pass without being decoded.
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool start =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    if (start) t[c] |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kNameChar;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') t[c] |= kSpace;
    // Text ends at "<"; "&", "]" and CR mean it must be decoded.
    if (c == '<' || c == '&' || c == ']' || c == '\r') t[c] |= kTextStop;
  }
  return t;
}();

bool is(char c, std::uint8_t cls) {
  // The cast to unsigned char makes bytes above 0x7F index entries 128 to 255 instead of a
  // negative slot.
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}
bool isSpace(char c) {
  return is(c, kSpace);
}
bool isNameStart(char c) {
  return is(c, kNameStart);
}

// The run of character data at `p`: where it stops (at "<" or `end`),
// whether it needs decoding and whether it is all whitespace. Sixteen bytes
// at a time: most of a property list is such runs.
struct TextRun {
  const char* stop;
  bool plain;
  bool allSpace;
};

// When mayNeedDecoding is false the vector loop never looks for "&", "]" or CR, and plain stays
// true.
[[gnu::always_inline]] inline TextRun scanText(const char* p, const char* end,
                                               bool mayNeedDecoding) {
  bool plain = true;
  bool allSpace = true;
#if defined(__SSE2__)
  // Valid text holds no control characters but tab, LF and CR, so
  // whitespace is exactly the bytes up to 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // lt marks each "<" in the block, and before marks the bytes ahead of the first one. With "<"
    // at byte 5, before is 0x1F; with no "<" it covers all 16 bytes.
    const unsigned lt = static_cast<unsigned>(_mm_movemask_epi8(eq('<')));
    const unsigned before = lt != 0 ? (1u << __builtin_ctz(lt)) - 1 : 0xFFFFu;
    // max(v, 0x20) equals 0x20 exactly when a byte is 0x20 or below under unsigned comparison, so
    // UTF-8 bytes above 0x7F never count as whitespace.
    const unsigned spaces =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, space), space)));
    // Masking with before keeps the "<" and the markup after it from affecting allSpace or plain.
    allSpace = allSpace && (~spaces & before) == 0;
    if (mayNeedDecoding) {
      const unsigned special = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(eq('&'), eq(']')), eq('\r'))));
      plain = plain && (special & before) == 0;
    }
    if (lt != 0) return {p + __builtin_ctz(lt), plain, allSpace};
    p += 16;
  }
#endif
  // Handles the last bytes (fewer than 16) and the whole run without SSE2. Since the loop stops at
  // "<", kTextStop here only catches "&", "]" and CR.
  for (; p < end && *p != '<'; ++p) {
    if (is(*p, kTextStop)) plain = false;
    if (!isSpace(*p)) allSpace = false;
  }
  return {p, plain, allSpace};
}

// The first byte at or after `p` that is not whitespace, or `end`.
// Indentation is mostly shorter than sixteen bytes: one vector compare.
[[gnu::always_inline]] inline const char* skipWhitespace(const char* p, const char* end) {
#if defined(__SSE2__)
  // As in scanText: in valid text whitespace is exactly the bytes up to 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // other marks the bytes above 0x20, so its lowest set bit gives the first byte that is not
    // whitespace.
    const unsigned other =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, space), space))) &
        0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// Whether `p` starts with `name`, where `name` lies in the document before
// `p` and `end` ends the document. Element names are a few bytes: one
// eight-byte compare where there is room, shorter than a call to memcmp.
bool sameName(const char* p, std::string_view name, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Reading eight bytes from name.data() stays inside the document, because name lies before p
    // and p has eight bytes left. For a name of 3 bytes the mask is 0xFFFFFF, which on
    // little-endian covers exactly the first three characters. Size 8 is handled separately
    // because a 64-bit shift is undefined.
    if (name.size() <= 8 && end - p >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, name.data(), 8);
      const std::uint64_t mask = name.size() == 8 ? ~0ull : (1ull << (name.size() * 8)) - 1;
      return ((a ^ b) & mask) == 0;
    }
  }
  // This byte loop relies on the caller having at least name.size() bytes at p.
  for (char c : name) {
    if (*p++ != c) return false;
  }
  return true;
}

// Reads the reference after "&" at `raw[*pos]`; appends what it stands for.
bool appendReference(std::string& out, std::string_view raw, std::size_t* pos) {
  const std::size_t semi = raw.find(';', *pos);
  // The ";" must come within 12 bytes of the "&", which bounds the work per reference;
  // "&#x10FFFF;" needs 9. pos is moved past the ";" before the name is resolved, so on success
  // decoding resumes after it.
  if (semi == std::string_view::npos || semi - *pos > 12) return false;
  const std::string_view name = raw.substr(*pos + 1, semi - *pos - 1);
  *pos = semi + 1;
  static constexpr std::pair<std::string_view, char> kPredefined[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, c] : kPredefined) {
    if (name == entity) {
      out += c;
      return true;
    }
  }
  // Only lowercase "x" marks hexadecimal; in "&#X41;" the "X" is then read as a decimal digit and
  // refused.
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hexadecimal = name[1] == 'x';
  const std::string_view digits = name.substr(hexadecimal ? 2 : 1);
  if (digits.empty()) return false;
  unsigned long code = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hexadecimal && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hexadecimal && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    code = code * (hexadecimal ? 16 : 10) + static_cast<unsigned long>(d);
    // Checking after each digit keeps code from ever overflowing. For example "&#x41;" gives
    // 4*16+1 = 65, which is appended as "A".
    if (code > 0x10FFFF) return false;
  }
  if (!isXmlChar(code)) return false;
  appendUtf8(out, code);
  return true;
}

}  // namespace

// Later calls keep the first offset and message. The kError return lets Token methods write
// "return fail(...)", while the bool methods use the comma operator to return false instead.
XmlScanner::Token XmlScanner::fail(std::size_t at, std::string why) {
  if (!failed_) {
    failed_ = true;
    tokenStart_ = at;
    error_ = std::move(why);
  }
  return Token::kError;
}

void XmlScanner::skipSpace() {
  while (pos_ < xml_.size() && isSpace(xml_[pos_])) ++pos_;
}

// Leaves pos_ unmoved and returns false when no name starts there.
bool XmlScanner::skipName() {
  if (pos_ >= xml_.size() || !isNameStart(xml_[pos_])) return false;
  ++pos_;
  while (pos_ < xml_.size() && is(xml_[pos_], kNameChar)) ++pos_;
  return true;
}

// Character data: the five predefined entities and character references
// are replaced, CR LF and lone CR become LF, a bare "&" and "]]>" are
// refused.
bool XmlScanner::decodeInto(std::string_view raw, std::string& out) {
  // Runs between special bytes are copied in bulk. For example "a\r\nb&amp;" becomes "a\nb&". A
  // single "]" is kept as is.
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t mark = raw.find_first_of("&]\r", pos);
    if (mark == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, mark - pos));
    pos = mark;
    if (raw[pos] == '\r') {
      out += '\n';
      pos += raw.substr(pos, 2) == "\r\n" ? 2 : 1;
    } else if (raw[pos] == ']') {
      if (raw.substr(pos, 3) == "]]>") return false;
      out += ']';
      ++pos;
    } else if (!appendReference(out, raw, &pos)) {
      return false;
    }
  }
  return true;
}

XmlScanner::Token XmlScanner::next() {
  // After kError nothing is read again, because failed_ stays set.
  if (failed_) return Token::kError;
  // Set by a self-closing start tag: the kEnd is produced without reading input, and name_ still
  // holds that tag's name.
  if (pendingEnd_) {
    pendingEnd_ = false;
    open_.pop_back();
    if (open_.empty()) rootSeen_ = true;
    return Token::kEnd;
  }
  // Once the root has closed, open_ is empty and rootSeen_ is set, so only comments and whitespace
  // are accepted after it.
  return open_.empty() ? prologueOrEpilogue() : content();
}

bool XmlScanner::comment() {
  // At "<!--"; XML forbids "--" inside and "-" before the end.
  const std::size_t start = pos_;
  // The search starts after "<!--" so its own dashes are not counted. The first "--" must be
  // followed directly by ">": "<!-- a -->" passes, while "<!-- a -- b -->" fails at the first
  // "--".
  const std::size_t dashes = xml_.find("--", pos_ + 4);
  if (dashes == std::string_view::npos) return fail(start, "a comment without its end"), false;
  if (xml_.substr(dashes, 3) != "-->") return fail(dashes, "\"--\" inside a comment"), false;
  pos_ = dashes + 3;
  return true;
}

// kNames gives the required order, and seen indexes into it. The while loop skips optional
// pseudo-attributes that are left out, so "version standalone" is accepted. A repeated or
// reordered name runs seen up to 3 and is reported as unknown.
bool XmlScanner::declaration() {
  // At "<?xml" followed by a space, at the very start.
  const std::size_t start = pos_;
  pos_ += 5;
  static constexpr const char* kNames[] = {"version", "encoding", "standalone"};
  std::size_t seen = 0;
  for (;;) {
    const std::size_t before = pos_;
    skipSpace();
    // "?>" is tested before a name, so it may follow whitespace. The pos_ == before check requires
    // whitespace ahead of each pseudo-attribute.
    if (xml_.substr(pos_, 2) == "?>") break;
    const std::size_t nameStart = pos_;
    if (pos_ == before || !skipName()) return fail(pos_, "a malformed XML declaration"), false;
    const std::string_view name = xml_.substr(nameStart, pos_ - nameStart);
    skipSpace();
    if (pos_ >= xml_.size() || xml_[pos_] != '=')
      return fail(pos_, "a malformed XML declaration"), false;
    ++pos_;
    skipSpace();
    const char quote = pos_ < xml_.size() ? xml_[pos_] : '\0';
    const std::size_t close =
        quote == '"' || quote == '\'' ? xml_.find(quote, pos_ + 1) : std::string_view::npos;
    if (close == std::string_view::npos) return fail(pos_, "a malformed XML declaration"), false;
    const std::string value(xml_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    // The pseudo-attributes come in this order, version first.
    while (seen < 3 && name != kNames[seen]) {
      if (seen == 0)
        return fail(nameStart, "the XML declaration does not start with version"), false;
      ++seen;
    }
    if (seen == 3) return fail(nameStart, "an unknown attribute in the XML declaration"), false;
    // version must begin with "1.", encoding must be UTF-8 in any letter case, and standalone must
    // be yes or no.
    if ((seen == 0 && value.compare(0, 2, "1.") != 0) ||
        (seen == 1 && ::strcasecmp(value.c_str(), "UTF-8") != 0) ||
        (seen == 2 && value != "yes" && value != "no")) {
      return fail(nameStart, std::string(kNames[seen]) + " \"" + value + "\" is not accepted"),
             false;
    }
    ++seen;
  }
  // Rejects "<?xml ?>", which has no version.
  if (seen == 0) return fail(start, "the XML declaration does not start with version"), false;
  pos_ += 2;
  return true;
}

// Quoted literals are skipped whole, so brackets or ">" inside them never change inSubset. An
// unterminated quote breaks out of the loop to the failure below.
bool XmlScanner::doctype() {
  // At "<!DOCTYPE": a name, maybe an external identifier, maybe an internal
  // subset in brackets. Quoted literals may hold any of "[]<>".
  const std::size_t start = pos_;
  pos_ += 9;
  bool inSubset = false;
  while (pos_ < xml_.size()) {
    const char c = xml_[pos_];
    if (c == '"' || c == '\'') {
      const std::size_t close = xml_.find(c, pos_ + 1);
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
    } else if (inSubset && xml_.substr(pos_, 4) == "<!--") {
      if (!comment()) return false;
    } else if (inSubset && xml_.substr(pos_, 8) == "<!ENTITY") {
      // Entity declarations are how "billion laughs" and external-entity
      // reads start; a property list never needs one.
      return fail(pos_, "entity declarations are not accepted"), false;
    } else if (inSubset && c == '%') {
      return fail(pos_, "parameter-entity references are not accepted"), false;
    } else if (c == '[' && !inSubset) {
      inSubset = true;
      ++pos_;
    } else if (c == ']' && inSubset) {
      inSubset = false;
      ++pos_;
    } else if (c == '>' && !inSubset) {
      ++pos_;
      return true;
    } else {
      ++pos_;
    }
  }
  return fail(start, "a document type declaration without its end"), false;
}

// Loops over comments, the declaration and the doctype, and stops at the first start tag
// (returning kStart) or at the end of input (returning kDone).
XmlScanner::Token XmlScanner::prologueOrEpilogue() {
  for (;;) {
    skipSpace();
    tokenStart_ = pos_;
    if (pos_ >= xml_.size()) {
      if (!rootSeen_) return fail(pos_, "no root element");
      return Token::kDone;
    }
    if (xml_[pos_] != '<') return fail(pos_, "text outside the root element");
    const std::string_view rest = xml_.substr(pos_);
    if (rest.substr(0, 4) == "<!--") {
      if (!comment()) return Token::kError;
    } else if (rest.substr(0, 5) == "<?xml" && pos_ == 0 && rest.size() > 5 && isSpace(rest[5])) {
      if (!declaration()) return Token::kError;
    } else if (rest.substr(0, 2) == "<?") {
      return fail(pos_, "processing instructions are not accepted");
    } else if (rest.substr(0, 9) == "<!DOCTYPE" && !rootSeen_ && !doctypeSeen_) {
      doctypeSeen_ = true;
      if (!doctype()) return Token::kError;
    } else if (rootSeen_) {
      return fail(pos_, "markup after the root element");
    } else if (rest.size() > 1 && isNameStart(rest[1])) {
      return startTag();
    } else {
      return fail(pos_, "malformed markup");
    }
  }
}

XmlScanner::Token XmlScanner::content() {
  for (;;) {
    if (skipSpaceText_) {
      // Text that is not all whitespace is scanned from its start below,
      // as always.
      const char* const p = skipWhitespace(xml_.data() + pos_, xml_.data() + xml_.size());
      // pos_ moves only when the whitespace ends at "<".
      if (p < xml_.data() + xml_.size() && *p == '<')
        pos_ = static_cast<std::size_t>(p - xml_.data());
    }
    tokenStart_ = pos_;
    const char* const begin = xml_.data() + pos_;
    const char* const end = xml_.data() + xml_.size();
    // Mostly markup follows at once; only text needs the scan.
    if (begin == end || *begin != '<') {
      const TextRun run = scanText(begin, end, mayNeedDecoding_);
      // Reaching the end here is always an error, because content() runs only while an element is
      // open.
      if (run.stop == end) return fail(xml_.size(), "the document ends inside an element");
      const auto at = static_cast<std::size_t>(run.stop - xml_.data());
      const std::string_view raw(begin, at - pos_);
      pos_ = at;
      textIsSpace_ = run.allSpace;
      const bool plain = run.plain;
      // Plain text is a view straight into the document. Otherwise decoded_ is reused, and text_
      // points into it until the next token.
      if (plain) {
        text_ = raw;
      } else {
        decoded_.clear();
        if (!decodeInto(raw, decoded_)) {
          return fail(tokenStart_,
                      "a reference to an undeclared entity, a character XML does "
                      "not allow, a bare \"&\" or \"]]>\" in text");
        }
        text_ = decoded_;
      }
      return Token::kText;
    }
    const std::string_view rest = xml_.substr(pos_);
    // Start and end tags first: nearly every "<" begins one.
    const char second = rest.size() > 1 ? rest[1] : '\0';
    if (second == '/') return endTag();
    if (second != '!' && second != '?' && isNameStart(second)) return startTag();
    if (rest.substr(0, 4) == "<!--") {
      if (!comment()) return Token::kError;
      // A comment produces no token, so text split by a comment comes out as two kText tokens.
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      // The section ends at the first "]]>". References inside it are left as written; only line
      // ends are normalised.
      const std::size_t end = xml_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return fail(pos_, "a CDATA section without its end");
      const std::string_view raw = xml_.substr(pos_ + 9, end - pos_ - 9);
      pos_ = end + 3;
      textIsSpace_ = false;
      if (raw.find('\r') == std::string_view::npos) {
        text_ = raw;
      } else {
        decoded_.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] != '\r') {
            decoded_ += raw[i];
          } else if (i + 1 >= raw.size() || raw[i + 1] != '\n') {
            decoded_ += '\n';
          }
        }
        text_ = decoded_;
      }
      return Token::kText;
    }
    if (second == '?') return fail(pos_, "processing instructions are not accepted");
    return fail(pos_, "malformed markup");
  }
}

// Attributes are checked but not stored: names are kept only to find duplicates by a linear scan.
// pos_ is left at ">" or "/" for startTag().
bool XmlScanner::attributes() {
  attributeNames_.clear();
  for (;;) {
    const std::size_t before = pos_;
    skipSpace();
    if (pos_ >= xml_.size()) return fail(tokenStart_, "a start tag without its end"), false;
    if (xml_[pos_] == '>' || xml_[pos_] == '/') return true;
    const std::size_t nameStart = pos_;
    // The pos_ == before check requires whitespace between attributes, so a="1"b="2" fails.
    if (pos_ == before || !skipName()) return fail(pos_, "a malformed attribute"), false;
    const std::string_view name = xml_.substr(nameStart, pos_ - nameStart);
    for (std::string_view seen : attributeNames_) {
      if (seen == name) return fail(nameStart, "an attribute appears twice"), false;
    }
    attributeNames_.push_back(name);
    skipSpace();
    if (pos_ >= xml_.size() || xml_[pos_] != '=') return fail(pos_, "a malformed attribute"), false;
    ++pos_;
    skipSpace();
    const char quote = pos_ < xml_.size() ? xml_[pos_] : '\0';
    const std::size_t close =
        quote == '"' || quote == '\'' ? xml_.find(quote, pos_ + 1) : std::string_view::npos;
    if (close == std::string_view::npos) return fail(pos_, "a malformed attribute"), false;
    const std::string_view value = xml_.substr(pos_ + 1, close - pos_ - 1);
    if (value.find('<') != std::string_view::npos) {
      return fail(pos_, "\"<\" in an attribute value"), false;
    }
    // Decoding into a throwaway string only confirms that every reference in the value is well
    // formed.
    if (value.find('&') != std::string_view::npos) {
      std::string scratch;
      if (!decodeInto(value, scratch))
        return fail(pos_, "a malformed reference in an attribute"), false;
    }
    pos_ = close + 1;
  }
}

XmlScanner::Token XmlScanner::startTag() {
  tokenStart_ = pos_;
  // The caller saw a name start after "<".
  const char* const end = xml_.data() + xml_.size();
  const char* const name = xml_.data() + pos_ + 1;
  // Scanning starts one byte after the name start, which the caller has already checked.
  const char* p = name + 1;
  while (p < end && is(*p, kNameChar)) ++p;
  name_ = std::string_view(name, static_cast<std::size_t>(p - name));
  pos_ = static_cast<std::size_t>(p - xml_.data());
  if (p < end && *p == '>') {  // no attributes, not empty: most tags
    ++pos_;
    open_.push_back(name_);
    return Token::kStart;
  }
  // After the name only whitespace, ">", "/" or the end of input may follow.
  if (pos_ < xml_.size() && !isSpace(xml_[pos_]) && xml_[pos_] != '>' && xml_[pos_] != '/') {
    return fail(pos_, "a malformed start tag");
  }
  if (pos_ < xml_.size() && xml_[pos_] != '>' && !attributes()) return Token::kError;
  if (pos_ >= xml_.size()) return fail(tokenStart_, "a start tag without its end");
  // For "<x/>" the name is still pushed, and pendingEnd_ makes the next call to next() pop it and
  // return kEnd.
  if (xml_[pos_] == '/') {
    if (pos_ + 1 >= xml_.size() || xml_[pos_ + 1] != '>')
      return fail(pos_, "a malformed start tag");
    pos_ += 2;
    pendingEnd_ = true;
  } else {
    ++pos_;
  }
  open_.push_back(name_);
  return Token::kStart;
}

bool XmlScanner::takeLeafBody(std::size_t maxSize, std::string_view* body) {
  // With pendingEnd_ set the element is already closed, and with open_ empty there is no element
  // whose body could be read.
  if (failed_ || pendingEnd_ || open_.empty()) return false;
  const char* const begin = xml_.data() + pos_;
  const char* const end = xml_.data() + xml_.size();
  const TextRun run = scanText(begin, end, mayNeedDecoding_);
  const std::string_view open = open_.back();
  const std::size_t size = static_cast<std::size_t>(run.stop - begin);
  // The size test comes before the byte tests, so run.stop[1] and run.stop[open.size()+2] lie
  // inside the document. For "<integer>42</integer>" the run stops at "<" with size 2, the 10
  // bytes "</integer>" fit, and *body becomes "42".
  if (!run.plain || size > maxSize || static_cast<std::size_t>(end - run.stop) < open.size() + 3 ||
      run.stop[1] != '/' || !sameName(run.stop + 2, open, end) ||
      run.stop[open.size() + 2] != '>') {
    return false;
  }
  *body = std::string_view(begin, size);
  tokenStart_ = static_cast<std::size_t>(run.stop - xml_.data());
  pos_ = tokenStart_ + open.size() + 3;
  name_ = open;
  open_.pop_back();
  return true;
}

XmlScanner::Token XmlScanner::endTag() {
  tokenStart_ = pos_;
  pos_ += 2;
  // Compared with the open element's name directly: the end tag must repeat it.
  const std::string_view open = open_.back();
  // Checking the byte after the name keeps "</ab>" from matching an open "a". The error message
  // cuts both names to 40 bytes.
  if (xml_.substr(pos_, open.size()) != open ||
      (pos_ + open.size() < xml_.size() && is(xml_[pos_ + open.size()], kNameChar))) {
    const std::size_t nameStart = pos_;
    skipName();
    return fail(tokenStart_, "the end tag </" +
                                 std::string(xml_.substr(
                                     nameStart, std::min<std::size_t>(pos_ - nameStart, 40))) +
                                 "> does not match <" + std::string(open.substr(0, 40)) + ">");
  }
  pos_ += open.size();
  name_ = open;
  // Whitespace is allowed between the name and ">".
  skipSpace();
  if (pos_ >= xml_.size() || xml_[pos_] != '>') return fail(pos_, "a malformed end tag");
  ++pos_;
  open_.pop_back();
  if (open_.empty()) rootSeen_ = true;
  return Token::kEnd;
}

}  // namespace kolt::plist_internal
