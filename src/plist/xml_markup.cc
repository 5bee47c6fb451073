/*
 * Supplies the well-formedness checks the XML reader applies around pugixml. These cover decoding
 * entity and character references in text, and vetting attributes, comments, the XML declaration
 * and the document type declaration. Every check returns an empty string when the markup passes
 * and a short reason otherwise, and appendDecodedText also writes the decoded text.
 * appendReference does the work for each reference in appendDecodedText, which checkAttributes
 * reuses only to validate values into a scratch buffer.
 */
#include "plist/xml_markup.h"

#include <pugixml.hpp>
#include <strings.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "plist/xml_chars.h"

namespace kolt::plist_internal {
namespace {

// Reads the reference after "&" at `raw[*pos]`; appends what it stands for.
bool appendReference(std::string& out, std::string_view raw, std::size_t* pos) {
  const std::size_t semi = raw.find(';', *pos);
  // The search for ";" is bounded: a ";" more than 12 bytes past the "&", or none at all, means no
  // reference, which covers a bare "&".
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
  // Anything that is not predefined must be "&#digits;" or "&#xhex;"; only a lowercase x marks
  // hexadecimal, so "&#X41;" fails on the 'X'.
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
    // The range is checked after each digit, so a long run of digits cannot overflow code.
    if (code > 0x10FFFF) return false;
  }
  // "&#65;" appends "A", while "&#0;" and "&#xD800;" fail isXmlChar.
  if (!isXmlChar(code)) return false;
  appendUtf8(out, code);
  return true;
}

}  // namespace

bool needsDecoding(std::string_view raw) {
  for (char c : raw) {
    if (c == '&' || c == ']') return true;
  }
  return false;
}

std::string appendDecodedText(std::string& out, std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t mark = raw.find_first_of("&]", pos);
    if (mark == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, mark - pos));
    pos = mark;
    if (raw[pos] == ']') {
      // A lone "]" or "]]" is ordinary text; only "]]>" is refused.
      if (raw.substr(pos, 3) == "]]>") return "\"]]>\" in text";
      out += ']';
      ++pos;
    } else if (!appendReference(out, raw, &pos)) {
      return "reference to an undeclared entity or a character XML does not allow";
    }
  }
  // On failure, out keeps what was decoded before the bad mark.
  return "";
}

std::string checkAttributes(const pugi::xml_node& element) {
  std::string scratch;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
      // Every pair of attributes is compared, so n attributes cost n*(n-1)/2 name comparisons.
      if (std::strcmp(a.name(), b.name()) == 0) return "an attribute appears twice";
    }
    const std::string_view value = a.value();
    if (value.find('<') != std::string_view::npos) return "\"<\" in an attribute value";
    scratch.clear();
    if (value.find('&') != std::string_view::npos) {
      // References are decoded only to validate them; scratch is discarded.
      std::string why = appendDecodedText(scratch, value);
      if (!why.empty()) return why;
    }
  }
  return "";
}

std::string checkComment(std::string_view text) {
  // A trailing "-" would run into the closing "-->" and form "--->".
  if (text.find("--") != std::string_view::npos || (!text.empty() && text.back() == '-')) {
    return "\"--\" inside a comment";
  }
  return "";
}

std::string checkDeclaration(const pugi::xml_node& declaration) {
  pugi::xml_attribute a = declaration.first_attribute();
  // strncmp accepts any version that starts with "1.", such as "1.0" or "1.1".
  if (!a || std::strcmp(a.name(), "version") != 0 || std::strncmp(a.value(), "1.", 2) != 0) {
    return "the XML declaration does not start with version 1.x";
  }
  a = a.next_attribute();
  if (a && std::strcmp(a.name(), "encoding") == 0) {
    // The encoding name is compared without regard to case, so "utf-8" passes.
    if (::strcasecmp(a.value(), "UTF-8") != 0) {
      return "the encoding is not UTF-8";
    }
    a = a.next_attribute();
  }
  if (a && std::strcmp(a.name(), "standalone") == 0) {
    if (std::strcmp(a.value(), "yes") != 0 && std::strcmp(a.value(), "no") != 0) {
      return "standalone is neither yes nor no";
    }
    a = a.next_attribute();
  }
  // Attributes in the wrong order end up here too: a standalone before the encoding is left
  // unconsumed.
  if (a) return "an unknown attribute in the XML declaration";
  return "";
}

std::string checkDoctype(std::string_view text) {
  // Entity declarations are how "billion laughs" and external-entity reads
  // start; a property list never needs one.
  if (text.find("<!ENTITY") != std::string_view::npos) return "entity declarations are not accepted";
  // Any "%" anywhere in the declaration is refused.
  if (text.find('%') != std::string_view::npos) {
    return "parameter-entity references are not accepted";
  }
  return "";
}

}  // namespace kolt::plist_internal
