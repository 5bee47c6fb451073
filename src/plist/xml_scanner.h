// A pull tokenizer for the subset of XML that property lists use: it hands
// out start tags, end tags and character data, and refuses everything that
// is not well-formed XML or that a property list has no use for.
//
// Our own rather than pugixml's: pugixml is lenient where a property list
// must not be (it keeps unknown entities as text, skips text outside the
// root, takes "<" and repeated names in attribute values, declarations
// anywhere, "--" in comments and "]]>" in text), so every rule had to be
// checked again on its tree, and walking that tree through its out-of-line
// accessors cost more than reading the markup directly.
//
// The input must have passed findInvalidXmlChar (xml_chars.h): the scanner
// relies on valid UTF-8 without NUL bytes, and on what that check found out
// about "&", "]" and CR.
#ifndef KOLT_PLIST_XML_SCANNER_H
#define KOLT_PLIST_XML_SCANNER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kolt::plist_internal {

class XmlScanner {
 public:
  enum class Token { kStart, kEnd, kText, kDone, kError };

  // `holdsSpecial`: whether `xml` holds "&", "]" or CR anywhere; when it
  // does not, text is never searched for them.
  XmlScanner(std::string_view xml, bool holdsSpecial) : xml_(xml), mayNeedDecoding_(holdsSpecial) {}

  // The next token. After kDone or kError it returns the same again.
  Token next();

  // The element's name, for kStart and kEnd.
  std::string_view name() const { return name_; }
  // Character data with references replaced and line ends normalised, for
  // kText; valid until the next call.
  std::string_view text() const { return text_; }
  // Whether that text is all whitespace (CDATA counts as not).
  bool textIsSpace() const { return textIsSpace_; }
  // Whether whitespace-only character data is skipped instead of handed
  // out; the reader turns it on inside containers, where such text (the
  // indentation) means nothing, and so saves a token per element.
  void skipSpaceText(bool on) { skipSpaceText_ = on; }
  // Right after a kStart: when the element holds only plain character data
  // (no references, CDATA, comments or CR) of at most `maxSize` bytes and
  // ends at once with its own end tag, reads both, sets `*body` to the
  // data and returns true, as if the kText and kEnd tokens had been handed
  // out; offset() is then the end tag's. Otherwise reads nothing and
  // returns false. Most leaves of a property list are read this way.
  bool takeLeafBody(std::size_t maxSize, std::string_view* body);
  // Where the current token (or the error) starts, as a byte offset.
  std::size_t offset() const { return tokenStart_; }
  // What is wrong, after kError.
  const std::string& error() const { return error_; }

 private:
  Token fail(std::size_t at, std::string why);
  Token prologueOrEpilogue();
  Token content();
  Token startTag();
  Token endTag();
  bool declaration();
  bool doctype();
  bool comment();
  bool attributes();
  bool skipName();
  void skipSpace();
  bool decodeInto(std::string_view raw, std::string& out);

  std::string_view xml_;
  std::size_t pos_ = 0;
  std::size_t tokenStart_ = 0;
  std::vector<std::string_view> open_;  // names of the open elements
  bool rootSeen_ = false;
  bool doctypeSeen_ = false;
  bool pendingEnd_ = false;  // "<x/>": the end of x comes next
  bool textIsSpace_ = false;
  bool mayNeedDecoding_;  // the document holds "&", "]" or CR somewhere
  bool failed_ = false;
  bool skipSpaceText_ = false;
  std::string_view name_;
  std::string_view text_;
  std::string decoded_;
  std::vector<std::string_view> attributeNames_;
  std::string error_;
};

}  // namespace kolt::plist_internal

#endif  // KOLT_PLIST_XML_SCANNER_H
