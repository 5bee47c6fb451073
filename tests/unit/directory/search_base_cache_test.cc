// The Env's search-base cache stays small whatever servers a caller names.
#include <gtest/gtest.h>

#include <string>

#include "kolt/env.h"

namespace kolt {
namespace {

TEST(SearchBaseCacheTest, StaysSmallAndKeepsTheEntryJustStored) {
  SearchBaseCache cache;
  const std::size_t many = SearchBaseCache::kMaxServers * 3;
  auto key = [](std::size_t i) { return "ldap://host" + std::to_string(i) + ":389"; };
  for (std::size_t i = 0; i < many; ++i) {
    cache.store(key(i), {{"dc=s" + std::to_string(i)}, "dc=s" + std::to_string(i)});
    auto entry = cache.find(key(i));
    ASSERT_TRUE(entry.has_value()) << key(i);
    EXPECT_EQ(entry->base, "dc=s" + std::to_string(i));
  }
  // Storing a known server again replaces its entry and forgets no other.
  cache.store(key(many - 1), {{"dc=new"}, "dc=new"});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < many; ++i) kept += cache.find(key(i)).has_value();
  EXPECT_EQ(kept, SearchBaseCache::kMaxServers);
  cache.forget(key(many - 1));
  EXPECT_FALSE(cache.find(key(many - 1)).has_value());
}

}  // namespace
}  // namespace kolt
