// The well-formedness rules that the markup parser leaves to its caller:
// entity and character references, "]]>" in text, attribute values and
// names, comments, the XML declaration and the document type declaration.
// Each returns "" when the markup is sound, else the reason.
#ifndef KOLT_PLIST_XML_MARKUP_H
#define KOLT_PLIST_XML_MARKUP_H

#include <string>
#include <string_view>

namespace pugi {
class xml_node;
}

namespace kolt::plist_internal {

// Appends `raw` character data to `out`, replacing the five predefined
// entities and character references. Any other reference, a bare "&" and
// "]]>" are refused.
std::string appendDecodedText(std::string& out, std::string_view raw);

// Whether `raw` needs appendDecodedText (holds "&" or "]").
bool needsDecoding(std::string_view raw);

// An element's attributes: distinct names, values without "<" and with only
// sound references.
std::string checkAttributes(const pugi::xml_node& element);

// A comment holds no "--" and does not end in "-".
std::string checkComment(std::string_view text);

// The XML declaration: version 1.x, optionally encoding UTF-8 and
// standalone yes or no, in that order.
std::string checkDeclaration(const pugi::xml_node& declaration);

// The document type declaration (as the parser keeps it: everything after
// "<!DOCTYPE "): no entity declarations or parameter-entity references.
std::string checkDoctype(std::string_view text);

}  // namespace kolt::plist_internal

#endif  // KOLT_PLIST_XML_MARKUP_H
