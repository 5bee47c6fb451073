// Value semantics, the platform's equality rules and the printed form.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "unit/plist/plist_test_support.h"

namespace kolt::plist_test {
namespace {

// Integers and reals compare by the number they stand for, not by their representation or their
// signedness.
TEST(ValueTest, NumbersCompareByNumericValue) {
  EXPECT_EQ(Value::integer(1), Value::real(1.0));
  EXPECT_EQ(Value::real(1.0), Value::integer(1));
  EXPECT_NE(Value::integer(1), Value::real(1.5));
  EXPECT_EQ(Value::integer(0), Value::real(-0.0));
  EXPECT_EQ(Value::uinteger(UINT64_MAX), Value::uinteger(UINT64_MAX));
  EXPECT_NE(Value::uinteger(UINT64_MAX), Value::integer(-1));  // same bits, other number
  EXPECT_EQ(Value::uinteger(5), Value::integer(5));
  // -2^63 is exactly representable as a double, so the two sides are equal.
  EXPECT_EQ(Value::integer(INT64_MIN), Value::real(-9223372036854775808.0));
  // INT64_MAX is 2^63 - 1, but the nearest double to it is 2^63. Converting the integer to double
  // before comparing would wrongly make these equal, so the comparison must be exact.
  EXPECT_NE(Value::integer(INT64_MAX), Value::real(9223372036854775808.0));
  EXPECT_EQ(Value::uinteger(9223372036854775808ull), Value::real(9223372036854775808.0));
  EXPECT_NE(Value::integer(1), Value::real(NAN));
  EXPECT_NE(Value::integer(1), Value::real(INFINITY));
  EXPECT_EQ(Value::real(NAN), Value::real(NAN));  // so documents with NaN compare equal
}

TEST(ValueTest, OtherKindsCompareExactly) {
  EXPECT_NE(Value::boolean(true), Value::integer(1));  // booleans are never numbers
  EXPECT_NE(Value::integer(0), Value::boolean(false));
  EXPECT_NE(Value::boolean(true), Value::real(1.0));
  EXPECT_NE(Value::boolean(true), Value::boolean(false));
  EXPECT_EQ(Value::date(1.5), Value::date(1.5));
  // Dates compare exactly, with no tolerance even for a microsecond.
  EXPECT_NE(Value::date(1.0), Value::date(1.000001));
  EXPECT_NE(Value::date(0), Value::integer(0));
  EXPECT_NE(Value("1"), Value::integer(1));
  EXPECT_NE(Value("e\xCC\x81"), Value("\xC3\xA9"));  // no normalisation
  EXPECT_NE(Value::data("a"), Value("a"));
  EXPECT_EQ(Value::data(std::string("\0a", 2)), Value::data(std::string("\0a", 2)));
  EXPECT_NE(Value::dictionary(), Value::array());

  Value a = Value::dictionary();
  a.set("n", Value::integer(2));
  Value b = Value::dictionary();
  b.set("n", Value::real(2.0));
  EXPECT_EQ(a, b);  // numeric equality holds inside containers
  b.set("extra", "x");
  EXPECT_NE(a, b);
}

// The copy must be deep: growing its nested array and changing a key must leave the original equal
// to a freshly built sample.
TEST(ValueTest, CopiesAreIndependent) {
  const Value doc = sampleDocument();
  Value copy = doc;
  copy.findArray("nested")->push_back(Value("more"));
  copy.set("string", "changed");
  EXPECT_EQ(doc, sampleDocument());
  EXPECT_NE(doc, copy);
}

// Keys sort by unsigned byte value: "B" (0x42), then "a" (0x61), then "b", then the key whose
// first byte is 0xC3. Of the two "b" entries, the later one, with value 4, is kept.
TEST(ValueTest, DictionaryKeepsByteOrderAndLastDuplicate) {
  std::vector<Dictionary::Entry> entries;
  entries.emplace_back("b", Value::integer(1));
  entries.emplace_back("\xC3\xA9", Value::integer(2));
  entries.emplace_back("B", Value::integer(3));
  entries.emplace_back("b", Value::integer(4));
  entries.emplace_back("a", Value::integer(5));
  const Dictionary d = Dictionary::fromEntries(std::move(entries));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*d.find("b"), Value::integer(4));
}

// The printed form sorts keys and indents by four spaces. Strings that contain a space are quoted,
// while "plain" is not. Data prints as its length and hex bytes. Date 0 prints as 2001-01-01, the
// reference point.
TEST(ValueTest, PrintedFormIsStable) {
  Value doc = Value::dictionary();
  doc.set("name", "My SAN");
  doc.set("count", Value::integer(-3));
  doc.set("ratio", Value::real(0.25));
  doc.set("on", Value::boolean(true));
  doc.set("when", Value::date(0));
  doc.set("blob", Value::data("\x01\x02"));
  doc.set("list", Value(Array{Value("a b"), Value("plain")}));
  EXPECT_EQ(doc.description(),
            "{\n"
            "    blob = {length = 2, bytes = 0x0102};\n"
            "    count = -3;\n"
            "    list = (\n"
            "        \"a b\",\n"
            "        plain\n"
            "    );\n"
            "    name = \"My SAN\";\n"
            "    on = true;\n"
            "    ratio = 0.25;\n"
            "    when = 2001-01-01 00:00:00 +0000;\n"
            "}");
  EXPECT_EQ(Value("top level string").description(), "top level string");
  // Unsigned values print as unsigned, not as the -1 their bits would give if signed.
  EXPECT_EQ(Value::uinteger(UINT64_MAX).description(), "18446744073709551615");
}

// Strings are checked for quoting eight and sixteen bytes at a time: every
// byte, at either end of strings around those lengths, must decide alone.
TEST(ValueTest, PrintedStringsQuoteExactlyWhatNeedsIt) {
  // These are the bytes that may appear unquoted; every other byte from 1 to 255 must force
  // quotes.
  const std::string bare = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.$/:-";
  for (int c = 1; c < 256; ++c) {
    const bool quoted = bare.find(static_cast<char>(c)) == std::string::npos;
    // The lengths sit on either side of the 8- and 16-byte boundaries and include long strings,
    // and the odd byte is placed first, in the middle and last.
    for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 33, 64, 65, 1500}) {
      for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
        std::string s(length, 'm');
        s[at] = static_cast<char>(c);
        // The printed array starts "(\n" followed by four spaces, which is six characters, so
        // index 6 is either the opening quote or the string's first byte.
        const std::string printed = Value(Array{Value(s)}).description();
        ASSERT_EQ(printed[6] == '"', quoted) << "byte " << c << " at " << at << " of " << length;
      }
    }
  }
}

// Text is gathered in pieces of up to 64 bytes, indentation included.
TEST(ValueTest, PrintedFormKeepsDeepIndentationAndLongText) {
  // The 5000-byte text ends up twenty levels deep, so it is indented by 80 spaces and spans many
  // 64-byte pieces.
  const std::string text(5000, 'x');
  Value v(text);
  for (int depth = 0; depth < 20; ++depth) v = Value(Array{v});
  std::string expected;
  for (int d = 0; d < 20; ++d) expected += std::string(4 * d, ' ') + "(\n";
  expected += std::string(80, ' ') + text + "\n";
  // Closing lines mirror the openings, and the outermost ")" has no newline after it.
  for (int d = 19; d >= 0; --d) expected += std::string(4 * d, ' ') + (d > 0 ? ")\n" : ")");
  EXPECT_EQ(v.description(), expected);
}

// Years before 1 and after 9999 keep their sign and all their digits. The two forms pad
// differently: the printed form shows "-002", while XML shows "-0002".
TEST(ValueTest, DatesPrintWithSignedAndLongYears) {
  const std::tuple<double, const char*, const char*> cases[] = {
      {-63200000000.0, "-002-04-10 12:26:40 +0000", "-0002-04-10T12:26:40Z"},
      {-63114076800.0, "0000-12-30 00:00:00 +0000", "0000-12-30T00:00:00Z"},
      {252423993600.0, "10000-01-01 00:00:00 +0000", "10000-01-01T00:00:00Z"},
      {-7.99e18, "-253193018669-07-31 03:33:20 +0000", "-253193018669-07-31T03:33:20Z"},
  };
  for (const auto& [seconds, printed, inXml] : cases) {
    EXPECT_EQ(Value::date(seconds).description(), printed);
    const std::string xml = *writeXmlPropertyList(Value::date(seconds));
    // The writer must emit exactly this text inside the <date> element.
    EXPECT_NE(xml.find(std::string("<date>") + inXml + "</date>"), std::string::npos) << xml;
  }
}

}  // namespace
}  // namespace kolt::plist_test
