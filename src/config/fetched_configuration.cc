/*
 * Reads a SAN's configuration group record once and keeps its XML text as a view into bytes the
 * record owns, so the record travels with the view in the same object. fetch must succeed before
 * anything else; parse then reads the whole text, while peekGlobals asks findGlobalsInXml for the
 * byte range of the "globals" dictionary, wraps that slice in a plist element and parses only it.
 * The expat walk behind it stops as soon as that dictionary's end tag is seen. stamp is a
 * separate, lighter query that reads only the record's change stamp.
 */
#include "config/fetched_configuration.h"

#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <string>

#include "kolt/directory_records.h"

namespace kolt {
namespace {

// Walks an XML property list with expat until the value of the top
// dictionary's "globals" key has ended, and notes where it lies.
class GlobalsFinder {
 public:
  explicit GlobalsFinder(XML_Parser parser) : parser_(parser) {}

  // Set only once the globals dictionary has closed: first is the offset of its opening "<dict",
  // second is one past the last byte of its "</dict>".
  std::optional<std::pair<std::size_t, std::size_t>> range;

  // Without a declared encoding the text is taken as UTF-8; a declared different one stops the
  // walk, because the slice is parsed again under a bare plist wrapper that declares nothing.
  static void XMLCALL onDeclaration(void* self, const XML_Char*, const XML_Char* encoding, int) {
    auto* f = static_cast<GlobalsFinder*>(self);
    if (encoding != nullptr && ::strcasecmp(encoding, "UTF-8") != 0) f->stop();
  }
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<GlobalsFinder*>(self)->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) {
    static_cast<GlobalsFinder*>(self)->end();
  }
  static void XMLCALL onText(void* self, const XML_Char* s, int len) {
    auto* f = static_cast<GlobalsFinder*>(self);
    // Only the text of a key among the top dictionary's children is kept; expat may hand one key
    // over in several pieces, hence the append.
    if (f->depth_ == 3 && f->inKey_) f->key_.append(s, static_cast<std::size_t>(len));
  }

 private:
  void stop() { XML_StopParser(parser_, XML_FALSE); }

  // Depth 1 must be plist and depth 2 dict, or the walk stops; deeper elements only change the
  // depth. At depth 3 a key start clears the remembered name, and a value following the key
  // "globals" must be a dictionary.
  void start(std::string_view name) {
    ++depth_;
    if ((depth_ == 1 && name != "plist") || (depth_ == 2 && name != "dict")) return stop();
    if (depth_ != 3) return;
    if (name == "key") {
      inKey_ = true;
      key_.clear();
    } else if (key_ == "globals") {
      if (name != "dict") return stop();
      inGlobals_ = true;
      // In a start handler expat's current byte index is the offset of the start tag's "<", so the
      // range begins with the tag itself.
      start_ = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    }
  }

  void end() {
    if (depth_ == 3) {
      if (inKey_) {
        inKey_ = false;
      } else if (inGlobals_) {
        // Index plus count of the end-tag event reaches past its ">", so the slice holds the whole
        // element.
        const auto endIndex = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_) +
                                                       XML_GetCurrentByteCount(parser_));
        range.emplace(start_, endIndex);
        return stop();
      } else {
        // Clearing here means a later value with no key of its own is never taken for globals.
        key_.clear();  // a value of another key
      }
    } else if (depth_ == 2) {
      return stop();  // the top dictionary ended without globals
    }
    --depth_;
  }

  XML_Parser parser_;
  int depth_ = 0;
  bool inKey_ = false;
  bool inGlobals_ = false;
  std::string key_;
  std::size_t start_ = 0;
};

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> findGlobalsInXml(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                      XML_ParserFree);
  if (!parser) return std::nullopt;
  // The finder lives on this stack frame and the parser holds its address as user data; the parser
  // is freed at return, before the finder goes.
  GlobalsFinder finder(parser.get());
  XML_SetUserData(parser.get(), &finder);
  XML_SetXmlDeclHandler(parser.get(), GlobalsFinder::onDeclaration);
  XML_SetElementHandler(parser.get(), GlobalsFinder::onStart, GlobalsFinder::onEnd);
  XML_SetCharacterDataHandler(parser.get(), GlobalsFinder::onText);
  // Stopped at the end of globals (or at anything else), the parse reports
  // an abort; what counts is whether the range was found.
  XML_Parse(parser.get(), xml.data(), static_cast<int>(std::min<std::size_t>(xml.size(), INT_MAX)),
            XML_TRUE);
  return finder.range;
}

std::optional<FetchedConfiguration> FetchedConfiguration::fetch(DirectoryNode& node,
                                                                const std::string* sanName,
                                                                ErrorSlot* error) {
  // A null name gives the same 501 as a SAN without a record.
  if (sanName == nullptr) {
    setError(error, Error::vorn(kVornNoConfiguration));
    return std::nullopt;
  }
  ErrorSlot slot;
  // Exact name, only the XML attribute, at most one result.
  auto records = node.queryRecords(RecordType::kGroups, ldapSanConfNameForName(*sanName),
                                   Attribute::kXMLPlist, 1, &slot);
  if (!records) {
    if (slot) setError(error, std::move(*slot));
    return std::nullopt;
  }
  if (records->empty()) {
    setError(error, Error::vorn(kVornNoConfiguration));
    return std::nullopt;
  }
  FetchedConfiguration fetched;
  fetched.record_ = std::move(records->front());
  auto values = fetched.record_->valuesForAttribute(Attribute::kXMLPlist, &slot);
  if (!values) {
    if (slot) setError(error, std::move(*slot));
    return std::nullopt;
  }
  if (values->empty()) {
    setError(error, Error::posix(kPosixEINVAL, "The configuration record holds no configuration"));
    return std::nullopt;
  }
  // Moving the FetchedConfiguration out moves the unique_ptr, not the record it points to, so this
  // view stays valid in the returned copy.
  fetched.text_ = values->front();
  return fetched;
}

// No error slot is passed: every failure just gives nothing. The name check refuses a result whose
// record name is not exactly the asked one.
std::optional<std::string> FetchedConfiguration::stamp(DirectoryNode& node,
                                                       const std::string& sanName) {
  const std::string name = ldapSanConfNameForName(sanName);
  auto records = node.queryRecords(RecordType::kGroups, name, Attribute::kChangeStamp, 1, nullptr);
  if (!records || records->size() != 1 || records->front()->recordName() != name) {
    return std::nullopt;
  }
  auto values = records->front()->valuesForAttribute(Attribute::kChangeStamp, nullptr);
  if (!values || values->empty() || values->front().empty()) return std::nullopt;
  return std::string(values->front());
}

std::optional<Value> FetchedConfiguration::peekGlobals() const {
  const auto range = findGlobalsInXml(text_);
  if (!range) return std::nullopt;
  // The slice is "<dict>…</dict>"; wrapped this way it becomes a complete property list whose root
  // is the globals dictionary.
  std::string globals = "<plist version=\"1.0\">";
  globals.append(text_.substr(range->first, range->second - range->first));
  globals += "</plist>";
  std::optional<Value> value = parsePropertyList(globals);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value;
}

// Both failures are POSIX 22; the parser's own description is used when it gives one.
std::optional<Value> FetchedConfiguration::parse(ErrorSlot* error) const {
  ErrorSlot parseError;
  std::optional<Value> config = parsePropertyList(text_, &parseError);
  if (!config) {
    setError(error, Error::posix(kPosixEINVAL, parseError && parseError->description()
                                                   ? *parseError->description()
                                                   : "The configuration cannot be read"));
    return std::nullopt;
  }
  if (!config->isDictionary()) {
    setError(error, Error::posix(kPosixEINVAL, "The stored configuration is not a dictionary"));
    return std::nullopt;
  }
  return config;
}

}  // namespace kolt
