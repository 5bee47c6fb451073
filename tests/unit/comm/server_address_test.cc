// How server names become hosts and URLs, before anything is contacted.
#include <gtest/gtest.h>

#include "comm/castmgr_exchange.h"
#include "kolt/server_requests.h"

namespace kolt::testing {
namespace {

// Each row pairs a URL form with the host expected from it. Scheme, port, path and IPv6 brackets
// are stripped, and a bare IPv6 literal stays whole rather than being cut at a colon as if that
// were a port.
TEST(ServerAddressTest, VornHostFromUrlGivesTheHostOfEachUrlForm) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ldaps://od.example.com:636", "od.example.com"}, {"ldap://10.0.0.5", "10.0.0.5"},
      {"od.example.com:389", "od.example.com"},         {"ldap://od/dc=vorn,dc=test", "od"},
      {"ldap://[fe80::1]:389/dc=x", "fe80::1"},         {"fe80::1", "fe80::1"},
  };
  for (const auto& [url, host] : rows) EXPECT_EQ(vornHostFromURL(url), host) << url;
}

// Only an IPv6 literal is bracketed, and the port and path are fixed. A path, query, user part,
// existing brackets, a port, an empty string, a leading hyphen, an empty label, a zone suffix, a
// space or a three-part dotted number each gives nullopt.
TEST(ServerAddressTest, CastmgrUrlBracketsOnlyIpv6AndRefusesWhatIsNoHost) {
  EXPECT_EQ(castmgrUrl("::1"), "https://[::1]:311/commands/castmgr_san");
  EXPECT_EQ(castmgrUrl("10.1.2.3"), "https://10.1.2.3:311/commands/castmgr_san");
  EXPECT_EQ(castmgrUrl("mdc-1.example.com"), "https://mdc-1.example.com:311/commands/castmgr_san");
  for (const char* host : {"evil/x?", "a@b", "[::1]", "h:1", "", "-a.b", "a..b", "::1%lo", "a b", "1.2.3"}) {
    EXPECT_EQ(castmgrUrl(host), std::nullopt) << host;
  }
}

}  // namespace
}  // namespace kolt::testing
