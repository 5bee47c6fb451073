// The XML property-list reader. pugixml builds the document's tree several
// times faster than a streaming parser calls back, and this file turns that
// tree into values. pugixml is lenient where a property list must not be, so
// the reader adds what it leaves out: one pass over the bytes for UTF-8 and
// the characters XML allows (pugixml checks neither and stops at NUL), the
// decoding of references (pugixml would keep an unknown entity as text), and
// the checks of attributes, comments, declarations and of what lies outside
// the root element (xml_markup.h).
#include <pugixml.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include "plist/base64.h"
#include "plist/calendar.h"
#include "plist/number_text.h"
#include "plist/readers.h"
#include "plist/xml_chars.h"
#include "plist/xml_markup.h"

namespace kolt::plist_internal {
namespace {

enum class Kind : std::uint8_t {
  kUnknown,
  kPlist,
  kDict,
  kArray,
  kKey,
  kString,
  kInteger,
  kReal,
  kTrue,
  kFalse,
  kDate,
  kData,
};

const char* tagName(Kind k) {
  switch (k) {
    case Kind::kPlist:
      return "<plist>";
    case Kind::kDict:
      return "<dict>";
    case Kind::kArray:
      return "<array>";
    case Kind::kKey:
      return "<key>";
    case Kind::kString:
      return "<string>";
    case Kind::kInteger:
      return "<integer>";
    case Kind::kReal:
      return "<real>";
    case Kind::kTrue:
      return "<true>";
    case Kind::kFalse:
      return "<false>";
    case Kind::kDate:
      return "<date>";
    case Kind::kData:
      return "<data>";
    case Kind::kUnknown:
      break;
  }
  return "<?>";
}

// The element's kind; called for every element, so it looks at the first
// letter before comparing whole names.
Kind classify(const char* name) {
  auto is = [name](const char* tag, Kind k) { return std::strcmp(name, tag) == 0 ? k : Kind::kUnknown; };
  switch (name[0]) {
    case 'k':
      return is("key", Kind::kKey);
    case 's':
      return is("string", Kind::kString);
    case 'i':
      return is("integer", Kind::kInteger);
    case 'd':
      if (Kind k = is("dict", Kind::kDict); k != Kind::kUnknown) return k;
      if (Kind k = is("date", Kind::kDate); k != Kind::kUnknown) return k;
      return is("data", Kind::kData);
    case 'a':
      return is("array", Kind::kArray);
    case 't':
      return is("true", Kind::kTrue);
    case 'f':
      return is("false", Kind::kFalse);
    case 'r':
      return is("real", Kind::kReal);
    case 'p':
      return is("plist", Kind::kPlist);
    default:
      return Kind::kUnknown;
  }
}

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool allSpace(const char* s) {
  for (; *s != '\0'; ++s) {
    if (!isXmlSpace(*s)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Element names come from the document; keep them short in messages.
std::string shortName(const char* name) {
  std::string s(name);
  if (s.size() > 40) s = s.substr(0, 40) + "...";
  return "<" + s + ">";
}

// Both modes keep comments, CDATA, processing instructions and declarations
// as nodes so that they can be checked, keep text outside the root
// (parse_fragment) so that it can be refused, and leave references undecoded.
constexpr unsigned kCommonOptions = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                                    pugi::parse_declaration | pugi::parse_doctype |
                                    pugi::parse_eol | pugi::parse_fragment |
                                    pugi::parse_embed_pcdata;
// The fast mode drops whitespace-only text beside other nodes; that loses
// nothing unless a leaf holds more than its text (a comment or CDATA), and
// then the document is read again keeping all text.
constexpr unsigned kFastOptions = kCommonOptions | pugi::parse_ws_pcdata_single;
constexpr unsigned kAllTextOptions = kCommonOptions | pugi::parse_ws_pcdata;

class XmlReader {
 public:
  XmlReader(std::string_view xml, const ParseBudget& budget, std::size_t lineOffset)
      : xml_(xml), budget_(budget), lineOffset_(lineOffset) {}

  std::optional<Value> read(std::string* reason);

 private:
  std::optional<Value> readTree(const pugi::xml_document& doc);
  std::optional<Value> plistValue(const pugi::xml_node& plist);
  std::optional<Value> value(const pugi::xml_node& node, Kind kind, std::size_t depth);
  std::optional<Value> array(const pugi::xml_node& node, std::size_t depth);
  std::optional<Value> dictionary(const pugi::xml_node& node, std::size_t depth);
  std::optional<Value> leaf(const pugi::xml_node& node, Kind kind);
  bool leafText(const pugi::xml_node& node, Kind kind, std::string_view* text);
  bool otherChild(const pugi::xml_node& child, const pugi::xml_node& parent, Kind kind);
  bool checkAttributesOf(const pugi::xml_node& element);
  bool takeObject(const pugi::xml_node& at, std::size_t bytes);
  bool depthExceededBefore(const pugi::xml_document& doc, std::size_t errorOffset);
  std::string depthMessage() const;
  void fail(const pugi::xml_node& at, const std::string& why);
  std::size_t offsetOf(const pugi::xml_node& node) const;

  std::string_view xml_;
  ParseBudget budget_;
  std::size_t lineOffset_;
  bool allText_ = false;     // the tree keeps whitespace-only text
  bool needAllText_ = false;  // a leaf holds more than text: read again keeping it all
  bool failed_ = false;
  std::string failure_;
  std::string scratch_;
  std::uint64_t objects_ = 0;
  std::uint64_t bytes_ = 0;
};

std::size_t XmlReader::offsetOf(const pugi::xml_node& node) const {
  const std::ptrdiff_t at = node.offset_debug();
  if (at < 0) return xml_.size();
  // An element's offset is that of its name; report its "<".
  const auto offset = static_cast<std::size_t>(at);
  return node.type() == pugi::node_element && offset > 0 ? offset - 1 : offset;
}

void XmlReader::fail(const pugi::xml_node& at, const std::string& why) {
  if (failed_) return;
  failed_ = true;
  failure_ = positionOf(xml_, offsetOf(at), lineOffset_) + ": " + why;
}

std::string XmlReader::depthMessage() const {
  return "containers nested deeper than " + std::to_string(budget_.maxDepth) + " levels";
}

bool XmlReader::takeObject(const pugi::xml_node& at, std::size_t bytes) {
  if (++objects_ > budget_.maxObjects) {
    fail(at, "more than " + std::to_string(budget_.maxObjects) + " objects");
    return false;
  }
  bytes_ += bytes;
  if (bytes_ > budget_.maxBytes) {
    fail(at, "more than " + std::to_string(budget_.maxBytes) + " bytes of strings and data");
    return false;
  }
  return true;
}

// A child of an element that is neither a value element nor whitespace:
// comments pass when sound, anything else fails.
bool XmlReader::otherChild(const pugi::xml_node& child, const pugi::xml_node& parent, Kind kind) {
  switch (child.type()) {
    case pugi::node_comment: {
      const std::string why = checkComment(child.value());
      if (why.empty()) return true;
      fail(child, why);
      return false;
    }
    case pugi::node_pcdata:
      if (allSpace(child.value())) return true;
      [[fallthrough]];
    case pugi::node_cdata:
      fail(child, std::string("text directly inside ") + tagName(kind));
      return false;
    case pugi::node_pi:
      fail(child, "processing instructions are not accepted");
      return false;
    default:
      fail(parent, std::string("unexpected markup inside ") + tagName(kind));
      return false;
  }
}

bool XmlReader::checkAttributesOf(const pugi::xml_node& element) {
  if (!element.first_attribute()) return true;
  const std::string why = checkAttributes(element);
  if (why.empty()) return true;
  fail(element, why);
  return false;
}

bool XmlReader::leafText(const pugi::xml_node& node, Kind kind, std::string_view* text) {
  const char* embedded = node.value();
  const pugi::xml_node first = node.first_child();
  if (!first) {
    *text = std::string_view(embedded);
  } else {
    for (pugi::xml_node c = first; c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) {
        fail(c, "element " + shortName(c.name()) + " inside " + tagName(kind));
        return false;
      }
    }
    if (!allText_) {
      needAllText_ = true;
      fail(node, "read again keeping all text");
      return false;
    }
    scratch_.clear();
    std::string why = appendDecodedText(scratch_, embedded);
    for (pugi::xml_node c = first; c && why.empty(); c = c.next_sibling()) {
      if (c.type() == pugi::node_pcdata) {
        why = appendDecodedText(scratch_, c.value());
      } else if (c.type() == pugi::node_cdata) {
        scratch_.append(c.value());
      } else if (c.type() == pugi::node_comment) {
        why = checkComment(c.value());
      } else {
        why = "processing instructions are not accepted";
      }
    }
    if (!why.empty()) {
      fail(node, why);
      return false;
    }
    *text = scratch_;
    // Already decoded: skip the decoding below.
    if (text->size() > budget_.maxBytes) {
      fail(node, "more than " + std::to_string(budget_.maxBytes) + " bytes of strings and data");
      return false;
    }
    return true;
  }
  if (text->size() > budget_.maxBytes) {
    fail(node, "more than " + std::to_string(budget_.maxBytes) + " bytes of strings and data");
    return false;
  }
  if (needsDecoding(*text)) {
    scratch_.clear();
    const std::string why = appendDecodedText(scratch_, *text);
    if (!why.empty()) {
      fail(node, why);
      return false;
    }
    *text = scratch_;
  }
  return true;
}

std::optional<Value> XmlReader::leaf(const pugi::xml_node& node, Kind kind) {
  std::string_view text;
  if (!leafText(node, kind, &text)) return std::nullopt;
  switch (kind) {
    case Kind::kString:
      if (!takeObject(node, text.size())) return std::nullopt;
      return Value(std::string(text));
    case Kind::kInteger:
      if (auto i = number_text::parseInteger(trimmed(text))) {
        if (!takeObject(node, 0)) return std::nullopt;
        return Value(*i);
      }
      fail(node, "<integer> does not hold an integer in range");
      return std::nullopt;
    case Kind::kReal:
      if (auto d = number_text::parseReal(trimmed(text))) {
        if (!takeObject(node, 0)) return std::nullopt;
        return Value::real(*d);
      }
      fail(node, "<real> does not hold a number");
      return std::nullopt;
    case Kind::kTrue:
    case Kind::kFalse:
      if (!trimmed(text).empty()) {
        fail(node, std::string(tagName(kind)) + " is not empty");
        return std::nullopt;
      }
      if (!takeObject(node, 0)) return std::nullopt;
      return Value::boolean(kind == Kind::kTrue);
    case Kind::kDate:
      if (auto d = calendar::parseIso8601(trimmed(text))) {
        if (!takeObject(node, 0)) return std::nullopt;
        return Value::date(*d);
      }
      fail(node, "<date> does not hold a date of the form YYYY-MM-DDTHH:MM:SSZ");
      return std::nullopt;
    case Kind::kData:
      if (auto bytes = base64::decode(text)) {
        if (!takeObject(node, bytes->size())) return std::nullopt;
        if (bytes->capacity() > bytes->size() + 32) bytes->shrink_to_fit();
        return Value::data(std::move(*bytes));
      }
      fail(node, "<data> does not hold base64 text");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Value> XmlReader::array(const pugi::xml_node& node, std::size_t depth) {
  std::size_t count = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    count += c.type() == pugi::node_element;
  }
  Array a;
  a.reserve(count);
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) {
      if (!otherChild(c, node, Kind::kArray)) return std::nullopt;
      continue;
    }
    const Kind kind = classify(c.name());
    if (kind == Kind::kKey) {
      fail(c, "<key> outside a dictionary");
      return std::nullopt;
    }
    std::optional<Value> v = value(c, kind, depth);
    if (!v) return std::nullopt;
    a.push_back(std::move(*v));
  }
  if (!takeObject(node, 0)) return std::nullopt;
  return Value(std::move(a));
}

std::optional<Value> XmlReader::dictionary(const pugi::xml_node& node, std::size_t depth) {
  std::size_t count = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    count += c.type() == pugi::node_element;
  }
  std::vector<Dictionary::Entry> entries;
  entries.reserve(count / 2);
  pugi::xml_node pendingKey;  // a key read, its value not yet
  std::string key;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) {
      if (!otherChild(c, node, Kind::kDict)) return std::nullopt;
      continue;
    }
    const Kind kind = classify(c.name());
    if (!pendingKey) {
      if (kind != Kind::kKey) {
        fail(c, kind == Kind::kUnknown ? "unknown element " + shortName(c.name())
                                       : std::string(tagName(kind)) +
                                             " in a dictionary without a <key>");
        return std::nullopt;
      }
      std::string_view text;
      if (!checkAttributesOf(c) || !leafText(c, Kind::kKey, &text)) return std::nullopt;
      if (!takeObject(c, text.size())) return std::nullopt;
      key.assign(text);
      pendingKey = c;
      continue;
    }
    if (kind == Kind::kKey) {
      fail(c, "<key> without a value");
      return std::nullopt;
    }
    std::optional<Value> v = value(c, kind, depth);
    if (!v) return std::nullopt;
    entries.emplace_back(std::move(key), std::move(*v));
    key.clear();
    pendingKey = pugi::xml_node();
  }
  if (pendingKey) {
    fail(pendingKey, "<key> without a value");
    return std::nullopt;
  }
  if (!takeObject(node, 0)) return std::nullopt;
  return Value(Dictionary::fromEntries(std::move(entries)));
}

std::optional<Value> XmlReader::value(const pugi::xml_node& node, Kind kind, std::size_t depth) {
  if (!checkAttributesOf(node)) return std::nullopt;
  switch (kind) {
    case Kind::kUnknown:
      fail(node, "unknown element " + shortName(node.name()));
      return std::nullopt;
    case Kind::kPlist:
      fail(node, "<plist> inside another element");
      return std::nullopt;
    case Kind::kDict:
    case Kind::kArray:
      if (depth + 1 > budget_.maxDepth) {
        fail(node, depthMessage());
        return std::nullopt;
      }
      if (!allSpace(node.value())) {
        fail(node, std::string("text directly inside ") + tagName(kind));
        return std::nullopt;
      }
      return kind == Kind::kDict ? dictionary(node, depth + 1) : array(node, depth + 1);
    default:
      return leaf(node, kind);
  }
}

std::optional<Value> XmlReader::plistValue(const pugi::xml_node& plist) {
  if (!checkAttributesOf(plist)) return std::nullopt;
  if (!allSpace(plist.value())) {
    fail(plist, "text directly inside <plist>");
    return std::nullopt;
  }
  std::optional<Value> result;
  for (pugi::xml_node c = plist.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) {
      if (!otherChild(c, plist, Kind::kPlist)) return std::nullopt;
      continue;
    }
    const Kind kind = classify(c.name());
    if (kind == Kind::kKey) {
      fail(c, "<key> outside a dictionary");
      return std::nullopt;
    }
    if (result) {
      fail(c, "more than one value in <plist>");
      return std::nullopt;
    }
    result = value(c, kind, 0);
    if (!result) return std::nullopt;
  }
  if (!result) fail(plist, "<plist> holds no value");
  return result;
}

// The prologue may hold the XML declaration (first), one document type
// declaration, comments and whitespace; then the root element, after it
// only comments and whitespace.
std::optional<Value> XmlReader::readTree(const pugi::xml_document& doc) {
  pugi::xml_node root;
  bool doctypeSeen = false;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    std::string why;
    switch (c.type()) {
      case pugi::node_declaration:
        why = c != doc.first_child() || offsetOf(c) != 2 ? "an XML declaration not at the start"
                                                          : checkDeclaration(c);
        break;
      case pugi::node_doctype:
        why = root || doctypeSeen ? "a document type declaration out of place"
                                  : checkDoctype(c.value());
        doctypeSeen = true;
        break;
      case pugi::node_comment:
        why = checkComment(c.value());
        break;
      case pugi::node_pi:
        why = "processing instructions are not accepted";
        break;
      case pugi::node_pcdata:
        if (!allSpace(c.value())) why = "text outside the root element";
        break;
      case pugi::node_element:
        if (root) {
          why = "markup after the root element";
        } else if (classify(c.name()) != Kind::kPlist) {
          why = "the root element is not <plist>";
        }
        root = c;
        break;
      default:
        why = "text outside the root element";
        break;
    }
    if (!why.empty()) {
      fail(c, why);
      return std::nullopt;
    }
  }
  if (!root) {
    fail(doc, "no <plist> element");
    return std::nullopt;
  }
  return plistValue(root);
}

// On a markup error the parser keeps the tree it built up to the error.
// Containers nested past the limit before that point are reported first: a
// hostile document of endless open containers then fails on its depth.
bool XmlReader::depthExceededBefore(const pugi::xml_document& doc, std::size_t errorOffset) {
  auto isContainer = [](const pugi::xml_node& n) {
    if (n.type() != pugi::node_element) return false;
    const Kind k = classify(n.name());
    return k == Kind::kDict || k == Kind::kArray;
  };
  std::size_t depth = 0;  // containers around `n`
  pugi::xml_node n = doc.first_child();
  while (n) {
    const bool container = isContainer(n);
    if (container && depth + 1 > budget_.maxDepth) {
      if (offsetOf(n) >= errorOffset) return false;
      fail(n, depthMessage());
      return true;
    }
    if (n.first_child()) {
      depth += container;
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (isContainer(n)) --depth;
    }
    if (n) n = n.next_sibling();
  }
  return false;
}

std::optional<Value> XmlReader::read(std::string* reason) {
  const std::string prefix = "XML property list: ";
  if (const auto bad = findInvalidXmlChar(xml_)) {
    *reason = prefix + positionOf(xml_, *bad, lineOffset_) +
              ": not UTF-8, or a character XML does not allow";
    return std::nullopt;
  }
  for (const unsigned options : {kFastOptions, kAllTextOptions}) {
    allText_ = options == kAllTextOptions;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(xml_.data(), xml_.size(), options, pugi::encoding_utf8);
    if (!parsed) {
      const auto at = static_cast<std::size_t>(parsed.offset);
      if (depthExceededBefore(doc, at)) {
        *reason = prefix + failure_;
      } else {
        *reason = prefix + positionOf(xml_, at, lineOffset_) + ": " + parsed.description();
      }
      return std::nullopt;
    }
    std::optional<Value> v = readTree(doc);
    if (v) return v;
    if (!needAllText_ || allText_) break;
    // Read again from a clean state.
    failed_ = false;
    failure_.clear();
    objects_ = 0;
    bytes_ = 0;
  }
  *reason = prefix + failure_;
  return std::nullopt;
}

}  // namespace

std::optional<Value> readXml(std::string_view xml, const ParseBudget& budget, std::string* reason,
                             std::size_t lineOffset) {
  XmlReader reader(xml, budget, lineOffset);
  return reader.read(reason);
}

}  // namespace kolt::plist_internal
