// How server names become hosts, before anything is contacted.
#include <gtest/gtest.h>

#include "kolt/server_requests.h"

namespace kolt::testing {
namespace {

TEST(ServerAddressTest, VornHostFromUrlGivesTheHostOfEachUrlForm) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ldaps://od.example.com:636", "od.example.com"}, {"ldap://10.0.0.5", "10.0.0.5"},
      {"od.example.com:389", "od.example.com"},         {"ldap://od/dc=vorn,dc=test", "od"},
      {"ldap://[fe80::1]:389/dc=x", "fe80::1"},         {"fe80::1", "fe80::1"},
  };
  for (const auto& [url, host] : rows) EXPECT_EQ(vornHostFromURL(url), host) << url;
}

}  // namespace
}  // namespace kolt::testing
