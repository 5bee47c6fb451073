// The XML reader: what it reads, what it refuses, where it says the fault
// lies, and its limits reached exactly and exceeded by one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "unit/plist/plist_test_support.h"

namespace kolt::plist_test {
namespace {

std::string wrap(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// The dump, with dates in seconds: the dump's microseconds overflow far from 2001.
std::string show(const Value& v) {
  // std::to_string prints a double with six decimals. At about 8.2e18 seconds, multiplying by 1e6
  // exceeds the range llround can return.
  return v.asDate() ? "date " + std::to_string(v.asDate()->seconds) : dump(v);
}

struct TextCase {
  const char* name;
  std::string xml;                // one element
  std::optional<Value> expected;  // nothing: refused, naming the element and where it lies
};

// The tag is the case text up to its first '>', for example "<integer>" from
// "<integer>12abc</integer>". A refusal reads as plain "refused" only if its reason names a line
// and contains that tag. Otherwise the full reason is printed, so a badly located refusal shows up
// in the failure message.
void expectTexts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    std::optional<Error> error;
    std::optional<Value> v = parsePropertyList(wrap(c.xml), &error);
    const std::string reason = error ? error->description().value_or("") : "";
    const std::string tag = c.xml.substr(0, c.xml.find('>') + 1);
    const bool located =
        reason.find(": line ") != std::string::npos && reason.find(tag) != std::string::npos;
    const std::string got = v ? show(*v) : located ? "refused" : "refused: " + reason;
    EXPECT_EQ(got, c.expected ? show(*c.expected) : "refused") << c.name << ": " << c.xml;
  }
}

TEST(XmlReaderTest, ReadsEachKindInEveryTextForm) {
  // Among the rules shown: a comment between spaces keeps both spaces; CR LF and lone CR become LF
  // while &#13; keeps a CR; booleans allow only whitespace inside; base64 may span lines and omit
  // padding, but a lone sextet, text after the padding and padding in the middle are refused; of
  // duplicate keys the last one wins.
  expectTexts({
      {"spaces kept", "<string> keeps  spaces </string>", Value(" keeps  spaces ")},
      {"empty string", "<string/>", Value("")},
      {"references", "<string>&lt;&amp;&gt;&quot;&apos;&#13;&#x41;&#x10FFFF;</string>",
       Value("<&>\"'\rA\xF4\x8F\xBF\xBF")},
      {"CDATA", "<string><![CDATA[<raw> & ]]>x</string>", Value("<raw> & x")},
      {"comments", "<!-- note --><string>a<!-- inside -->b</string>", Value("ab")},
      {"comment between spaces", "<string> <!-- c --> </string>", Value("  ")},
      {"line ends", "<string>a\r\nb\rc</string>", Value("a\nb\nc")},
      {"space in the end tag", "<string>a</string\n >", Value("a")},
      {"UTF-8", "<string>caf\xC3\xA9 \xF0\x9F\x98\x80</string>",
       Value("caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {"attributes", "<string a=\"1\" b='&amp;'>ignored</string>", Value("ignored")},
      {"true", "<true/>", Value::boolean(true)},
      {"false with a space", "<false> </false>", Value::boolean(false)},
      {"true with text", "<true>yes</true>", std::nullopt},
      {"base64 over lines", "<data>\n\tSGVs\n\tbG8=\n</data>", Value::data("Hello")},
      {"base64 unpadded", "<data>SGVsbG8</data>", Value::data("Hello")},
      {"one byte", "<data>SA==</data>", Value::data("H")},
      {"not base64", "<data>@@@@</data>", std::nullopt},
      {"text after the padding", "<data>SGVsbG8=x</data>", std::nullopt},
      {"a lone sextet", "<data>S</data>", std::nullopt},
      {"padding inside", "<data>SG=Vs</data>", std::nullopt},
      {"containers", "<array><string/><dict/></array>",
       Value(Array{Value(""), Value::dictionary()})},
      {"the last duplicate key wins",
       "<dict><key>b</key><integer>1</integer><key>a</key><true/><key>b</key><integer>3</integer>"
       "</dict>",
       Value(Dictionary::fromEntries({{"a", Value::boolean(true)}, {"b", Value::integer(3)}}))},
  });
}

TEST(XmlReaderTest, IntegerTextAtItsEdges) {
  // Decimal and hex follow the same rules. Values above INT64_MAX up to UINT64_MAX read as
  // unsigned, and anything below INT64_MIN is refused. Leading zeros do not count toward the size,
  // and -0 reads as integer 0.
  expectTexts({
      {"INT64_MIN", "<integer>-9223372036854775808</integer>", Value::integer(INT64_MIN)},
      {"one below", "<integer>-9223372036854775809</integer>", std::nullopt},
      {"INT64_MIN in hex", "<integer>-0x8000000000000000</integer>", Value::integer(INT64_MIN)},
      {"one below in hex", "<integer>-0x8000000000000001</integer>", std::nullopt},
      {"INT64_MAX", "<integer>9223372036854775807</integer>", Value::integer(INT64_MAX)},
      {"one above: unsigned", "<integer>9223372036854775808</integer>",
       Value::uinteger(9223372036854775808ull)},
      {"UINT64_MAX", "<integer>18446744073709551615</integer>", Value::uinteger(UINT64_MAX)},
      {"one above", "<integer>18446744073709551616</integer>", std::nullopt},
      {"UINT64_MAX in hex", "<integer>0XFFFFFFFFFFFFFFFF</integer>", Value::uinteger(UINT64_MAX)},
      {"one above in hex", "<integer>0x10000000000000000</integer>", std::nullopt},
      {"leading zeros", "<integer>007</integer>", Value::integer(7)},
      {"leading zeros to UINT64_MAX", "<integer>00018446744073709551615</integer>",
       Value::uinteger(UINT64_MAX)},
      {"leading zeros in hex", "<integer>-0x0010</integer>", Value::integer(-16)},
      {"plus and spaces", "<integer> \n\t+17 \n</integer>", Value::integer(17)},
      {"minus zero", "<integer>-0</integer>", Value::integer(0)},
      {"letters after digits", "<integer>12abc</integer>", std::nullopt},
      {"empty", "<integer></integer>", std::nullopt},
      {"sign alone", "<integer>-</integer>", std::nullopt},
      {"two signs", "<integer>--1</integer>", std::nullopt},
      {"hex prefix alone", "<integer>0x</integer>", std::nullopt},
      {"sign after the prefix", "<integer>0x-1</integer>", std::nullopt},
      {"not a hex digit", "<integer>0x1g</integer>", std::nullopt},
  });
}

TEST(XmlReaderTest, RealTextAtItsEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const double denormal = 4.9406564584124654e-324;
  // Out-of-range text is not refused: overflow gives an infinity, and underflow gives a zero that
  // keeps its sign. The text must be a complete number with nothing after it.
  expectTexts({
      {"largest double", "<real>1.7976931348623157e308</real>",
       Value::real(1.7976931348623157e308)},
      {"beyond it", "<real>1.8e308</real>", Value::real(inf)},
      {"beyond it, negative", "<real>-1.8e308</real>", Value::real(-inf)},
      {"smallest denormal", "<real>4.9406564584124654e-324</real>", Value::real(denormal)},
      {"rounds down to zero", "<real>2e-324</real>", Value::real(0.0)},
      {"far below, negative", "<real>-1e-999</real>", Value::real(-0.0)},
      {"minus zero", "<real>-0.0</real>", Value::real(-0.0)},
      {"leading point and spaces", "<real> .5 </real>", Value::real(0.5)},
      {"leading zeros", "<real>007.25</real>", Value::real(7.25)},
      {"plus and exponent", "<real>+2.5e1</real>", Value::real(25)},
      {"infinity", "<real>+infinity</real>", Value::real(inf)},
      {"short infinity", "<real>-inf</real>", Value::real(-inf)},
      {"NaN", "<real>NaN</real>", Value::real(std::nan(""))},
      {"letter after digits", "<real>1.5x</real>", std::nullopt},
      {"empty", "<real></real>", std::nullopt},
      {"exponent alone", "<real>e5</real>", std::nullopt},
      {"exponent without digits", "<real>1e</real>", std::nullopt},
      {"two signs", "<real>--1</real>", std::nullopt},
  });
}

TEST(XmlReaderTest, DateTextAtItsEdges) {
  const auto date = [](const char* text) { return std::string("<date>") + text + "</date>"; };
  // Years follow the Gregorian leap rules carried back past year 1, so year 0 and -0004 have a
  // February 29 while 1900 does not. Years need at least four digits and may range over plus or
  // minus 260000000000. As a check, 2001 through 2024 holds 8766 days, six of them leap days; 8766
  // times 86400 is 757382400, and one second less is the last second of 2024.
  expectTexts({
      {"the epoch", date("2001-01-01T00:00:00Z"), Value::date(0)},
      {"one second before, spaces", date("\n 2000-12-31T23:59:59Z\n"), Value::date(-1)},
      {"after February 2100", date("2100-03-01T00:00:00Z"), Value::date(3129235200.0)},
      {"leap day, 400-year rule", date("2000-02-29T00:00:00Z"), Value::date(-26524800)},
      {"leap day, 4-year rule", date("2024-02-29T12:34:56Z"), Value::date(730902896)},
      {"leap day of year 0", date("0000-02-29T00:00:00Z"), Value::date(-63140428800.0)},
      {"leap day of 5 BC", date("-0004-02-29T00:00:00Z"), Value::date(-63266659200.0)},
      {"no leap day, 100-year rule", date("1900-02-29T00:00:00Z"), std::nullopt},
      {"no leap day, common year", date("2023-02-29T00:00:00Z"), std::nullopt},
      {"February 30", date("2024-02-30T00:00:00Z"), std::nullopt},
      {"last of April", date("2024-04-30T00:00:00Z"), Value::date(736128000)},
      {"April 31", date("2024-04-31T00:00:00Z"), std::nullopt},
      {"January 32", date("2024-01-32T00:00:00Z"), std::nullopt},
      {"day 0", date("2024-01-00T00:00:00Z"), std::nullopt},
      {"last second of a year", date("2024-12-31T23:59:59Z"), Value::date(757382399)},
      {"month 0", date("2024-00-01T00:00:00Z"), std::nullopt},
      {"month 13", date("2024-13-01T00:00:00Z"), std::nullopt},
      {"hour 24", date("2024-01-01T24:00:00Z"), std::nullopt},
      {"minute 60", date("2024-01-01T00:60:00Z"), std::nullopt},
      {"second 60", date("2024-01-01T23:59:60Z"), std::nullopt},
      {"year 1", date("0001-01-01T00:00:00Z"), Value::date(-63113904000.0)},
      {"three-digit year", date("999-01-01T00:00:00Z"), std::nullopt},
      {"five-digit year", date("10000-01-01T00:00:00Z"), Value::date(252423993600.0)},
      {"largest year, last second", date("260000000000-12-31T23:59:59Z"),
       Value::date(8204807456886095999.0)},
      {"one year beyond", date("260000000001-01-01T00:00:00Z"), std::nullopt},
      {"smallest year, first second", date("-260000000000-01-01T00:00:00Z"),
       Value::date(-8204807583145526400.0)},
      {"one year before", date("-260000000001-01-01T00:00:00Z"), std::nullopt},
      {"one-digit month", date("2024-1-01T00:00:00Z"), std::nullopt},
      {"no Z", date("2024-01-01T00:00:00"), std::nullopt},
      {"text after Z", date("2024-01-01T00:00:00Zx"), std::nullopt},
      {"space for T", date("2024-01-01 00:00:00Z"), std::nullopt},
      {"words", date("yesterday"), std::nullopt},
  });
}

TEST(XmlReaderTest, AcceptsPrologueVariants) {
  const std::string body = "<plist version=\"1.0\"><string>x</string></plist>";
  // In the DOCTYPE case, the "]" and ">" inside the comment must not end the internal subset.
  for (const std::string& doc : std::vector<std::string>{
           body,
           "<?xml version=\"1.0\"?>" + body,
           "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>" + body,
           "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body,
           "\n\n  \t<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body,
           "<!DOCTYPE plist [ <!ELEMENT plist ANY> <!-- ] > --> ]>" + body,
           "<!-- before -->" + body + "<!-- after -->\n",
       }) {
    EXPECT_EQ(read(doc), dump(Value("x"))) << doc;
  }
}

TEST(XmlReaderTest, RefusesWhatIsNotAPropertyList) {
  // Declaring the entity is refused on its own; the expansion is never reached.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      "]>\n<plist><string>&lol1;</string></plist>";
  // Each case must give the expected reason and also a ": line " location. In the column cases,
  // columns 1 to 10 are the indent and "<string>", so a fault reported at column 12 means the two
  // bytes before it counted as a single column.
  const std::pair<std::string, const char*> cases[] = {
      {"<plist></plist>", "holds no value"},
      {"<plist version=\"1.0\">  \n </plist>", "holds no value"},
      {"<dict/>", "not <plist>"},
      {"<plist><string>a</string><string>b</string></plist>", "more than one value"},
      {"<plist><key>a</key></plist>", "<key> outside"},
      {"<plist><array><key>a</key></array></plist>", "<key> outside"},
      {"<plist><dict><string>a</string></dict></plist>", "without a <key>"},
      {"<plist><dict><key>a</key></dict></plist>", "<key> without a value"},
      {"<plist><dict><key>a</key><key>b</key><string/></dict></plist>", "<key> without a value"},
      {"<plist><dict>text<key>a</key><string/></dict></plist>", "text directly inside <dict>"},
      {"<plist><array><![CDATA[x]]></array></plist>", "text directly inside <array>"},
      {"<plist>text<string/></plist>", "text directly inside <plist>"},
      {"<plist><string>a<true/></string></plist>", "element <true> inside <string>"},
      {"<plist><unknown/></plist>", "unknown element"},
      {"<plist><dict><key>a</key><plist/></dict></plist>", "<plist> inside"},
      {"<plist><string>unterminated</plist>", "does not match"},
      {"<plist><string>a</strinx></plist>", "does not match"},  // as long as the name
      {"<plist><string>a</string>", "ends inside an element"},
      {"<plist><string>a</string></plist><plist/>", "after the root"},
      {"junk<plist><string>a</string></plist>", "text outside the root"},
      {"<plist><string>a</string></plist>junk", "text outside the root"},
      {"<plist><string>a & b</string></plist>", "bare"},
      {"<plist><string>a ]]> b</string></plist>", "]]>"},
      {"<plist><string>&undefined;</string></plist>", "undeclared entity"},
      {"<plist><string>&#1;</string></plist>", "undeclared entity"},
      {"<plist><string>&#xFFFE;</string></plist>", "undeclared entity"},
      {"<plist><string>&#xD800;</string></plist>", "undeclared entity"},
      {"<plist><string>&#x110000;</string></plist>", "undeclared entity"},
      {"<plist><!-- unterminated </plist>", "comment without its end"},
      {"<plist><string><![CDATA[x</string></plist>", "CDATA section without its end"},
      {"<plist><!-- a -- b --><true/></plist>", "\"--\" inside a comment"},
      {"<plist><string a=\"1\" a=\"2\">x</string></plist>", "attribute appears twice"},
      {"<plist><string a=\"<\">x</string></plist>", "\"<\" in an attribute value"},
      {"<plist><string a=\"&bogus;\">x</string></plist>", "reference in an attribute"},
      {"<plist><string a=1>x</string></plist>", "malformed attribute"},
      {"<plist><string a=\"1\"b=\"2\">x</string></plist>", "malformed attribute"},
      {"<plist><string/ ></plist>", "malformed start tag"},
      {"<plist><true/></plist><?xml version=\"1.0\"?>", "processing instructions"},
      {"<plist><?evil stuff?><string>x</string></plist>", "processing instructions"},
      {"<?xml version=\"1.0\"?><?xml-stylesheet href=\"x\"?><plist><true/></plist>",
       "processing instructions"},
      {"<?xml encoding=\"UTF-8\"?><plist><true/></plist>", "start with version"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><true/></plist>", "encoding"},
      {"<?xml version=\"1.0\" flavour=\"x\"?><plist><true/></plist>", "unknown attribute"},
      {laughs, "entity declarations are not accepted"},
      {"<!DOCTYPE plist [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
       "<plist><string>&secret;</string></plist>",
       "entity declarations"},
      {"<!DOCTYPE plist [<!ENTITY % p SYSTEM \"http://example.com/x.dtd\"> %p;]>"
       "<plist><true/></plist>",
       "entity declarations"},
      {"<!DOCTYPE plist [ %p; ]><plist><true/></plist>", "parameter-entity"},
      // With an external subset a lax parser would skip an unknown entity.
      {"<!DOCTYPE plist SYSTEM \"http://example.com/p.dtd\"><plist><string>&u;</string></plist>",
       "undeclared entity"},
      {"<!DOCTYPE plist [ <!ELEMENT plist ANY> <plist><true/></plist>", "without its end"},
      {"<!DOCTYPE a><!DOCTYPE b><plist><true/></plist>", "malformed markup"},
      {"<plist><key>\x7F\xC3</key></plist>", "not UTF-8"},  // truncated at the end
      {std::string("<plist><string>a\0b</string></plist>", 35), "not UTF-8"},
      // Lines and columns count characters.
      {"<plist>\n<dict>\n<key>a</key>\n<key>b</key>\n</dict></plist>", "line 4, column 1: <key>"},
      {"<plist>\n  <string>\xC3\xA9\xFF</string></plist>", "line 2, column 12: not UTF-8"},
      {"<plist>\n  <string>\xC3\xA9</strin></plist>", "line 2, column 12: the end tag"},
      {"\n\n<plist><bogus/></plist>", "line 3, column 8: unknown element <bogus>"},
      {"<plist><array>\n\t x\n</array></plist>", "line 1, column 15: text directly inside"},
  };
  // Bad continuation, overlong (2 and 3 bytes), surrogate, above U+10FFFF,
  // U+FFFF, no UTF-8 at all, a C0 control.
  for (const char* bytes : {"\xC3\x28", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xEF\xBF\xBF", "\xFF", "\x01"}) {
    // "<plist><string>" takes 15 columns, so every bad sequence must be reported at column 16,
    // where it starts.
    EXPECT_NE(read(std::string("<plist><string>") + bytes + "</string></plist>")
                  .find("line 1, column 16: not UTF-8"),
              std::string::npos)
        << hex(bytes);
  }
  for (const auto& [doc, why] : cases) {
    const std::string reason = read(doc);
    EXPECT_NE(reason.find(why), std::string::npos) << doc << "\n" << reason;
    EXPECT_NE(reason.find(": line "), std::string::npos) << reason;
  }
  // Input that is empty or only whitespace is refused with this exact reason and no location.
  EXPECT_EQ(read(""), "refused: empty property list");
  EXPECT_EQ(read("   \n"), "refused: empty property list");
}

// levels = 2 gives "<plist><array><array></array></array></plist>".
std::string nested(const char* open, const char* close, std::size_t levels) {
  std::string s = "<plist>";
  for (std::size_t i = 0; i < levels; ++i) s += open;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s + "</plist>";
}

TEST(XmlReaderTest, LimitsHoldExactlyAndFailOneBeyond) {
  std::string open = "<plist>";
  // "<plist>" takes 7 columns and each "<dict><key>k</key>" takes 18. After 512 of them the text
  // has reached column 7 + 9216 = 9223, so the 513th <dict>, the first one past the default depth,
  // starts at column 9224. The document is never closed, so only a depth check made while reading
  // can produce that location.
  for (int i = 0; i < 100000; ++i) open += "<dict><key>k</key>";
  // Three levels here are the two dictionaries and the array; <plist> itself does not count as a
  // level. The next document adds a fourth level with the inner dictionary.
  const std::string three =
      "<plist><dict><key>a</key><dict><key>b</key><array/></dict></dict></plist>";
  const std::string four =
      "<plist><dict><key>a</key><dict><key>b</key><array><dict/></array></dict></dict></plist>";
  // The 100 booleans plus the array make 101 objects.
  std::string many = "<plist><array>";  // 100 values and their array
  for (int i = 0; i < 100; ++i) many += "<true/>";
  many += "</array></plist>";
  const std::string keyed = wrap("<dict><key>k</key><true/></dict>");  // 3 objects
  // Keys, strings and decoded data: 10 bytes.
  const std::string ten =
      wrap("<dict><key>abc</key><string>defg</string><key>d</key><data>AAA=</data></dict>");
  // Raw text is counted before base64 decoding: 5 spaces plus 4 characters make 9 bytes, and 6
  // spaces make 10, even though both decode to the same 2 bytes.
  const std::string nineRaw = wrap("<data>" + std::string(5, ' ') + "AAA=</data>");
  const std::string tenRaw = wrap("<data>" + std::string(6, ' ') + "AAA=</data>");
  const struct {
    const char* name;
    std::string xml;
    ParseLimits limits;
    const char* refused;  // null: reads
  } cases[] = {
      {"512 levels, the default", nested("<array>", "</array>", 512), {}, nullptr},
      {"513 levels", nested("<array>", "</array>", 513), {}, "nested deeper than 512"},
      {"open containers fail on their depth, not at the end",
       open,
       {},
       "line 1, column 9224: containers nested deeper"},
      {"3 levels", three, {.maxDepth = 3}, nullptr},
      {"4 levels", four, {.maxDepth = 3}, "nested deeper than 3"},
      {"101 objects", many, {.maxObjects = 101}, nullptr},
      {"one object too many", many, {.maxObjects = 100}, "more than 100 objects"},
      {"a key is an object", keyed, {.maxObjects = 3}, nullptr},
      {"a key too many", keyed, {.maxObjects = 2}, "more than 2 objects"},
      {"10 bytes", ten, {.maxBytes = 10}, nullptr},
      {"one byte too many", ten, {.maxBytes = 9}, "more than 9 bytes"},
      {"9 bytes of text before decoding", nineRaw, {.maxBytes = 9}, nullptr},
      {"10 bytes of text before decoding", tenRaw, {.maxBytes = 9}, "more than 9 bytes"},
  };
  for (const auto& c : cases) {
    const std::string result = read(c.xml, c.limits);
    if (c.refused == nullptr) {
      // A case reads if its result does not start with "refused"; rfind at position 0 tests only
      // the prefix.
      EXPECT_EQ(result.rfind("refused", 0), std::string::npos) << c.name << ": " << result;
    } else {
      EXPECT_NE(result.find(c.refused), std::string::npos) << c.name << ": " << result;
    }
  }
}

// Every prefix that stops before the end of "</plist>" must be refused, including the empty
// prefix. From that point on, the remaining bytes are trailing whitespace and the full document
// must read back.
TEST(XmlReaderTest, WhatTheWriterWroteReadsBackAndEveryTruncationFails) {
  const std::string doc = *writeXmlPropertyList(sampleDocument());
  const std::size_t closing = doc.rfind("</plist>") + std::strlen("</plist>");
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    const std::string got = read(std::string_view(doc).substr(0, n));
    if (n < closing) {
      ASSERT_EQ(got.rfind("refused: ", 0), 0u) << "prefix of " << n << " bytes: " << got;
    } else {
      ASSERT_EQ(got, dump(sampleDocument())) << n;
    }
  }
}

}  // namespace
}  // namespace kolt::plist_test
