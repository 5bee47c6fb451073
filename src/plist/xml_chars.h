// Checks that a document is well-formed UTF-8 made only of characters XML
// allows, in one pass before the markup is read: the markup parser relies on
// it (it neither validates UTF-8 nor stops at NUL bytes).
#ifndef KOLT_PLIST_XML_CHARS_H
#define KOLT_PLIST_XML_CHARS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kolt::plist_internal {

// The offset of the first byte that does not begin a valid XML character
// (bad or overlong UTF-8, a surrogate, U+FFFE, U+FFFF, beyond U+10FFFF, NUL
// or another C0 control other than tab, LF and CR), or nothing when all are.
// Then, when `holdsSpecial` is given, also whether the text holds "&", "]"
// or CR anywhere (the characters that make text need decoding).
std::optional<std::size_t> findInvalidXmlChar(std::string_view text, bool* holdsSpecial = nullptr);

// Whether `code` is a character XML allows (for character references).
bool isXmlChar(unsigned long code);

// Appends `code` (a valid character) as UTF-8.
void appendUtf8(std::string& out, unsigned long code);

// "line L, column C" of byte `offset`, counting lines from 1 + `lineOffset`
// and columns in characters from 1.
std::string positionOf(std::string_view text, std::size_t offset, std::size_t lineOffset);

}  // namespace kolt::plist_internal

#endif  // KOLT_PLIST_XML_CHARS_H
