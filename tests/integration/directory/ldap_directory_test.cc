// The LDAP client against a private slapd: node names, credentials, records
// and their names, TLS and kolt's trust store, the custom call that fills it
// (also through loadControllerCerts), the StartTLS rule, sessions that
// reconnect, records as plain LDAP tools see them, and ldapi sockets.
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "fixtures/slapd.h"
#include "kolt/controller_helpers.h"
#include "kolt/directory.h"
#include "kolt/env.h"
#include "platform/directory/trust_store.h"

namespace kolt::testing {
namespace {

using Records = std::vector<std::unique_ptr<DirectoryRecord>>;

Records query(DirectoryNode& node, RecordType type, const std::string& name) {
  ErrorSlot error;
  auto results = node.queryRecords(type, name, Attribute::kXMLPlist, 1, &error);
  EXPECT_TRUE(results.has_value()) << printed(error);
  return results ? std::move(*results) : Records{};
}

std::string firstValue(DirectoryRecord& record) {
  auto values = record.valuesForAttribute(Attribute::kXMLPlist, nullptr);
  return values && !values->empty() ? std::string((*values)[0]) : "<none>";
}

class LdapDirectoryTest : public SharedSlapdTest {
 protected:
  Slapd& server() { return *server_; }
  std::string ldapsNode() { return "/LDAPv3/" + server().ldapsUrl(); }

  static void trust(Sandbox& box, const Slapd& s) {
    std::string ca;
    newPosixEnv("/")->readFile(s.caCertificatePath(), &ca);
    box.writeFile(std::string(kTrustStoreDirectory) + "/ca.pem", ca);
  }
  static std::size_t trustedFiles(Sandbox& box) {
    return box.listNames(std::string(kTrustStoreDirectory)).size();
  }
  // Opens `nodeName` in `box` and binds as the administrator.
  std::unique_ptr<DirectoryNode> adminNode(Sandbox& box, const std::string& nodeName,
                                           ErrorSlot* error) {
    auto node = box.env().openDirectoryNode(nodeName, error);
    if (!node || !node->setCredentials(kRecordTypeUsers, server().adminName(),
                                       server().adminPassword(), error))
      return nullptr;
    return node;
  }
};

TEST_F(LdapDirectoryTest, OpensNodesByEveryNameFormAndChecksCredentials) {
  Sandbox box;
  trust(box, server());
  const std::string hostPort = "/LDAPv3/127.0.0.1:" + std::to_string(server().ldapPort());
  for (const std::string& name : {"/LDAPv3/" + server().ldapUrl(), hostPort, ldapsNode()}) {
    ErrorSlot error;
    auto node = adminNode(box, name, &error);
    ASSERT_NE(node, nullptr) << name << ": " << printed(error);
    EXPECT_EQ(node->nodeName(), name);
    EXPECT_EQ(query(*node, RecordType::kUsers, server().adminName()).size(), 1u) << name;
  }
  auto node = box.env().openDirectoryNode(hostPort, nullptr);
  ASSERT_NE(node, nullptr);
  const std::string wrong = "wrong-" + server().adminPassword() + "-Pa55";
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {server().adminName(), wrong}, {server().adminName(), ""}, {"nobody", wrong}}) {
    ErrorSlot error;
    EXPECT_FALSE(node->setCredentials(kRecordTypeUsers, user, password, &error)) << user;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kDirectoryErrorDomain);
    EXPECT_EQ(code(error), 49) << printed(error);
    EXPECT_EQ(error->printed().find(wrong), std::string::npos) << printed(error);
  }
  // The failed bind left the node anonymous: it sees no record.
  EXPECT_TRUE(query(*node, RecordType::kUsers, server().adminName()).empty());
}

TEST_F(LdapDirectoryTest, RecordLifecycle) {
  Sandbox box;
  auto admin = adminNode(box, "/LDAPv3/" + server().ldapUrl(), nullptr);
  ASSERT_NE(admin, nullptr);
  const std::string name = "conf.Life,+=";
  ErrorSlot error;
  ASSERT_TRUE(admin->createRecord(
      RecordType::kGroups, name,
      {{Attribute::kXMLPlist, {"<plist>tools</plist>"}}, {Attribute::kFullName, {"Tools"}}},
      &error));
  // Values are stored as written, for other LDAP tools to read; octet
  // strings come as base64: "<plist>tools</plist>".
  std::string out;
  ASSERT_EQ(server().search(
                {"-b", Slapd::groupDn(name), "-s", "base", "vornXMLPlist", "displayName"}, &out),
            0)
      << out;
  EXPECT_NE(out.find("vornXMLPlist:: PHBsaXN0PnRvb2xzPC9wbGlzdD4="), std::string::npos) << out;
  EXPECT_NE(out.find("displayName: Tools"), std::string::npos) << out;
  EXPECT_EQ(admin->createRecord(RecordType::kGroups, name, {}, &error), nullptr);
  EXPECT_EQ(code(error), 68);
  Records found = query(*admin, RecordType::kGroups, name);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->recordName(), name);
  ASSERT_TRUE(found[0]->setValues(Attribute::kXMLPlist, {"<v2/>"}, &error));
  EXPECT_EQ(firstValue(*found[0]), "<v2/>");
  EXPECT_EQ(firstValue(*query(*admin, RecordType::kGroups, name).at(0)), "<v2/>");
  // A user cannot hold the configuration attribute; a group holds one value.
  auto user = admin->createRecord(RecordType::kUsers, "auth.Life", {}, &error);
  ASSERT_NE(user, nullptr) << printed(error);
  EXPECT_FALSE(user->setValues(Attribute::kXMLPlist, {"<x/>"}, &error));
  EXPECT_EQ(code(error), 65);
  EXPECT_FALSE(found[0]->setValues(Attribute::kXMLPlist, {"<a/>", "<b/>"}, &error));
  EXPECT_EQ(code(error), 19);
  // Names are exact: LDAP's case-blind matching finds "Life" for "LIFE", but
  // that is another name, and the server still refuses to create it.
  for (const auto& [type, other] : {std::pair{RecordType::kGroups, "CONF.LIFE,+="},
                                    std::pair{RecordType::kUsers, "AUTH.LIFE"}}) {
    EXPECT_TRUE(query(*admin, type, other).empty()) << other;
    EXPECT_EQ(admin->createRecord(type, other, {}, &error), nullptr);
    EXPECT_EQ(code(error), 68) << other;
  }
  ASSERT_TRUE(found[0]->deleteRecord(&error)) << printed(error);
  EXPECT_TRUE(query(*admin, RecordType::kGroups, name).empty());
  EXPECT_FALSE(found[0]->deleteRecord(&error));
  EXPECT_EQ(code(error), 32);
  EXPECT_FALSE(found[0]->setValues(Attribute::kXMLPlist, {"<v3/>"}, &error));
  EXPECT_EQ(code(error), 32);
  // Large values round-trip byte for byte.
  std::string big(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  auto large =
      admin->createRecord(RecordType::kGroups, "big", {{Attribute::kXMLPlist, {big}}}, &error);
  ASSERT_NE(large, nullptr) << printed(error);
  EXPECT_TRUE(firstValue(*query(*admin, RecordType::kGroups, "big").at(0)) == big);
}

// ldaps:// verifies the server against kolt's trust store, which the custom
// call fills: over TLS directly on an ldaps:// node, or StartTLS on an
// ldap:// one; both open before the server is trusted.
TEST_F(LdapDirectoryTest, CustomCallTrustsTheServersCertificates) {
  for (const std::string& url : {server().ldapsUrl(), server().ldapUrl()}) {
    Sandbox box;
    ErrorSlot error;
    auto node = box.env().openDirectoryNode("/LDAPv3/" + url, &error);
    ASSERT_NE(node, nullptr) << url << printed(error);
    // Untrusted, an ldaps:// node opens but binds to and reads nothing.
    EXPECT_EQ(adminNode(box, ldapsNode(), &error), nullptr);
    EXPECT_LT(code(error), 0) << printed(error);
    EXPECT_EQ(printed(error).find(server().adminPassword()), std::string::npos);
    error.reset();
    EXPECT_FALSE(box.env()
                     .openDirectoryNode(ldapsNode(), nullptr)
                     ->queryRecords(RecordType::kGroups, "x", Attribute::kXMLPlist, 1, &error));
    EXPECT_LT(code(error), 0) << printed(error);
    error.reset();
    ASSERT_TRUE(node->customCall(kCustomCallClientAddCACerts, &error)) << url << printed(error);
    EXPECT_EQ(trustedFiles(box), 1u) << url;  // the CA, not the server's own certificate
    EXPECT_NE(adminNode(box, ldapsNode(), &error), nullptr) << url << printed(error);
    EXPECT_TRUE(node->setCredentials(kRecordTypeUsers, server().adminName(),
                                     server().adminPassword(), &error))
        << url << printed(error);
    // Doing it again changes nothing.
    EXPECT_TRUE(node->customCall(kCustomCallClientAddCACerts, &error));
    EXPECT_EQ(trustedFiles(box), 1u);
  }
  // loadControllerCerts makes the call for a server named by any form of
  // its URL (with a search base, or as host:port); for an ldaps:// one,
  // StartTLS on the TLS port fails first and TLS itself is used.
  const std::string hostPort = server().ldapUrl().substr(std::string("ldap://").size());
  for (const std::string& url : {server().ldapsUrl() + "/dc=vorn,dc=test", hostPort}) {
    Sandbox box;
    LogCapture logs;
    loadControllerCerts(url);
    EXPECT_FALSE(logs.contains("ClientAddCACerts returned")) << url;
    EXPECT_EQ(trustedFiles(box), 1u) << url;
    ErrorSlot error;
    EXPECT_NE(adminNode(box, ldapsNode(), &error), nullptr) << url << printed(error);
  }
}

// 0.0.0.0 reaches this machine, but the loopback rule does not know it: an
// ldap:// node naming it upgrades before it binds and before it sends a
// record (which may carry the configuration or lead to a password), and
// sends neither when the upgrade fails.
TEST_F(LdapDirectoryTest, StartTlsProtectsBindsAndRecordsSentToAnotherHost) {
  const std::string node = "/LDAPv3/ldap://0.0.0.0:" + std::to_string(server().ldapPort());
  Sandbox untrusting;
  ErrorSlot error;
  EXPECT_EQ(adminNode(untrusting, node, &error), nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->printed().find("StartTLS failed"), std::string::npos) << printed(error);
  auto anonymous = untrusting.env().openDirectoryNode(node, &error);
  ASSERT_NE(anonymous, nullptr) << printed(error);
  error.reset();
  EXPECT_EQ(anonymous->createRecord(RecordType::kGroups, "clear",
                                    {{Attribute::kXMLPlist, {"<secret/>"}}}, &error),
            nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->printed().find("StartTLS failed"), std::string::npos) << printed(error);

  Sandbox trusting;
  trust(trusting, server());
  auto admin = adminNode(trusting, node, &error);
  ASSERT_NE(admin, nullptr) << printed(error);
  EXPECT_NE(admin->createRecord(RecordType::kGroups, "over-tls",
                                {{Attribute::kXMLPlist, {"<secret/>"}}}, &error),
            nullptr)
      << printed(error);
}

// While the server is down, a node's operations and new nodes fail with -1.
// Once it is back, an open node connects again with its credentials; a
// session whose password changed meanwhile fails every operation with the
// bind's error, instead of going on anonymously.
TEST_F(LdapDirectoryTest, OpenNodesBindAgainAfterAServerRestart) {
  ASSERT_TRUE(server().addUser("rebound", "first-secret"));
  ASSERT_TRUE(server().addGroup("conf.rebound", "<rebound/>", {"rebound"}));
  Sandbox box;
  ErrorSlot error;
  auto node = box.env().openDirectoryNode("/LDAPv3/" + server().ldapUrl(), &error);
  ASSERT_NE(node, nullptr) << printed(error);
  ASSERT_TRUE(node->setCredentials(kRecordTypeUsers, "rebound", "first-secret", &error));
  auto admin = adminNode(box, "/LDAPv3/" + server().ldapUrl(), &error);
  ASSERT_NE(admin, nullptr) << printed(error);
  auto user = admin->queryRecords(RecordType::kUsers, "rebound", Attribute::kFullName, 1, &error);
  ASSERT_TRUE(user && user->size() == 1) << printed(error);
  ASSERT_TRUE((*user)[0]->changePassword(std::nullopt, "second-secret", &error));
  ASSERT_TRUE(server().stop());
  EXPECT_FALSE(admin->queryRecords(RecordType::kUsers, "rebound", Attribute::kFullName, 1, &error));
  EXPECT_EQ(code(error), -1) << printed(error);
  EXPECT_EQ(box.env().openDirectoryNode("/LDAPv3/" + server().ldapUrl(), &error), nullptr);
  EXPECT_EQ(code(error), -1) << printed(error);
  std::string startError;
  ASSERT_TRUE(server().restart(&startError)) << startError;
  EXPECT_TRUE(admin->createRecord(RecordType::kGroups, "after", {}, &error)) << printed(error);
  for (int attempt = 0; attempt < 2; ++attempt) {
    error.reset();
    EXPECT_FALSE(
        node->queryRecords(RecordType::kGroups, "conf.rebound", Attribute::kXMLPlist, 1, &error));
    EXPECT_EQ(code(error), 49) << attempt << printed(error);
    EXPECT_EQ(error->printed().find("second-secret"), std::string::npos);
  }
  EXPECT_TRUE(node->setCredentials(kRecordTypeUsers, "rebound", "second-secret", &error));
  auto found =
      node->queryRecords(RecordType::kGroups, "conf.rebound", Attribute::kXMLPlist, 1, &error);
  ASSERT_TRUE(found) << printed(error);
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(LdapDirectoryTest, LdapiSocketPathsStayShort) {
  Sandbox box;
  ErrorSlot error;
  EXPECT_EQ(box.env().openDirectoryNode("/LDAPv3/ldapi://%2F" + std::string(120, 'x'), &error),
            nullptr);
  EXPECT_EQ(code(error), -9);
}

TEST_F(LdapDirectoryTest, AnLdapiNodeOutlivesAServerRestart) {
  // A request written to a Unix socket whose server is gone raises SIGPIPE,
  // which would end the caller's process: the node must notice and connect
  // again, also when it is destroyed while the server is down.
  std::unique_ptr<Env> env = newPosixEnv("/");  // the socket's host path as it is
  ErrorSlot error;
  const std::string nodeName = "/LDAPv3/" + server().ldapiUrl();
  auto node = env->openDirectoryNode(nodeName, &error);
  auto doomed = env->openDirectoryNode(nodeName, &error);
  ASSERT_TRUE(node && doomed) << printed(error);
  ASSERT_TRUE(server().restart());
  auto found =
      node->queryRecords(RecordType::kUsers, server().adminName(), Attribute::kFullName, 1, &error);
  ASSERT_TRUE(found) << printed(error);
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(server().stop());
  doomed.reset();
  EXPECT_FALSE(node->queryRecords(RecordType::kUsers, server().adminName(), Attribute::kFullName, 1,
                                  &error));
}

}  // namespace
}  // namespace kolt::testing
