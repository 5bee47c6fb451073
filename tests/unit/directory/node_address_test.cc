#include "platform/directory/node_address.h"

#include <gtest/gtest.h>

namespace kolt {
namespace {

TEST(NodeAddressTest, ParsesEveryNameForm) {
  auto url = parseNodeName("/LDAPv3/ldap://ds.example.com:1389");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, LdapScheme::kLdap);
  EXPECT_EQ(url->host, "ds.example.com");
  EXPECT_EQ(url->port, 1389);
  auto bare = parseNodeName("/LDAPv3/10.0.0.5");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 389);
  EXPECT_EQ(bare->url, "ldap://10.0.0.5");
  auto secure = parseNodeName("/LDAPv3/LDAPS://[fe80::1]/");
  ASSERT_TRUE(secure);
  EXPECT_EQ(connectionUrl(*secure, ""), "ldaps://[fe80::1]:636");
  auto local = parseNodeName("/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->socketPath, "/var/run/ldapi");
  EXPECT_EQ(connectionUrl(*local, "/tmp/sand box/var/run/ldapi"),
            "ldapi://%2Ftmp%2Fsand%20box%2Fvar%2Frun%2Fldapi");
  EXPECT_EQ(parseNodeName("/LDAPv3/ldapi://")->socketPath, kDefaultLdapiSocket);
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
      {"/LDAPv3/ldap://10.1.2.3", true},
      {"/LDAPv3/ds.example.com", true},
      {"/LDAPv3/ldap://[fe80::1]:389", true},
      {"/LDAPv3/ldap://localhost.example.com", true},
      {"/LDAPv3/ldap://x.localhost", true},  // a resolver may send it anywhere
      {"/LDAPv3/ldap://128.0.0.1", true},
      {"/LDAPv3/ldap://127.0.0.1:1389", false},
      {"/LDAPv3/127.5.6.7", false},
      {"/LDAPv3/LocalHost.", false},
      {"/LDAPv3/ldap://[::1]", false},
      {"/LDAPv3/ldap://[::ffff:127.0.0.1]", false},
      {"/LDAPv3/ldaps://10.1.2.3", false},
      {"/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi", false},
  };
  for (const auto& [name, required] : cases) {
    EXPECT_EQ(startTlsRequiredBeforeBind(*parseNodeName(name)), required) << name;
  }
}

}  // namespace
}  // namespace kolt
