// Directory node names and their servers, DN escaping, and the Env's
// search-base cache, which stays small whatever servers a caller names.
#include "platform/directory/node_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolt/env.h"
#include "platform/directory/ldap_escape.h"

namespace kolt {
namespace {

using namespace std::string_literals;

// Each name form, and the URL its connection uses (an ldapi socket mapped
// below a root).
TEST(NodeAddressTest, ParsesEveryNameForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/LDAPv3/ldap://ds.example.com:1389", "ldap://ds.example.com:1389"},
      {"/LDAPv3/10.0.0.5", "ldap://10.0.0.5:389"},
      {"/LDAPv3/LDAPS://[fe80::1]/", "ldaps://[fe80::1]:636"},
      {"/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi", "ldapi://%2Ftmp%2Fsand%20box%2Fvar%2Frun%2Fldapi"},
      {"/LDAPv3/ldapi://", "ldapi://%2Ftmp%2Fsand%20box%2Fvar%2Frun%2Fslapd%2Fldapi"},
  };
  for (const auto& [name, url] : cases) {
    const auto address = parseNodeName(name);
    ASSERT_TRUE(address) << name;
    EXPECT_EQ(connectionUrl(*address, "/tmp/sand box" + address->socketPath), url) << name;
  }
  EXPECT_EQ(parseNodeName("/LDAPv3/10.0.0.5")->url, "ldap://10.0.0.5");
  EXPECT_EQ(serverKey(*parseNodeName("/LDAPv3/DS.Example.com")),
            serverKey(*parseNodeName("/LDAPv3/ldap://ds.example.com:389")));
}

TEST(NodeAddressTest, RefusesWhatIsNoServer) {
  for (const char* name :
       {"", "/LDAPv3/", "LDAPv3/ldap://h", "/Local/Default", "/LDAPv3/ldap://", "/LDAPv3/:389",
        "/LDAPv3/ldap://h/dc=x", "/LDAPv3/ldap://h?uid", "/LDAPv3/ldap://u@h", "/LDAPv3/h:0",
        "/LDAPv3/h:65536", "/LDAPv3/h:1x", "/LDAPv3/h:", "/LDAPv3/ftp://h", "/LDAPv3/[::1",
        "/LDAPv3/ldapi://tmp%2Fx", "/LDAPv3/ldapi://%2Fa%2", "/LDAPv3/ldapi://%2Fa%00b",
        "/LDAPv3/ldap://h h"}) {
    EXPECT_FALSE(parseNodeName(name)) << name;
  }
}

TEST(NodeAddressTest, StartTlsIsRequiredExactlyForPlainLdapToAnotherHost) {
  const std::pair<const char*, bool> cases[] = {
      {"/LDAPv3/ldap://10.1.2.3", true},      {"/LDAPv3/ds.example.com", true},
      {"/LDAPv3/ldap://[fe80::1]:389", true}, {"/LDAPv3/ldap://localhost.example.com", true},
      {"/LDAPv3/ldap://x.localhost", true},  // a resolver may send it anywhere
      {"/LDAPv3/ldap://128.0.0.1", true},     {"/LDAPv3/ldap://127.0.0.1:1389", false},
      {"/LDAPv3/127.5.6.7", false},           {"/LDAPv3/LocalHost.", false},
      {"/LDAPv3/ldap://[::1]", false},        {"/LDAPv3/ldap://[::ffff:127.0.0.1]", false},
      {"/LDAPv3/ldaps://10.1.2.3", false},    {"/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi", false},
  };
  for (const auto& [name, required] : cases) {
    EXPECT_EQ(startTlsRequiredBeforeBind(*parseNodeName(name)), required) << name;
  }
}

// Every value that means something in a DN escapes to one RDN value that
// parses back to itself (a multi-valued RDN or another path would not).
TEST(LdapEscapeTest, EscapedValuesParseBackToOneValue) {
  const std::string values[] = {
      "a,cn=users,dc=x", "a+uid=b",    " both ", "#hash", "back\\slash", "x\"y",
      "nön ASCII 日本",  "nul\0byte"s, "=",      ";",     "<>",          " ",
  };
  for (const std::string& value : values) {
    const std::string dn = "cn=" + escapeDnValue(value) + ",cn=groups,dc=example,dc=com";
    EXPECT_EQ(firstRdnValue(dn), value) << dn;
  }
}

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
