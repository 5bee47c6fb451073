// The keyed archive: archives the platform wrote restore to what they hold,
// ours have their structure, every built-in class round-trips, and hostile
// archives are refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kolt/archivable.h"
#include "plist/archive_uid.h"
#include "plist/binary_writer.h"
#include "plist/parse_budget.h"
#include "plist/readers.h"

namespace kolt {
namespace {

using plist_internal::ArchiveUid;

Value object(std::shared_ptr<const ArchivableObject> o) {
  return Value(std::move(o));
}
// Builds a UID value naming entry `i` of an archive's "$objects" array; index 0 is the "$null"
// entry that `archiveOf` inserts.
Value uid(std::uint64_t i) {
  return ArchiveUid::value(i);
}
Value numbers(std::vector<int> ns, bool isMutable) {
  std::vector<Value> members;
  for (int n : ns) members.push_back(Value::integer(n));
  return object(SetObject::create(std::move(members), isMutable));
}

// Reads the whole fixture as raw bytes; a missing file leaves the stream failed and yields an
// empty string, which the caller asserts against.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(KOLT_SOURCE_DIR) + "/tests/fixtures/keyed-archives/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the archive as a plain binary property list under a one-megabyte budget; on failure it
// records a test failure with the reader's reason and returns a default Value so comparisons still
// run.
Value plistOf(const std::string& archive) {
  std::string reason;
  auto v = plist_internal::readBinary(archive, plist_internal::ParseBudget::resolve({}, 1 << 20),
                                      &reason, true);
  EXPECT_TRUE(v) << reason;
  return v ? *v : Value();
}

// An archive's tree with every UID replaced by the entry it names and set
// members in printed order: what "the same structure" compares.
Value resolved(const Array& objects, const Value& v) {
  // Follows each UID into the entry it names, recursively, so two archives that number their
  // entries differently still resolve to equal trees; `at` throws on an index past the array.
  if (const auto* u = v.asObjectOf<ArchiveUid>()) return resolved(objects, objects.at(u->index()));
  if (const Array* a = v.asArray()) {
    Array out;
    for (const Value& e : *a) out.push_back(resolved(objects, e));
    // Every array is sorted by its printed form, not just set members, so member order never
    // affects the comparison; class chains in "$classes" are sorted too.
    std::sort(out.begin(), out.end(),
              [](const Value& x, const Value& y) { return x.description() < y.description(); });
    return Value(std::move(out));
  }
  if (const Dictionary* d = v.asDictionary()) {
    Dictionary out;
    for (const auto& [k, e] : *d)
      out.set(k, k == "$objects" ? Value::integer(0) : resolved(objects, e));
    return Value(std::move(out));
  }
  return v;
}

Value structure(const std::string& archive) {
  const Value p = plistOf(archive);
  const Array* objects = p.findArray("$objects");
  // Without "$objects" the result is an empty Value, so the caller's comparison fails unless
  // neither archive has one.
  if (objects == nullptr) return Value();
  Value out = resolved(*objects, p);
  out.set("objectCount", Value::uinteger(objects->size()));
  return out;
}

// 50 below INT64_MAX, so the range {kNearTop, 50} ends just before 2^63 - 1: its last index is
// 0x7FFFFFFFFFFFFFFE.
constexpr std::uint64_t kNearTop = 0x7FFFFFFFFFFFFFFFull - 50;

TEST(KeyedArchiveTest, PlatformArchivesRestoreAndOursMatchTheirStructure) {
  // The ranges are far apart, so none of them touch or merge.
  const std::vector<IndexRange> many{{0, 50}, {100, 50}, {1000, 50}, {kNearTop, 50}};
  const struct {
    const char* file;
    Value expected;
  } cases[] = {
      {"NSSet-Empty.archive", numbers({}, false)},
      {"NSMutableSet-Empty.archive", numbers({}, true)},
      {"NSSet-Numbers.archive", numbers({1, 2, 3, 4, 5}, false)},
      {"NSMutableSet-Numbers.archive", numbers({1, 2, 3, 4, 5}, true)},
      {"NSIndexSet-Empty.archive", object(IndexSetObject::create({}))},
      {"NSMutableIndexSet-Empty.archive", object(IndexSetObject::create({}, true))},
      {"NSIndexSet-OneRange.archive", object(IndexSetObject::create({{0, 50}}))},
      {"NSMutableIndexSet-OneRange.archive", object(IndexSetObject::create({{0, 50}}, true))},
      {"NSIndexSet-ManyRanges.archive", object(IndexSetObject::create(many))},
      {"NSMutableIndexSet-ManyRanges.archive", object(IndexSetObject::create(many, true))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string theirs = readFixture(c.file);
    ASSERT_FALSE(theirs.empty());
    std::optional<Error> error;
    std::optional<Value> restored = keyedUnarchive(theirs, &error);
    ASSERT_TRUE(restored) << error->printed();
    EXPECT_EQ(*restored, c.expected) << restored->description();
    // The class name is compared separately so that a mutable and an immutable set with equal
    // members still have to be told apart.
    EXPECT_EQ(restored->asObject()->className(), c.expected.asObject()->className());
    // Our archive is compared with the platform's by structure, not bytes, since entry order and
    // numbering may differ.
    const std::optional<std::string> ours = keyedArchive(c.expected);
    ASSERT_TRUE(ours);
    EXPECT_EQ(structure(*ours), structure(theirs)) << structure(*ours).description();
  }
}

TEST(KeyedArchiveTest, BuiltInClassesRoundTrip) {
  const auto base = UrlObject::create("https://example.org/dir/");
  std::array<std::uint8_t, 16> bytes{};
  // Byte i is i * 17: 0x00, 0x11, ... 0xFF, which gives the UUID text checked below.
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  const Value values[] = {
      object(SetObject::create({Value("b"), Value("a\xC3\xA9"), Value("b"), Value::real(2.5),
                                Value::boolean(true), Value::data("\x01\x02"), Value::date(-1.5),
                                Value::uinteger(UINT64_MAX)})),
      object(IndexSetObject::create({{7, 1}, {3, 2}, {5, 2}, {1u << 20, 1u << 20}}, true)),
      object(UuidObject::create(bytes)),
      object(UrlObject::create("file.txt", base)),
      object(NullObject::create()),
      Value("plain string"),
  };
  for (const Value& v : values) {
    std::optional<std::string> archive = keyedArchive(v);
    ASSERT_TRUE(archive) << v.description();
    std::optional<Error> error;
    std::optional<Value> back = keyedUnarchive(*archive, &error);
    ASSERT_TRUE(back) << v.description() << ": " << error->printed();
    EXPECT_EQ(*back, v) << back->description();
  }
  // Set members are kept once; the index set merged its touching ranges.
  EXPECT_EQ(values[0].asObjectOf<SetObject>()->size(), 7u);
  EXPECT_EQ(values[1].asObjectOf<IndexSetObject>()->ranges(),
            (std::vector<IndexRange>{{3, 5}, {1u << 20, 1u << 20}}));
  EXPECT_EQ(values[2].description(), "00112233-4455-6677-8899-AABBCCDDEEFF");
  // A bare dictionary is not archivable, so no archive is produced.
  EXPECT_FALSE(keyedArchive(Value::dictionary()));
  // Location kNotFound - 1 with length 2 would cover kNotFound itself, so the set is not created.
  EXPECT_FALSE(IndexSetObject::create({{IndexSetObject::kNotFound - 1, 2}}));
}

// A keyed archive around `objects` (entry 0 is "$null") with root UID 1.
std::string archiveOf(Array objects, Value root = uid(1)) {
  // Inserting "$null" first shifts the caller's first object to index 1, which is what the default
  // root UID names.
  objects.insert(objects.begin(), Value("$null"));
  Value top = Value::dictionary();
  top.set("root", std::move(root));
  Value plist = Value::dictionary();
  plist.set("$archiver", "NSKeyedArchiver");
  plist.set("$version", Value::integer(100000));
  plist.set("$top", std::move(top));
  plist.set("$objects", Value(std::move(objects)));
  std::string reason;
  return *plist_internal::writeBinary(plist, &reason);
}

// Builds an object entry whose "$class" UID names a class entry elsewhere in "$objects".
Value entry(std::uint64_t classUid, std::vector<std::pair<const char*, Value>> fields) {
  Value e = Value::dictionary();
  e.set("$class", uid(classUid));
  for (auto& [k, v] : fields) e.set(k, std::move(v));
  return e;
}

// The class chain ends at "NSObject", listing the class and its one ancestor.
Value classEntry(const char* name) {
  Value c = Value::dictionary();
  c.set("$classname", name);
  c.set("$classes", Value(Array{Value(name), Value("NSObject")}));
  return c;
}

// Layout after "$null": 1 is the index set, pointing by "NSRangeData" at 2, the data entry whose
// class is 3; 4 is the NSIndexSet class. `count` is the stored "NSRangeCount", and `pairs` holds
// the LEB128 location and length bytes.
Array indexSet(std::uint64_t count, std::string pairs) {
  return Array{entry(4, {{"NSRangeCount", Value::uinteger(count)}, {"NSRangeData", uid(2)}}),
               entry(3, {{"NS.data", Value::data(std::move(pairs))}}), classEntry("NSMutableData"),
               classEntry("NSIndexSet")};
}

TEST(KeyedArchiveTest, HostileArchivesAreRefusedWhole) {
  // Eight bytes with the continuation bit carry 56 one bits, and the final 0x7F adds seven more:
  // 2^63 - 1.
  const std::string tooBig = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F";  // 2^63 - 1 + more
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"a set that contains itself",
       archiveOf({entry(2, {{"NS.objects", Value(Array{uid(1)})}}), classEntry("NSSet")})},
      {"a UID beyond the objects",
       archiveOf({entry(2, {{"NS.objects", Value(Array{uid(1u << 30)})}}), classEntry("NSSet")})},
      {"a root UID beyond the objects", archiveOf({Value("x")}, uid(99))},
      {"a UID equal to the object count",
       archiveOf({entry(2, {{"NS.objects", Value(Array{uid(3)})}}), classEntry("NSSet")})},
      {"a root UID equal to the object count", archiveOf({Value("x")}, uid(2))},
      {"an entry without a class", archiveOf({Value(Dictionary())})},
      {"a class outside the allow-list",
       archiveOf({entry(2, {{"NS.bytes", Value::data("x")}}), classEntry("NSTask")})},
      {"a class UID naming the entry itself",
       archiveOf({entry(1, {{"NS.objects", Value(Array())}})})},
      {"a range beyond the largest index",
       archiveOf({entry(2, {{"NSRangeCount", Value::integer(1)},
                            {"NSLocation", Value::integer(INT64_MAX)},
                            {"NSLength", Value::integer(2)}}),
                  classEntry("NSIndexSet")})},
      {"an overlong LEB128 number", archiveOf(indexSet(2, "\x01\x01" + tooBig + "\x01"))},
      {"a LEB128 number running off the end", archiveOf(indexSet(2, "\x01\x01\x81"))},
      {"more ranges counted than stored", archiveOf(indexSet(1000000, "\x01\x01\x05\x05"))},
      {"bytes after the last range", archiveOf(indexSet(2, "\x01\x01\x05\x05\x07"))},
      {"a set holding a dictionary", archiveOf({entry(3, {{"NS.objects", Value(Array{uid(2)})}}),
                                                Value(Dictionary()), classEntry("NSSet")})},
      {"a UUID of 15 bytes",
       archiveOf({entry(2, {{"NS.uuidbytes", Value::data(std::string(15, 'u'))}}),
                  classEntry("NSUUID")})},
      {"nil as the root", archiveOf({Value("x")}, uid(0))},
      {"not an archive", std::string("bplist00") + std::string(40, '\0')},
  };
  // Each hostile archive must fail and also report an error, not just return nothing.
  for (const auto& c : cases) {
    std::optional<Error> error;
    EXPECT_FALSE(keyedUnarchive(c.archive, &error)) << c.what;
    EXPECT_TRUE(error) << c.what;
  }
  // Nesting beyond the depth limit: a chain of URLs, each the next one's base.
  Array chain;
  // Entries 1 to 40 are URLs whose class is entry 41; each URL's base is the next URL, the last
  // one's base is "$null", and every relative part is entry 42, the string "x/".
  for (std::uint64_t i = 1; i <= 40; ++i) {
    chain.push_back(entry(41, {{"NS.base", uid(i < 40 ? i + 1 : 0)}, {"NS.relative", uid(42)}}));
  }
  chain.push_back(classEntry("NSURL"));
  chain.push_back(Value("x/"));
  const std::string deep = archiveOf(chain);
  // Under the default limits the forty-deep chain reads.
  EXPECT_TRUE(keyedUnarchive(deep));
  // Forty URLs and the string at the chain's end: 41 levels, 300 values
  // read, each limit reached exactly and exceeded by one.
  EXPECT_TRUE(keyedUnarchive(deep, nullptr, ParseLimits{.maxDepth = 41}));
  EXPECT_FALSE(keyedUnarchive(deep, nullptr, ParseLimits{.maxDepth = 40}));
  EXPECT_TRUE(keyedUnarchive(deep, nullptr, ParseLimits{.maxObjects = 300}));
  EXPECT_FALSE(keyedUnarchive(deep, nullptr, ParseLimits{.maxObjects = 299}));
}

TEST(KeyedArchiveTest, HugeIndexSetInATinyArchiveStaysRanges) {
  // One range of 10^18 indexes, stored as a location and a length, so the archive stays small
  // however large the count is.
  const std::string archive =
      archiveOf({entry(2, {{"NSRangeCount", Value::integer(1)},
                           {"NSLocation", Value::integer(5)},
                           {"NSLength", Value::integer(1000000000000000000)}}),
                 classEntry("NSIndexSet")});
  ASSERT_LT(archive.size(), 1024u);
  std::optional<Value> v = keyedUnarchive(archive);
  ASSERT_TRUE(v);
  const auto* set = v->asObjectOf<IndexSetObject>();
  EXPECT_EQ(set->count(), 1000000000000000000u);
  // The range starts at 5 and holds 10^18 indexes, so it runs from 5 to 1000000000000000004: 4
  // lies below it and 1000000000000000005 lies just past its end.
  EXPECT_TRUE(set->contains(999999999999999999u));
  EXPECT_FALSE(set->contains(4));
  EXPECT_FALSE(set->contains(1000000000000000005u));
}

}  // namespace
}  // namespace kolt
