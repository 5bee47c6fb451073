// The XML property-list reader: the scanner's tokens build the tree
// directly on a value stack, so no DOM copy of the document exists. Each
// container is moved into an exactly-sized vector when its end tag arrives.
#include <cstring>
#include <utility>
#include <vector>

#include "plist/base64.h"
#include "plist/calendar.h"
#include "plist/number_text.h"
#include "plist/readers.h"
#include "plist/xml_chars.h"
#include "plist/xml_scanner.h"

namespace kolt::plist_internal {
namespace {

// The eleven elements a property list may hold: plist is the root, dict and array are containers,
// and the rest are leaves that hold text.
enum class Kind : std::uint8_t {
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

// The element as it appears in messages; the return after the switch covers only values outside
// the enumerators.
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
  }
  return "<?>";
}

// The element's kind; called for every element, so it looks at the first
// letter before comparing whole names.
bool classify(std::string_view name, Kind* kind) {
  // An empty name fails; otherwise the first letter picks the candidates, with "dict", "date" and
  // "data" sharing 'd'.
  if (name.empty()) return false;
  auto is = [name](std::string_view tag, Kind k, Kind* out) {
    if (name != tag) return false;
    *out = k;
    return true;
  };
  switch (name[0]) {
    case 'k':
      return is("key", Kind::kKey, kind);
    case 's':
      return is("string", Kind::kString, kind);
    case 'i':
      return is("integer", Kind::kInteger, kind);
    case 'd':
      return is("dict", Kind::kDict, kind) || is("date", Kind::kDate, kind) ||
             is("data", Kind::kData, kind);
    case 'a':
      return is("array", Kind::kArray, kind);
    case 't':
      return is("true", Kind::kTrue, kind);
    case 'f':
      return is("false", Kind::kFalse, kind);
    case 'r':
      return is("real", Kind::kReal, kind);
    case 'p':
      return is("plist", Kind::kPlist, kind);
    default:
      return false;
  }
}

bool isContainer(Kind k) {
  return k == Kind::kDict || k == Kind::kArray;
}
// Leaves are the kinds whose content is text: key, string, integer, real, true, false, date and
// data.
bool isLeaf(Kind k) {
  return !isContainer(k) && k != Kind::kPlist;
}

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Only the four XML space characters are trimmed; the reader uses this for integer, real, boolean
// and date text, not for strings, keys or data.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Element names come from the document; keep them short in messages.
std::string shortName(std::string_view name) {
  std::string s(name);
  // Names over 40 bytes are cut to 40 bytes plus "...", so a 100-byte name shows as 43 characters
  // inside the brackets.
  if (s.size() > 40) s = s.substr(0, 40) + "...";
  return "<" + s + ">";
}

// Keeps a stack of open elements in frames_ and builds values bottom-up. Finished children wait in
// values_, and dictionary keys in keys_, until the parent's end tag moves them into the parent.
// The first failure is recorded, and read stops after the token that caused it.
class XmlReader {
 public:
  // `xml` has passed findInvalidXmlChar, which found `holdsSpecial`.
  XmlReader(std::string_view xml, bool holdsSpecial, const ParseBudget& budget,
            std::size_t lineOffset)
      : xml_(xml), scanner_(xml, holdsSpecial), budget_(budget), lineOffset_(lineOffset) {}

  std::optional<Value> read(std::string* reason);

 private:
  // One open element. valueStart and keyStart mark where this element's children begin in values_
  // and keys_, so end() takes exactly the tail above them.
  struct Frame {
    Kind kind = Kind::kPlist;
    bool expectValue = false;  // a dictionary has read a key and awaits its value
    std::size_t valueStart = 0;
    std::size_t keyStart = 0;
  };

  void pushFrame(Kind kind);
  void start(std::string_view name);
  void end();
  void text(std::string_view s, bool isSpace);
  void fail(const std::string& why);
  bool takeObject(std::size_t bytes);
  [[gnu::noinline, gnu::cold]] void overBudget();
  template <typename... Args>
  bool deliver(Args&&... args);
  bool leafValue(Kind kind);
  void finishLeaf(Kind kind);

  std::string_view xml_;
  XmlScanner scanner_;
  ParseBudget budget_;
  std::size_t lineOffset_;
  std::string failure_;
  // failure_ holds the first reason with its position; later calls to fail are ignored.
  bool failed_ = false;
  std::vector<Frame> frames_;
  // Counts open dict and array elements only, against maxDepth.
  std::size_t containerDepth_ = 0;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string_view leafText_;  // the open leaf's text so far
  std::string text_;           // its copy, when it is not one piece of the document
  bool textCopied_ = false;
  // Running totals for the budget: each value, key and container counts as one object, and
  // strings, keys and data also add their byte counts.
  std::uint64_t objects_ = 0;
  std::uint64_t bytes_ = 0;
};

void XmlReader::fail(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  // The position is the scanner's current offset, turned into a line and column with lineOffset
  // added for the lines the caller skipped.
  failure_ = positionOf(xml_, scanner_.offset(), lineOffset_) + ": " + why;
}

// The failures are kept out of line: takeObject runs once per value.
bool XmlReader::takeObject(std::size_t bytes) {
  bytes_ += bytes;
  // The totals include this value, so with maxObjects at 3 the fourth value fails; the byte total
  // accumulates over the whole document.
  if (++objects_ <= budget_.maxObjects && bytes_ <= budget_.maxBytes) [[likely]]
    return true;
  overBudget();
  return false;
}

void XmlReader::overBudget() {
  // Objects are checked first, so when one call crosses both limits the object message wins.
  if (objects_ > budget_.maxObjects) {
    fail("more than " + std::to_string(budget_.maxObjects) + " objects");
  } else {
    fail("more than " + std::to_string(budget_.maxBytes) + " bytes of strings and data");
  }
}

// Filled in place: a whole-frame copy from a temporary stalls on the
// store-to-load path once per element.
void XmlReader::pushFrame(Kind kind) {
  Frame& f = frames_.emplace_back();
  f.kind = kind;
  f.valueStart = values_.size();
  f.keyStart = keys_.size();
}

void XmlReader::start(std::string_view name) {
  Kind kind;
  if (!classify(name, &kind)) return fail("unknown element " + shortName(name));
  // The first element opens the root frame and must be <plist>.
  if (frames_.empty()) {
    if (kind != Kind::kPlist) return fail("the root element is not <plist>");
    pushFrame(kind);
    return;
  }
  Frame& parent = frames_.back();
  // Leaves hold only text, so any element inside one fails.
  if (isLeaf(parent.kind)) {
    return fail("element " + shortName(name) + " inside " + tagName(parent.kind));
  }
  if (kind == Kind::kPlist) return fail("<plist> inside another element");
  if (parent.kind == Kind::kDict) {
    // A dictionary alternates between keys and values: with expectValue false it needs a <key>,
    // with it true it needs a value element.
    if (!parent.expectValue && kind != Kind::kKey) {
      return fail(std::string(tagName(kind)) + " in a dictionary without a <key>");
    }
    if (parent.expectValue && kind == Kind::kKey) return fail("<key> without a value");
  } else {
    if (kind == Kind::kKey) return fail("<key> outside a dictionary");
    // <plist> takes one value; once that value is in values_, another element fails here.
    if (parent.kind == Kind::kPlist && values_.size() > parent.valueStart) {
      return fail("more than one value in <plist>");
    }
  }
  if (isContainer(kind)) {
    // The depth rises before the check; after a failure read stops, so the count is not rewound.
    if (++containerDepth_ > budget_.maxDepth) {
      return fail("containers nested deeper than " + std::to_string(budget_.maxDepth) + " levels");
    }
  } else {
    // Each leaf starts with empty text; the previous leaf's copy is dropped.
    text_.clear();
    leafText_ = std::string_view();
    textCopied_ = false;
    // When the scanner hands over the whole body at once, the leaf is finished here and no frame
    // is pushed; otherwise the pushed frame gathers its text through text() until its end tag.
    if (scanner_.takeLeafBody(budget_.maxBytes, &leafText_)) return finishLeaf(kind);
  }
  pushFrame(kind);
}

// A leaf whose text is complete: its value (or key) goes to the enclosing
// frame.
void XmlReader::finishLeaf(Kind kind) {
  // This runs with the leaf's own frame already popped or never pushed, so frames_.back() is the
  // enclosing container or <plist>.
  if (kind != Kind::kKey) {
    leafValue(kind);
    return;
  }
  // A key counts as one object plus its bytes; it waits in keys_, and the dictionary now expects
  // its value.
  if (!takeObject(leafText_.size())) return;
  keys_.emplace_back(leafText_);
  frames_.back().expectValue = true;
}

bool XmlReader::leafValue(Kind kind) {
  switch (kind) {
    case Kind::kString:
      if (!takeObject(leafText_.size())) return false;
      return deliver(std::string(leafText_));
    case Kind::kInteger:
      // XML space around a number is allowed, as in "<integer> 42 </integer>".
      if (auto i = number_text::parseInteger(trimmed(leafText_))) {
        if (!takeObject(0)) return false;
        return deliver(*i);
      }
      fail("<integer> does not hold an integer in range");
      return false;
    case Kind::kReal:
      if (auto d = number_text::parseReal(trimmed(leafText_))) {
        if (!takeObject(0)) return false;
        return deliver(Value::real(*d));
      }
      fail("<real> does not hold a number");
      return false;
    case Kind::kTrue:
    case Kind::kFalse:
      if (!trimmed(leafText_).empty()) {
        fail(std::string(tagName(kind)) + " is not empty");
        return false;
      }
      if (!takeObject(0)) return false;
      return deliver(Value::boolean(kind == Kind::kTrue));
    case Kind::kDate:
      if (auto d = calendar::parseIso8601(trimmed(leafText_))) {
        if (!takeObject(0)) return false;
        return deliver(Value::date(*d));
      }
      fail("<date> does not hold a date of the form YYYY-MM-DDTHH:MM:SSZ");
      return false;
    case Kind::kData:
      // The base64 text goes to the decoder untrimmed; only the decoded byte count counts against
      // the byte budget.
      if (auto bytes = base64::decode(leafText_)) {
        if (!takeObject(bytes->size())) return false;
        // Slack of more than 32 bytes is released so that a large decoded buffer does not keep
        // unused capacity in the tree.
        if (bytes->capacity() > bytes->size() + 32) bytes->shrink_to_fit();
        return deliver(Value::data(std::move(*bytes)));
      }
      fail("<data> does not hold base64 text");
      return false;
    default:
      return false;
  }
}

// Hands a finished value to the enclosing frame.
template <typename... Args>
bool XmlReader::deliver(Args&&... args) {
  // The value lands on top of values_, inside the range of the innermost open frame.
  values_.emplace_back(std::forward<Args>(args)...);
  Frame& parent = frames_.back();
  // After a value, a dictionary expects a key again; arrays and <plist> have no such state.
  if (parent.kind == Kind::kDict) parent.expectValue = false;
  return true;
}

void XmlReader::end() {
  // The frame is copied, not referenced, because pop_back comes next and finishLeaf and deliver
  // must see the parent as back().
  const Frame frame = frames_.back();
  frames_.pop_back();
  switch (frame.kind) {
    case Kind::kPlist:
      // The single value stays in values_ for read to return at kDone.
      if (values_.size() == frame.valueStart) fail("<plist> holds no value");
      return;
    case Kind::kArray: {
      --containerDepth_;
      const auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.valueStart);
      // Moves the frame's children into an Array sized from the range, then drops the moved-from
      // tail.
      Array a(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
      values_.erase(first, values_.end());
      // The container itself counts as one object, after its children.
      if (!takeObject(0)) return;
      deliver(std::move(a));
      return;
    }
    case Kind::kDict: {
      --containerDepth_;
      // The dictionary was closed after a key but before its value.
      if (frame.expectValue) return fail("<key> without a value");
      std::vector<Dictionary::Entry> entries;
      entries.reserve(values_.size() - frame.valueStart);
      // Because keys and values alternate, their counts are equal here, and keys_[keyStart + i]
      // pairs with values_[valueStart + i].
      for (std::size_t i = 0; frame.valueStart + i < values_.size(); ++i) {
        entries.emplace_back(std::move(keys_[frame.keyStart + i]),
                             std::move(values_[frame.valueStart + i]));
      }
      values_.resize(frame.valueStart);
      keys_.resize(frame.keyStart);
      if (!takeObject(0)) return;
      // fromEntries sorts by key and keeps the last of any duplicate keys.
      deliver(Dictionary::fromEntries(std::move(entries)));
      return;
    }
    default:
      // A leaf whose body came as separate text tokens is finished at its end tag.
      finishLeaf(frame.kind);
      return;
  }
}

// A leaf's text usually comes in one piece that lies in the document and
// is used where it lies; pieces split by comments or CDATA, and decoded
// text (which the scanner keeps only until its next token), are copied.
void XmlReader::text(std::string_view s, bool isSpace) {
  const Kind kind = frames_.back().kind;
  // Between elements only whitespace text is accepted and dropped, so "<array>x</array>" fails.
  if (!isLeaf(kind)) {
    if (!isSpace) fail(std::string("text directly inside ") + tagName(kind));
    return;
  }
  // The limit is checked on the leaf's running length before anything is copied.
  if (leafText_.size() + s.size() > budget_.maxBytes) {
    return fail("more than " + std::to_string(budget_.maxBytes) + " bytes of strings and data");
  }
  // Decoded text does not lie inside xml_, so this pointer test tells pieces of the document from
  // pieces the scanner keeps only briefly.
  const bool inDocument =
      s.data() >= xml_.data() && s.data() + s.size() <= xml_.data() + xml_.size();
  // The first piece from the document is used as a view, with no copy.
  if (leafText_.empty() && inDocument) {
    leafText_ = s;
    return;
  }
  // On a second piece, or on a first one from outside the document, the text so far moves into
  // text_, and leafText_ is reset to text_ after each append in case append reallocates.
  // "a<!--c-->b" keeps "a" as a view, then copies it and appends "b" to give "ab".
  if (!textCopied_) {
    text_.assign(leafText_);
    textCopied_ = true;
  }
  text_.append(s);
  leafText_ = text_;
}

// Starts every reason this reader returns.
constexpr std::string_view kPrefix = "XML property list: ";

std::optional<Value> XmlReader::read(std::string* reason) {
  const std::string prefix(kPrefix);
  for (;;) {
    // Whitespace-only text may be skipped inside containers and <plist>, where text() would drop
    // it anyway; inside leaves it is content.
    scanner_.skipSpaceText(!frames_.empty() && !isLeaf(frames_.back().kind));
    switch (scanner_.next()) {
      case XmlScanner::Token::kStart:
        start(scanner_.name());
        break;
      case XmlScanner::Token::kEnd:
        end();
        break;
      case XmlScanner::Token::kText:
        text(scanner_.text(), scanner_.textIsSpace());
        break;
      case XmlScanner::Token::kDone:
        // The end of the document counts as success only with every element closed and exactly one
        // value left.
        if (values_.size() != 1 || !frames_.empty()) {
          *reason = prefix + "no value";
          return std::nullopt;
        }
        return std::move(values_.front());
      case XmlScanner::Token::kError:
        *reason =
            prefix + positionOf(xml_, scanner_.offset(), lineOffset_) + ": " + scanner_.error();
        return std::nullopt;
    }
    // Handlers record failures through fail; the loop reports the first one after the token that
    // caused it.
    if (failed_) {
      *reason = prefix + failure_;
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<Value> readXml(std::string_view xml, const ParseBudget& budget, std::string* reason,
                             std::size_t lineOffset) {
  bool holdsSpecial = false;
  // The validation pass runs before any markup is read, so the scanner sees only valid UTF-8 and
  // allowed characters; holdsSpecial tells it whether the text holds "&", "]" or CR anywhere.
  if (const auto bad = findInvalidXmlChar(xml, &holdsSpecial)) {
    *reason = std::string(kPrefix) + positionOf(xml, *bad, lineOffset) +
              ": not UTF-8, or a character XML does not allow";
    return std::nullopt;
  }
  XmlReader reader(xml, holdsSpecial, budget, lineOffset);
  return reader.read(reason);
}

}  // namespace kolt::plist_internal
