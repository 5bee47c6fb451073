// The name-server file on disk: exact bytes and round trips.
#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "volumes/nameservers.h"

namespace kolt {
namespace {

// Addresses written from a list mixing dictionary entries and bare strings are read back as
// dictionaries when a map is given, and as plain strings when it is not.
TEST(NameServerFile, AddressesOnlyOneALineAndBackThroughTheMap) {
  testing::Sandbox sandbox;
  // A missing file reads as an empty list.
  EXPECT_TRUE(read_fsnameservers(nullptr).empty());  // no file yet
  Dictionary a, map;
  a.set("addr", "10.0.0.1");
  a.set("uuid", "UUID-A");
  map.set("10.0.0.1", "UUID-A");
  const Array list{Value(a), Value("10.0.0.2")};
  ASSERT_TRUE(write_fsnameservers(list));
  // Only addresses are written, one per line, each ending in a line feed; the "uuid" is dropped.
  EXPECT_EQ(sandbox.readFile(kFsnameserversPath), "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(sandbox.fileMode(kFsnameserversPath), 0644u);
  Dictionary b;
  b.set("addr", "10.0.0.2");
  EXPECT_EQ(read_fsnameservers(&map), (Array{Value(a), Value(b)}));
  EXPECT_EQ(read_fsnameservers(nullptr), fsnameservers_without_uuids(list));

  // An empty list leaves an empty file behind.
  ASSERT_TRUE(write_fsnameservers({}));
  EXPECT_EQ(sandbox.readFile(kFsnameserversPath), "");
}

}  // namespace
}  // namespace kolt
