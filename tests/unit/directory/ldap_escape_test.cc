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

}  // namespace
}  // namespace kolt
