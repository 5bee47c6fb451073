// The compatibility encoding: markers, dropped values and their log lines,
// round trips through XML, and decoding that refuses bad archives whole; and
// how server names become hosts and URLs, before anything is contacted.
#include <gtest/gtest.h>

#include "comm/castmgr_exchange.h"
#include "comm/compat_encoding.h"
#include "fixtures/log_capture.h"
#include "kolt/archivable.h"
#include "kolt/server_requests.h"

namespace kolt {
namespace {

// A class the keyed archiver does not know: neither kept nor archived.
class Opaque final : public ArchivableObject {
 public:
  // Neither of these class names is one the keyed archiver knows, so encoding drops the value and
  // logs it.
  const std::vector<std::string>& classChain() const override {
    static const std::vector<std::string> kChain{"Opaque", "NSObject"};
    return kChain;
  }
  // Equality is identity, so a decoded copy could never compare equal.
  bool equals(const ArchivableObject& o) const override { return &o == this; }
  std::string description() const override { return "<Opaque>"; }
};

Value strings(std::vector<Value> members) {
  return Value(SetObject::create(std::move(members)));
}
Value indexes(std::vector<IndexRange> r) {
  return Value(IndexSetObject::create(std::move(r)));
}
// The keyed archive of a value, wrapped as data, as it appears in the encoded form.
Value archive(const Value& v) {
  return Value::data(*keyedArchive(v));
}
// The trailing element the encoding appends to an array: the index marker string followed by the
// archived set of positions.
Value marker(std::vector<IndexRange> r) {
  return Value(Array{Value(kArchivedIndexesMarker), archive(indexes(std::move(r)))});
}
Value dict(std::vector<std::pair<std::string, Value>> entries) {
  Value d = Value::dictionary();
  for (auto& [k, v] : entries) d.set(k, std::move(v));
  return d;
}

const Value kUrl(UrlObject::create("https://host/x"));
const Value kOpaque(std::make_shared<Opaque>());

TEST(CompatEncodingTest, EncodesEachKindAndDecodesBack) {
  const Value plain = dict({{"s", Value("text")},
                            {"n", Value::integer(-3)},
                            {"b", Value::boolean(true)},
                            {"r", Value::real(0.5)},
                            {"d", Value::date(12)},
                            {"x", Value::data("\0")},
                            {"a", Value(Array{Value("a"), dict({{"k", Value("v")}})})}});
  struct Case {
    const char* what;
    Value input;
    Value encoded;
    const char* logLine = nullptr;
    // Set when dropped values make the decoded form differ from the input.
    std::optional<Value> decoded = std::nullopt;  // decoding the encoded form, if not the input
  };
  const Case cases[] = {
      {"plain values stay, without markers", plain, plain},
      {"an archivable value becomes its archive, named in the marker",
       dict({{"url", kUrl}, {"s", Value("t")}}),
       dict({{"url", archive(kUrl)},
             {"s", Value("t")},
             {kArchivedKeysMarker, archive(strings({Value("url")}))}})},
      {"[string, object, string] gains the index marker {1}",
       Value(Array{Value("a"), kUrl, Value("b")}),
       Value(Array{Value("a"), archive(kUrl), Value("b"), marker({{1, 1}})})},
      {"a dropped first element moves the archive to position 0", Value(Array{kOpaque, kUrl}),
       Value(Array{archive(kUrl), marker({{0, 1}})}),
       "Cannot make object <Opaque> property list compatible!", Value(Array{kUrl})},
      {"a dropped dictionary value names value and key", dict({{"k", kOpaque}, {"s", Value("t")}}),
       dict({{"s", Value("t")}}), "Cannot make object <Opaque> for key k property list compatible!",
       dict({{"s", Value("t")}})},
      {"nested containers carry their own markers",
       dict({{"list", Value(Array{kUrl})}, {"u", kUrl}}),
       dict({{"list", Value(Array{archive(kUrl), marker({{0, 1}})})},
             {"u", archive(kUrl)},
             {kArchivedKeysMarker, archive(strings({Value("u")}))}})},
      {"a caller's array ending in a marker look-alike survives",
       Value(Array{Value("x"), Value(Array{Value(kArchivedIndexesMarker), Value("y")})}),
       Value(
           Array{Value("x"), Value(Array{Value(kArchivedIndexesMarker), Value("y")}), marker({})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    Value encoded;
    std::optional<Value> decoded;
    // Dictionaries and arrays each have their own encode and decode pair; every case takes one
    // path or the other.
    if (const Dictionary* d = c.input.asDictionary()) {
      encoded = Value(propertyListDictionary(*d));
      if (auto back = dictionaryWithPropertyListDictionary(*encoded.asDictionary()))
        decoded = Value(*back);
    } else {
      encoded = Value(propertyListArray(*c.input.asArray()));
      if (auto back = arrayWithPropertyListArray(*encoded.asArray())) decoded = Value(*back);
    }
    EXPECT_EQ(encoded, c.encoded) << encoded.description();
    ASSERT_TRUE(decoded);
    // The decoded value must equal the input unless the case names what is left after a value was
    // dropped.
    EXPECT_EQ(*decoded, c.decoded.value_or(c.input)) << decoded->description();
    // A dropped value gives exactly one log line, and every other case gives none.
    EXPECT_EQ(log.texts(),
              c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
  }
}

TEST(CompatEncodingTest, UnreadableArchivesMakeTheWholeDecodeAbsent) {
  const Value bad = Value::data("bplist00 not really");
  // Any bad piece, however deep, makes the whole decode absent: an archive that cannot be read, a
  // keys marker that cannot be read, a keys marker holding an index set, or a nested array with
  // the marker string but no archive.
  const Value cases[] = {
      dict({{"u", bad}, {kArchivedKeysMarker, archive(strings({Value("u")}))}}),
      dict({{"u", archive(kUrl)}, {kArchivedKeysMarker, bad}}),
      dict({{kArchivedKeysMarker, archive(indexes({{0, 1}}))}}),  // a marker of the wrong class
      dict({{"deep", dict({{"list", Value(Array{bad, marker({{0, 1}})})}})}}),
      dict({{"list", Value(Array{Value("a"), Value(Array{Value(kArchivedIndexesMarker)})})}}),
  };
  for (const Value& c : cases) {
    EXPECT_FALSE(dictionaryWithPropertyListDictionary(*c.asDictionary())) << c.description();
  }
}

TEST(CompatEncodingTest, SerialisesDirectlyWhenItCanAndLogsWhenItCannot) {
  testing::LogCapture log;
  const Value plain = dict({{"k", Value("v")}});
  // A dictionary of plain values serialises to the same bytes as the XML writer produces.
  EXPECT_EQ(_dataForDictionary1(*plain.asDictionary(), true), writeXmlPropertyList(plain));
  const Value withObject = dict({{"u", kUrl}});
  // An archivable value is not serialised directly, and neither is a control character in a
  // string; each failure adds one log line, two in all.
  EXPECT_FALSE(_dataForDictionary1(*withObject.asDictionary(), false));
  const Value badText = dict({{"k", Value("\x01")}});
  EXPECT_FALSE(_dataForDictionary1(*badText.asDictionary(), true));
  EXPECT_EQ(log.texts().size(), 2u);
}

TEST(ServerAddressTest, VornHostFromUrlGivesTheHostOfEachUrlForm) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ldaps://od.example.com:636", "od.example.com"}, {"ldap://10.0.0.5", "10.0.0.5"},
      {"od.example.com:389", "od.example.com"},         {"ldap://od/dc=vorn,dc=test", "od"},
      {"ldap://[fe80::1]:389/dc=x", "fe80::1"},         {"fe80::1", "fe80::1"},
  };
  // The host is taken from a URL with or without a scheme, port or path, and an IPv6 host loses
  // its brackets.
  for (const auto& [url, host] : rows) EXPECT_EQ(vornHostFromURL(url), host) << url;
}

TEST(ServerAddressTest, CastmgrUrlBracketsOnlyIpv6AndRefusesWhatIsNoHost) {
  // IPv6 hosts are bracketed, and every URL uses port 311 and the castmgr_san command path.
  EXPECT_EQ(castmgrUrl("::1"), "https://[::1]:311/commands/castmgr_san");
  EXPECT_EQ(castmgrUrl("10.1.2.3"), "https://10.1.2.3:311/commands/castmgr_san");
  EXPECT_EQ(castmgrUrl("mdc-1.example.com"), "https://mdc-1.example.com:311/commands/castmgr_san");
  for (const char* host :
       {"evil/x?", "a@b", "[::1]", "h:1", "", "-a.b", "a..b", "::1%lo", "a b", "1.2.3"}) {
    EXPECT_EQ(castmgrUrl(host), std::nullopt) << host;
  }
}

}  // namespace
}  // namespace kolt
