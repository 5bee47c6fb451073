// The search service's flags and the hash that tells two lists apart.
#include "volumes/querix_flags.h"

#include <gtest/gtest.h>

namespace kolt {
namespace {

TEST(QuerixFlags, EnabledAndListGiveTheBits) {
  // The hash starts at 99 so the check can tell a written zero from an untouched value; `hashed`
  // says whether a nonzero hash is expected.
  const auto flags = [](std::optional<bool> enabled, std::optional<Array> list, bool hashed) {
    Value config;
    if (enabled) config.set("enableQuerixServer", Value::boolean(*enabled));
    if (list) config.set("querixServerVolumeList", Value(*list));
    std::uint64_t hash = 99;
    const int bits = querixServerFlagsForConfig(&config, &hash);
    EXPECT_EQ(hash != 0, hashed);
    return bits;
  };
  std::uint64_t hash = 99;
  // A null config gives no bits and still zeroes the hash.
  EXPECT_EQ(querixServerFlagsForConfig(nullptr, &hash), 0);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(flags(std::nullopt, std::nullopt, false), 0);
  // When the service is disabled, a list yields neither bits nor a hash.
  EXPECT_EQ(flags(false, Array{Value("v")}, false), 0);
  EXPECT_EQ(flags(true, std::nullopt, false), 1);
  // Enabled with a list sets both bits (1 | 2 = 3) and a nonzero hash.
  EXPECT_EQ(flags(true, Array{Value("v1"), Value("v2")}, true), 3);
}

TEST(QuerixFlags, EqualListsHashEquallyAndDifferentListsDiffer) {
  // Integer 1 and real 1.0 compare equal, so equal lists must hash equally whatever the number's
  // type.
  const Value a(Array{Value("v1"), Value::integer(1), Value::date(100)});
  const Value sameNumber(Array{Value("v1"), Value::real(1.0), Value::date(100)});
  ASSERT_EQ(a, sameNumber);
  EXPECT_EQ(hashValue(a), hashValue(sameNumber));
  EXPECT_EQ(hashValue(Value::integer(-5)), hashValue(Value::real(-5.0)));
  // 2^63 lies past the signed 64-bit range, yet it still equals its real form and must hash the
  // same.
  ASSERT_EQ(Value::uinteger(1ULL << 63), Value::real(9223372036854775808.0));
  EXPECT_EQ(hashValue(Value::uinteger(1ULL << 63)), hashValue(Value::real(9223372036854775808.0)));
  EXPECT_NE(hashValue(a),
            hashValue(Value(Array{Value("v2"), Value::integer(1), Value::date(100)})));
  // One element "ab" and the two elements "a" and "b" must hash differently, so element boundaries
  // count.
  EXPECT_NE(hashValue(Value(Array{Value("ab")})), hashValue(Value(Array{Value("a"), Value("b")})));
}

}  // namespace
}  // namespace kolt
