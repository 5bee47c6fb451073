// The LDAP client against a private slapd: node names, credentials, records
// and their names, TLS and kolt's trust store, the custom call that fills it
// (also through loadControllerCerts), the StartTLS rule, sessions that
// reconnect, records as plain LDAP tools see them, and ldapi sockets. And
// the Env's search-base cache: a node of a known server opens without
// reading the root DSE, but still connects; a cached base that the server no
// longer has is read anew once, whatever the operation that finds it out;
// ldapi and ldaps nodes keep their special ways.
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "fixtures/slapd.h"
#include "kolt/controller_helpers.h"
#include "kolt/directory.h"
#include "kolt/env.h"
#include "platform/directory/node_address.h"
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
  ASSERT_TRUE(query(*admin, RecordType::kUsers, "rebound")
                  .at(0)
                  ->changePassword(std::nullopt, "second-secret", &error));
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
  EXPECT_EQ(query(*node, RecordType::kGroups, "conf.rebound").size(), 1u);
}

TEST_F(LdapDirectoryTest, LdapiNodesRefuseLongPathsAndOutliveAServerRestart) {
  // A request written to a Unix socket whose server is gone raises SIGPIPE,
  // which would end the caller's process: the node must notice and connect
  // again, also when it is destroyed while the server is down.
  std::unique_ptr<Env> env = newPosixEnv("/");  // the socket's host path as it is
  ErrorSlot error;
  // A socket path longer than an address holds is refused.
  EXPECT_EQ(env->openDirectoryNode("/LDAPv3/ldapi://%2F" + std::string(120, 'x'), &error), nullptr);
  EXPECT_EQ(code(error), -9);
  const std::string nodeName = "/LDAPv3/" + server().ldapiUrl();
  auto node = env->openDirectoryNode(nodeName, &error);
  auto doomed = env->openDirectoryNode(nodeName, &error);
  ASSERT_TRUE(node && doomed) << printed(error);
  ASSERT_TRUE(server().restart());
  EXPECT_EQ(query(*node, RecordType::kUsers, server().adminName()).size(), 1u);
  ASSERT_TRUE(server().stop());
  doomed.reset();
  EXPECT_FALSE(node->queryRecords(RecordType::kUsers, server().adminName(), Attribute::kFullName, 1,
                                  &error));
}

constexpr const char* kLdapiNode = "/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi";

// A sandbox root whose /var/run/ldapi is the socket of the servers started
// in it; each test makes its own Envs (and so its own caches) over it.
class CacheTest : public ::testing::Test {
 protected:
  // Starts a server with `suffix` on `like`'s ports and socket (or fresh
  // ones), holding the SAN "S" whose configuration is `xml`.
  Slapd* startServer(const std::string& suffix, const std::string& xml,
                     const Slapd* like = nullptr) {
    SlapdOptions options;
    options.ldapiSocketPath = box_.root() + "/var/run/ldapi";
    options.baseDn = suffix;
    if (like) {
      options.ldapPort = like->ldapPort();
      options.ldapsPort = like->ldapsPort();
    }
    std::string error;
    auto server = Slapd::start(options, &error);
    EXPECT_NE(server, nullptr) << error;
    if (!server) return nullptr;
    EXPECT_TRUE(server->addUser("auth.S", "secret-S", &error)) << error;
    EXPECT_TRUE(server->addGroup("conf.S", xml, {"auth.S"}, &error)) << error;
    servers_.push_back(std::move(server));
    return servers_.back().get();
  }

  std::unique_ptr<Env> newEnv() { return newPosixEnv(box_.root()); }

  static std::string ldapNode(const Slapd& s) { return "/LDAPv3/" + s.ldapUrl(); }
  static std::string ldapKey(const Slapd& s) { return serverKey(*parseNodeName(ldapNode(s))); }
  static std::string ldapiKey(Env& env) {
    return "ldapi://" + percentEncodePath(env.hostPath("/var/run/ldapi"));
  }

  // The configuration of "conf.S" as the node reads it; "<absent>" otherwise.
  static std::string readConfig(DirectoryNode& node) {
    Records found = query(node, RecordType::kGroups, "conf.S");
    return found.empty() ? "<absent>" : firstValue(*found[0]);
  }

  // Opens `nodeName` in `env` as the SAN's user.
  static std::unique_ptr<DirectoryNode> openAsSan(Env& env, const std::string& nodeName,
                                                  ErrorSlot* error,
                                                  const std::string& secret = "secret-S") {
    auto node = env.openDirectoryNode(nodeName, error);
    if (!node || !node->setCredentials(kRecordTypeUsers, "auth.S", secret, error)) return nullptr;
    return node;
  }

  Sandbox box_;  // declared first, so removed after the servers stopped
  std::vector<std::unique_ptr<Slapd>> servers_;
};

TEST_F(CacheTest, ANodeOfAKnownServerTakesItsBaseFromTheCache) {
  Slapd* server = startServer("dc=vorn,dc=test", "<main/>");
  ASSERT_NE(server, nullptr);
  auto env = newEnv();
  ErrorSlot error;
  // The first opening reads the root DSE and remembers what it found.
  auto first = openAsSan(*env, ldapNode(*server), &error);
  ASSERT_NE(first, nullptr) << printed(error);
  EXPECT_EQ(env->searchBaseCache().find(ldapKey(*server)).value_or(SearchBaseCache::Entry{}).base,
            "dc=vorn,dc=test");
  // A decoy subtree with its own containers and a SAN of the same name: a
  // node that reads the root DSE never looks there, one that takes the
  // cache's word does.
  const std::string decoy = "ou=decoy,dc=vorn,dc=test";
  std::string ldif = "dn: " + decoy + "\nobjectClass: organizationalUnit\nou: decoy\n";
  for (const std::string container : {"users", "groups"})
    ldif += "\ndn: cn=" + container + "," + decoy +
            "\nobjectClass: organizationalRole\ncn: " + container + "\n";
  ldif += "\ndn: cn=conf.S,cn=groups," + decoy + "\nobjectClass: vornGroup\ncn: conf.S\n" +
          "vornXMLPlist: <decoy/>\n";
  ASSERT_EQ(server->modify(ldif), 0);
  env->searchBaseCache().store(ldapiKey(*env), {{decoy}, decoy});
  auto cached = env->openDirectoryNode(kLdapiNode, &error);
  ASSERT_NE(cached, nullptr) << printed(error);
  EXPECT_EQ(readConfig(*cached), "<decoy/>");
  // Another Env knows nothing and reads the root DSE.
  auto freshEnv = newEnv();
  auto uncached = freshEnv->openDirectoryNode(kLdapiNode, &error);
  ASSERT_NE(uncached, nullptr) << printed(error);
  EXPECT_EQ(readConfig(*uncached), "<main/>");
  EXPECT_EQ(readConfig(*first), "<main/>");
}

TEST_F(CacheTest, AServerSetUpAnewWithAnotherSuffixIsFoundAgain) {
  Slapd* before = startServer("dc=vorn,dc=test", "<before/>");
  ASSERT_NE(before, nullptr);
  auto env = newEnv();
  ErrorSlot error;
  auto member = openAsSan(*env, ldapNode(*before), &error);
  ASSERT_NE(member, nullptr) << printed(error);
  EXPECT_EQ(readConfig(*member), "<before/>");
  auto superuser = env->openDirectoryNode(kLdapiNode, &error);
  ASSERT_NE(superuser, nullptr) << printed(error);
  SearchBaseCache& cache = env->searchBaseCache();
  const auto staleLdap = cache.find(ldapKey(*before));
  const auto staleLdapi = cache.find(ldapiKey(*env));
  ASSERT_TRUE(staleLdap && staleLdapi);

  // The same address, socket and SAN, served under another suffix.
  ASSERT_TRUE(before->stop());
  Slapd* after = startServer("dc=other,dc=test", "<after/>", before);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(after->ldapUrl(), before->ldapUrl());
  const std::vector<std::string> fresh{"dc=other,dc=test"};
  auto contexts = [&](const std::string& key) {
    auto entry = cache.find(key);
    return entry ? entry->namingContexts : std::vector<std::string>{"<not cached>"};
  };

  // The SAN's user is not under the cached base: its bind fails there, and
  // is tried once more under the server's current base.
  member = openAsSan(*env, ldapNode(*after), &error);
  ASSERT_NE(member, nullptr) << printed(error);
  EXPECT_EQ(readConfig(*member), "<after/>");
  EXPECT_EQ(contexts(ldapKey(*after)), fresh);

  // The superuser's search finds no container under the cached base (32),
  // and is tried once more.
  auto node = env->openDirectoryNode(kLdapiNode, &error);
  ASSERT_NE(node, nullptr) << printed(error);
  EXPECT_EQ(readConfig(*node), "<after/>");
  EXPECT_EQ(contexts(ldapiKey(*env)), fresh);
  // So is its creation of a record (32 from the add).
  cache.store(ldapiKey(*env), *staleLdapi);
  node = env->openDirectoryNode(kLdapiNode, &error);
  ASSERT_NE(node, nullptr) << printed(error);
  ASSERT_NE(node->createRecord(RecordType::kGroups, "conf.New", {}, &error), nullptr)
      << printed(error);
  std::string out;
  EXPECT_EQ(
      after->search({"-b", "cn=conf.New,cn=groups,dc=other,dc=test", "-s", "base", "1.1"}, &out), 0)
      << out;
  // A wrong password under a stale base is still a wrong password; the
  // base is found anew all the same.
  cache.store(ldapKey(*after), *staleLdap);
  EXPECT_EQ(openAsSan(*env, ldapNode(*after), &error, "wrong"), nullptr);
  EXPECT_EQ(code(error), 49) << printed(error);
  EXPECT_EQ(error->printed().find("wrong"), std::string::npos);
  EXPECT_EQ(contexts(ldapKey(*after)), fresh);
  // Nodes opened before the server changed connect again after its restart
  // and find the new base on their own.
  EXPECT_EQ(readConfig(*superuser), "<after/>");

  // A known server that is gone still fails the opening: the connection is
  // made all the same.
  ASSERT_TRUE(after->stop());
  for (const std::string& name :
       {ldapNode(*after), "/LDAPv3/" + after->ldapsUrl(), std::string(kLdapiNode)}) {
    ErrorSlot gone;
    EXPECT_EQ(env->openDirectoryNode(name, &gone), nullptr) << name;
    EXPECT_EQ(code(gone), -1) << name << printed(gone);
  }
}

}  // namespace
}  // namespace kolt::testing
