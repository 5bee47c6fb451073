#include "platform/directory/ldap_escape.h"

#include <gtest/gtest.h>

#include <vector>

namespace kolt {
namespace {

// Every value that means something in a DN escapes to one RDN value that
// parses back to itself (a multi-valued RDN or another path would not).
TEST(LdapEscapeTest, EscapedValuesParseBackToOneValue) {
  const std::vector<std::string> values = {"a,cn=users,dc=x", "a+uid=b", " both ", "#hash",
                                           "back\\slash", "x\"y", "nön ASCII 日本",
                                           std::string("nul\0byte", 8), "=", ";", "<>", " "};
  for (const std::string& value : values) {
    const std::string dn = "cn=" + escapeDnValue(value) + ",cn=groups,dc=example,dc=com";
    EXPECT_EQ(firstRdnValue(dn), value) << dn;
  }
}

TEST(LdapEscapeTest, DnsAreComparedParsedNotAsStrings) {
  EXPECT_TRUE(sameDn("uid=a\\2Cb,cn=users,dc=x", "UID=a\\,b, cn=users,DC=x"));
  EXPECT_TRUE(sameDn("cn=\\#x,dc=y", "cn=\\23x,dc=y"));
  EXPECT_FALSE(sameDn("uid=a,cn=users,dc=x", "uid=a,cn=groups,dc=x"));
  EXPECT_FALSE(sameDn("uid=a+cn=b,dc=x", "uid=a\\+cn\\=b,dc=x"));
  EXPECT_FALSE(sameDn("not a dn", "not a dn"));
  EXPECT_FALSE(firstRdnValue("uid=a+cn=b,dc=x"));
}

}  // namespace
}  // namespace kolt
