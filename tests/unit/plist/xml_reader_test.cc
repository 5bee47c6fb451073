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

// The dump of what `xml` reads as, or "refused: " and the reason.
std::string read(std::string_view xml, const ParseLimits& limits = {}) {
  std::optional<Error> error;
  std::optional<Value> v = parsePropertyList(xml, &error, limits);
  if (v) return dump(*v);
  return "refused: " + (error && error->description() ? *error->description() : "(none)");
}

Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value d = Value::dictionary();
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

TEST(XmlReaderTest, ReadsEachKindInEveryTextForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, Value> cases[] = {
      {"<string> keeps  spaces </string>", Value(" keeps  spaces ")},
      {"<string/>", Value("")},
      {"<string>&lt;&amp;&gt;&quot;&apos;&#13;&#x41;&#x10FFFF;</string>",
       Value("<&>\"'\rA\xF4\x8F\xBF\xBF")},
      {"<string><![CDATA[<raw> & ]]>x</string>", Value("<raw> & x")},
      {"<!-- note --><string>a<!-- inside -->b</string>", Value("ab")},
      {"<string> <!-- c --> </string>", Value("  ")},
      {"<string>a\r\nb\rc</string>", Value("a\nb\nc")},
      {"<string>caf\xC3\xA9 \xF0\x9F\x98\x80</string>", Value("caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {"<string a=\"1\" b='&amp;'>attributes are ignored</string>",
       Value("attributes are ignored")},
      {"<integer>-9223372036854775808</integer>", Value::integer(INT64_MIN)},
      {"<integer>-0x8000000000000000</integer>", Value::integer(INT64_MIN)},
      {"<integer>9223372036854775807</integer>", Value::integer(INT64_MAX)},
      {"<integer>9223372036854775808</integer>", Value::uinteger(9223372036854775808ull)},
      {"<integer>18446744073709551615</integer>", Value::uinteger(UINT64_MAX)},
      {"<integer>0XFFFFFFFFFFFFFFFF</integer>", Value::uinteger(UINT64_MAX)},
      {"<integer> \n\t+17 \n</integer>", Value::integer(17)},
      {"<integer>-0</integer>", Value::integer(0)},
      {"<integer>-0x10</integer>", Value::integer(-16)},
      {"<real>-2.5</real>", Value::real(-2.5)},
      {"<real> .5 </real>", Value::real(0.5)},
      {"<real>1.7976931348623157e308</real>", Value::real(1.7976931348623157e308)},
      {"<real>4.9406564584124654e-324</real>", Value::real(4.9406564584124654e-324)},
      {"<real>1e999</real>", Value::real(inf)},
      {"<real>-1e999</real>", Value::real(-inf)},
      {"<real>1e-999</real>", Value::real(0.0)},
      {"<real>-0.0</real>", Value::real(-0.0)},
      {"<real>+infinity</real>", Value::real(inf)},
      {"<real>-inf</real>", Value::real(-inf)},
      {"<real>NaN</real>", Value::real(std::nan(""))},
      {"<true/>", Value::boolean(true)},
      {"<false> </false>", Value::boolean(false)},
      {"<date>2001-01-01T00:00:00Z</date>", Value::date(0)},
      {"<date>\n 2000-12-31T23:59:59Z\n</date>", Value::date(-1)},
      {"<date>2000-02-29T00:00:00Z</date>", Value::date(-26524800)},  // a 400-year leap day
      {"<date>2024-02-29T12:34:56Z</date>", Value::date(730902896)},
      {"<date>1900-01-01T00:00:00Z</date>", Value::date(-3187296000.0)},
      {"<date>2100-03-01T00:00:00Z</date>", Value::date(3129235200.0)},
      {"<data>\n\tSGVs\n\tbG8=\n</data>", Value::data("Hello")},
      {"<data>SGVsbG8</data>", Value::data("Hello")},
      {"<data>SA==</data>", Value::data("H")},
      {"<array><string/><dict/></array>", Value(Array{Value(""), Value::dictionary()})},
      {"<dict><key>b</key><integer>1</integer><key>a</key><true/><key>b</key><integer>3</integer>"
       "</dict>",
       dict({{"a", Value::boolean(true)}, {"b", Value::integer(3)}})},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read(wrap(body)), dump(expected)) << body;
}

TEST(XmlReaderTest, AcceptsPrologueVariants) {
  const std::string body = "<plist version=\"1.0\"><string>x</string></plist>";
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
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      "]>\n<plist><string>&lol1;</string></plist>";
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
  };
  // Each kind's text, wrong: one value of each rule the text must keep.
  const std::pair<const char*, std::vector<const char*>> wrongText[] = {
      {"integer",
       {"12abc", "", "--1", "+-1", "+", "-", "1 2", "1.5", "0x", "0x-1", "0x1g", "18446744073709551616",
        "0x10000000000000000", "-9223372036854775809", "-0x8000000000000001"}},
      {"real", {"1.5x", "", "e5", "1..5", "1e", "--1", "1 2"}},
      {"date",
       {"yesterday", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01T23:59:60Z", "2024-01-01T00:00:00", "999999999999-01-01T00:00:00Z",
        "2024-00-01T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-32T00:00:00Z",
        "2024-01-01T00:60:00Z", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00Zx",
        "2024-01-01 00:00:00Z"}},
      {"data", {"@@@@", "SGVsbG8=x", "S", "SG=Vs"}},
      {"true", {"yes"}},
  };
  for (const auto& [kind, texts] : wrongText) {
    for (const char* text : texts) {
      const std::string tag = std::string("<") + kind + ">";
      const std::string reason = read(wrap(tag + text + "</" + kind + ">"));
      EXPECT_NE(reason.find(": line "), std::string::npos) << text << ": " << reason;
      EXPECT_NE(reason.find(tag), std::string::npos) << text << ": " << reason;
    }
  }
  // Bad continuation, overlong (2 and 3 bytes), surrogate, above U+10FFFF,
  // U+FFFF, no UTF-8 at all, a C0 control.
  for (const char* bytes : {"\xC3\x28", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xEF\xBF\xBF", "\xFF", "\x01"}) {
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
  EXPECT_EQ(read(""), "refused: empty property list");
  EXPECT_EQ(read("   \n"), "refused: empty property list");
}

TEST(XmlReaderTest, ErrorsGiveLineAndColumnInCharacters) {
  const std::pair<std::string, const char*> cases[] = {
      {"<plist>\n<dict>\n<key>a</key>\n<key>b</key>\n</dict></plist>", "line 4, column 1: <key>"},
      {"<plist>\n  <string>\xC3\xA9\xFF</string></plist>", "line 2, column 12: not UTF-8"},
      {"<plist>\n  <string>\xC3\xA9</strin></plist>", "line 2, column 12: the end tag"},
      {"\n\n<plist><bogus/></plist>", "line 3, column 8: unknown element <bogus>"},
      {"<plist><array>\n\t x\n</array></plist>", "line 1, column 15: text directly inside"},
  };
  for (const auto& [doc, where] : cases)
    EXPECT_NE(read(doc).find(where), std::string::npos) << read(doc);
}

std::string nested(const char* open, const char* close, std::size_t levels) {
  std::string s = "<plist>";
  for (std::size_t i = 0; i < levels; ++i) s += open;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s + "</plist>";
}

TEST(XmlReaderTest, LimitsHoldExactlyAndFailOneBeyond) {
  EXPECT_EQ(read(nested("<array>", "</array>", 512)).rfind("array", 0), 0u);
  EXPECT_NE(read(nested("<array>", "</array>", 513)).find("nested deeper than 512"),
            std::string::npos);
  // Open containers without end fail on their depth, not at the end.
  std::string open = "<plist>";
  for (int i = 0; i < 100000; ++i) open += "<dict><key>k</key>";
  EXPECT_NE(read(open).find("line 1, column 9224: containers nested deeper"), std::string::npos);
  ParseLimits limits;
  limits.maxDepth = 3;
  const std::string three =
      "<plist><dict><key>a</key><dict><key>b</key><array/></dict></dict></plist>";
  EXPECT_EQ(read(three, limits).rfind("dict 1", 0), 0u);
  const std::string four =
      "<plist><dict><key>a</key><dict><key>b</key><array><dict/></array>"
      "</dict></dict></plist>";
  EXPECT_NE(read(four, limits).find("nested deeper than 3"), std::string::npos);

  std::string many = "<plist><array>";  // 100 values and their array
  for (int i = 0; i < 100; ++i) many += "<true/>";
  many += "</array></plist>";
  limits = {};
  limits.maxObjects = 101;
  EXPECT_EQ(read(many, limits).rfind("array 100", 0), 0u);
  limits.maxObjects = 100;
  EXPECT_NE(read(many, limits).find("more than 100 objects"), std::string::npos);

  // Keys, strings and decoded data count toward the bytes.
  const std::string ten =
      wrap("<dict><key>abc</key><string>defg</string><key>d</key><data>AAA=</data></dict>");
  limits = {};
  limits.maxBytes = 10;
  EXPECT_EQ(read(ten, limits).rfind("dict 2", 0), 0u);
  limits.maxBytes = 9;
  EXPECT_NE(read(ten, limits).find("more than 9 bytes"), std::string::npos);
  // So does the text a value is read from, before it is decoded.
  EXPECT_NE(read(wrap("<data>" + std::string(10, ' ') + "AAA=</data>"), limits).find("9 bytes"),
            std::string::npos);
}

TEST(XmlReaderTest, EveryTruncationFailsCleanly) {
  const std::string doc = *writeXmlPropertyList(sampleDocument());
  const std::size_t closing = doc.rfind("</plist>") + std::strlen("</plist>");
  for (std::size_t n = 0; n < doc.size(); ++n) {
    std::optional<Error> error;
    std::optional<Value> v = parsePropertyList(std::string_view(doc).substr(0, n), &error);
    if (n < closing) {
      ASSERT_FALSE(v) << "prefix of " << n << " bytes parsed";
      ASSERT_TRUE(error && error->code() == kPosixEINVAL && error->description()) << n;
    } else {
      ASSERT_TRUE(v) << n;
    }
  }
}

}  // namespace
}  // namespace kolt::plist_test
