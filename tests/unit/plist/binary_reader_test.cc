// The binary reader: every object kind, shared references, and hostile
// lists (cycles, reference bombs, deep nesting, bad offsets) failing cleanly.
#include <gtest/gtest.h>

#include "unit/plist/plist_test_support.h"

namespace kolt::plist_test {
namespace {

using B = BplistBuilder;

// A list of `objects`, the first one the top.
std::string listOf(std::vector<std::string> objects) {
  B b;
  for (std::string& o : objects) b.add(std::move(o));
  return b.finish(0);
}
std::string single(std::string encoded) {
  return listOf({std::move(encoded)});
}

// A dictionary with a value of every kind, shared references among them,
// built by hand, and what it reads as.
std::pair<std::string, Value> richList() {
  B b;
  const std::size_t one = b.add("\x10\x01");
  const std::size_t empty = b.add(B::marker(0xA, 0));
  const std::size_t pair = b.add(b.array({one, one}));  // shared leaves, itself shared below
  const Value two(Array{Value::integer(1), Value::integer(1)});
  const std::tuple<const char*, std::string, Value> entries[] = {
      {"t", "\x09", Value::boolean(true)},
      {"f", "\x08", Value::boolean(false)},
      {"i1", "\x10\xFF", Value::integer(255)},
      {"i2", "\x11\xFF\xFE", Value::integer(65534)},
      {"i4", "\x12\xFF\xFF\xFF\xFF", Value::integer(4294967295)},
      {"i8", "\x13" + bigEndian(static_cast<std::uint64_t>(-5), 8), Value::integer(-5)},
      {"i16", "\x14" + bigEndian(0, 8) + bigEndian(UINT64_MAX, 8), Value::uinteger(UINT64_MAX)},
      {"i16neg",
       "\x14" + bigEndian(UINT64_MAX, 8) + bigEndian(static_cast<std::uint64_t>(INT64_MIN), 8),
       Value::integer(INT64_MIN)},
      {"f4", "\x22" + bigEndian(0x3FC00000, 4), Value::real(1.5)},
      {"f8", "\x23" + bigEndian(0xBFF0000000000000, 8), Value::real(-1.0)},
      {"date", "\x33" + bigEndian(0xC1E7BF48E0000000, 8), Value::date(-3187296000.0)},
      {"data", B::marker(4, 3) + std::string("\0\1\0", 3), Value::data(std::string("\0\1\0", 3))},
      {"ascii", B::ascii(std::string("a\0b", 3)), Value(std::string("a\0b", 3))},
      {"utf16", B::utf16({0x0063, 0x00E9, 0x65E5, 0xD83D, 0xDE00}),
       Value("c\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80")},
      {"long", B::ascii(std::string(20, 'x')), Value(std::string(20, 'x'))},  // extended count
      {"array", b.array({pair, empty, pair}), Value(Array{two, Value::array(), two})},
  };
  std::vector<std::size_t> keys, values;
  Value expected = Value::dictionary();
  for (const auto& [key, encoded, value] : entries) {
    keys.push_back(b.add(B::ascii(key)));
    values.push_back(b.add(encoded));
    expected.set(key, value);
  }
  return {b.finish(b.add(b.dict(keys, values))), expected};
}

TEST(BinaryReaderTest, ReadsEveryKind) {
  const auto [list, expected] = richList();
  EXPECT_EQ(read(list), dump(expected));
}

TEST(BinaryReaderTest, WideReferencesAndOffsets) {
  for (int refSize : {1, 2, 3, 4, 8}) {
    for (int offsetSize : {1, 2, 4, 8}) {
      B b(refSize, offsetSize);
      const std::size_t s = b.add(B::ascii("v"));
      const std::optional<Value> v = parsePropertyList(b.finish(b.add(b.array({s, s}))));
      ASSERT_TRUE(v) << refSize << " " << offsetSize;
      EXPECT_EQ(v->asArray()->size(), 2u);
    }
  }
}

struct Refusal {
  std::string list;
  const char* reason;  // null: reads
  ParseLimits limits = {};
};

// Each list reads, or fails with its reason and the reader's prefix.
void expectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    const std::string reason = read(c.list, c.limits);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason.rfind("refused", 0), std::string::npos) << hex(c.list.substr(0, 64));
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.reason << ": " << reason;
      EXPECT_EQ(reason.rfind("refused: binary property list: ", 0), 0u) << reason;
    }
  }
}

TEST(BinaryReaderTest, RefusesBadObjectsKeysAndCycles) {
  const B b;
  expectRefusals({
      {single("\x80\x01"), "UID"},
      {single("\x81\x00\x01"), "UID"},
      {single(B::marker(0xC, 0)), "sets"},
      {single(B::marker(0xB, 0)), "sets"},
      {single(std::string(1, '\0')), "null"},
      {single("\x0F"), "fill objects"},
      {single("\x07"), "unknown marker"},
      {single("\x70"), "unknown marker"},
      {single("\xF0"), "unknown marker"},
      {single("\x15\x00\x00"), "integer size"},
      {single("\x21\x00\x00"), "real size"},
      {single("\x32\x00\x00\x00\x00"), "date size"},
      {single("\x33" + bigEndian(0x7FF8000000000000, 8)), "date not finite"},
      {single("\x14" + bigEndian(1, 8) + bigEndian(0, 8)), "beyond 64 bits"},
      {single("\x14" + bigEndian(UINT64_MAX, 8) + bigEndian(0, 8)), "beyond 64 bits"},
      {single(B::ascii("caf\xE9")), "byte above 127"},
      {single(B::utf16({0x0041, 0xD800})), "unpaired surrogate"},
      {single(B::utf16({0xDC00, 0x0041})), "unpaired surrogate"},
      {single(B::utf16({0xD800, 0x0041})), "unpaired surrogate"},
      {single("\x5F\x23\x00"), "bad count"},  // count not a small integer
      {single("\x5F\x10"), "truncated count"},
      // An extended count ending exactly at the offset table, and one byte into it.
      {single(std::string("\x5F\x10\x00", 3)), nullptr},
      {single(std::string("\x5F\x11\x00", 3)), "truncated count"},
      {single("\x5F\x13" + bigEndian(UINT64_MAX, 8)), "past the object area"},
      {single("\x43\x00"), "past the object area"},
      {single("\x13\x00\x00"), "past the object area"},
      // Two references that end at the offset table, and a third running into it.
      {single(std::string("\xA2\x00\x00", 3)), "contains itself"},
      {single(std::string("\xA3\x00\x00", 3)), "past the object area"},
      {listOf({b.dict({1}, {1}), "\x10\x01"}), "key is not a string"},
      {listOf({b.dict({1}, {1}), B::marker(0xA, 0)}), "key is not a string"},
      {listOf({b.array({0})}), "contains itself"},
      {listOf({b.dict({1}, {0}), B::ascii("k")}), "contains itself"},
      // Two arrays holding each other, reached after a sound sibling.
      {listOf({b.array({1, 2}), "\x09", b.array({3}), b.array({1, 2})}), "contains itself"},
      {listOf({b.dict({0}, {0})}), "contains itself"},  // its own key
  });
}

// `levels` arrays, each holding the next.
std::string nestedArrays(std::size_t levels) {
  B b(4, 4);
  for (std::size_t i = 0; i + 1 < levels; ++i) b.add(b.array({i + 1}));
  b.add(B::marker(0xA, 0));
  return b.finish(0);
}

// An array holding a chain of `levels` arrays, and an array holding the
// same chain: measured once, the chain is two levels deeper the second time.
std::string chainReachedTwice(std::size_t levels) {
  B b(2, 2);
  for (std::size_t i = 0; i + 1 < levels; ++i) b.add(b.array({i + 1}));
  b.add(B::marker(0xA, 0));
  const std::size_t again = b.add(b.array({0}));
  return b.finish(b.add(b.array({0, again})));
}

// `levels` arrays, each holding the next twice, around one `leaf`.
std::string doubling(std::string leaf, int levels, int width = 2) {
  B b;
  std::size_t node = b.add(std::move(leaf));
  for (int i = 0; i < levels; ++i) node = b.add(b.array(std::vector<std::size_t>(width, node)));
  return b.finish(node);
}

TEST(BinaryReaderTest, LimitsHoldExactlyAndFailOneBeyond) {
  B keyed;  // a key and a string of five bytes each
  keyed.add(keyed.dict({1}, {2}));
  keyed.add(B::ascii("abcde"));
  keyed.add(B::ascii("fghij"));
  const std::string dictOfTen = keyed.finish(0);
  const std::string utf16 = single(B::utf16({0x41, 0x42, 0x43}));  // counts 3 bytes a unit
  const std::string data = single(B::marker(4, 4) + "abcd");
  expectRefusals({
      {nestedArrays(512), nullptr},
      {nestedArrays(513), "nested deeper than 512"},
      {nestedArrays(100000), "nested deeper than 512"},
      {nestedArrays(3), nullptr, {.maxDepth = 3}},
      {nestedArrays(3), "nested deeper than 2", {.maxDepth = 2}},
      {chainReachedTwice(3), nullptr, {.maxDepth = 5}},
      {chainReachedTwice(3), "nested deeper than 4", {.maxDepth = 4}},
      {dictOfTen, nullptr, {.maxObjects = 3}},  // keys count
      {dictOfTen, "more than 2 objects", {.maxObjects = 2}},
      {doubling("\x10\x07", 3), nullptr, {.maxObjects = 15}},
      {doubling("\x10\x07", 3), "more than 14 objects", {.maxObjects = 14}},
      // Thirteen references to the next level, fifteen levels: 13^15 values.
      {doubling("\x10\x07", 15, 13), "shared references expand to more than"},
      {dictOfTen, nullptr, {.maxBytes = 10}},
      {dictOfTen, "more than 9 bytes", {.maxBytes = 9}},
      {doubling(B::ascii("abcde"), 1), nullptr, {.maxBytes = 10}},
      {doubling(B::ascii("abcde"), 1), "more than 9 bytes", {.maxBytes = 9}},
      {doubling(B::ascii(std::string(1000, 's')), 5, 13), "bytes"},
      {utf16, nullptr, {.maxBytes = 9}},
      {utf16, "bytes", {.maxBytes = 8}},
      {data, nullptr, {.maxBytes = 4}},
      {data, "bytes", {.maxBytes = 3}},
  });
}

std::string patched(std::string s, std::size_t at, const std::string& bytes) {
  return s.replace(at, bytes.size(), bytes);
}

TEST(BinaryReaderTest, RefusesBadTrailersAndOffsets) {
  const std::string good = single(B::ascii("x"));  // the table at 10, ending at the trailer
  const std::size_t t = good.size() - 32;
  std::vector<Refusal> cases = {
      {good, nullptr},
      {patched(good, t + 6, std::string(1, '\0')), "offset size"},
      {patched(good, t + 6, "\x09"), "offset size"},
      {patched(good, t + 7, std::string(1, '\0')), "reference size"},
      {patched(good, t + 7, "\x09"), "reference size"},
      {patched(good, t + 8, bigEndian(0, 8)), "no objects"},
      {patched(good, t + 8, bigEndian(1000, 8)), "past its end"},
      {patched(good, t + 8, bigEndian(UINT64_MAX, 8)), "past its end"},
      {patched(good, t + 16, bigEndian(1, 8)), "top object"},
      {patched(good, t + 24, bigEndian(UINT64_MAX, 8)), "offset table"},
      {patched(good, t + 24, bigEndian(3, 8)), "offset table"},
      {patched(good, t + 24, bigEndian(good.size(), 8)), "offset table"},
      {patched(good, t + 24, bigEndian(t - 1, 8)), "offset table"},  // runs into the trailer
      {patched(good, t - 2, bigEndian(0xFFFF, 2)), "offset out of range"},
      {patched(good, t - 2, bigEndian(2, 2)), "offset out of range"},
      {patched(good, t - 2, bigEndian(t, 2)), "offset out of range"},
      // The offset table starting exactly at the trailer, at the header's
      // end, or holding one object more than fits before the trailer; an
      // object starting at the table; a string one byte longer than the
      // object area.
      {patched(good, t + 24, bigEndian(t, 8)), "offset table out of range"},
      {patched(good, t + 24, bigEndian(8, 8)), "offset table out of range"},
      {patched(good, t + 8, bigEndian(2, 8)), "runs past its end"},
      {patched(good, t - 2, bigEndian(t - 2, 2)), "offset out of range"},
      {patched(good, 8, "\x52"), "past the object area"},
      {"bplist00", "too short"},
      // The smallest list: one byte of object, the table right after it.
      {single("\x09"), nullptr},
      // A reference equal to the object count, and one far past it.
      {single("\xA1\x01"), "reference out of range"},
      {single("\xA1\x07"), "reference out of range"},
  };
  // One-byte references name 256 objects, not 257.
  for (std::size_t count : {256, 257}) {
    B b;
    for (std::size_t i = 0; i < count; ++i) b.add("\x09");
    cases.push_back({b.finish(0), count == 256 ? nullptr : "reference size too small"});
  }
  expectRefusals(cases);
}

TEST(BinaryReaderTest, EveryTruncationFailsCleanly) {
  const std::string list = richList().first;
  ASSERT_EQ(read(list).rfind("refused", 0), std::string::npos);
  for (std::size_t n = 0; n < list.size(); ++n) {
    const std::string reason = read(std::string_view(list).substr(0, n));
    ASSERT_EQ(reason.rfind("refused: ", 0), 0u) << n << ": " << reason;
  }
}

}  // namespace
}  // namespace kolt::plist_test
