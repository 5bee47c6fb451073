// The Env's search-base cache against real servers: a node of a known server
// opens without reading the root DSE, but still connects; a cached base that
// the server no longer has is read anew once, whatever the operation that
// finds it out; ldapi and ldaps nodes keep their special ways.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/sandbox.h"
#include "fixtures/slapd.h"
#include "kolt/directory.h"
#include "kolt/env.h"
#include "platform/directory/node_address.h"

namespace kolt::testing {
namespace {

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

  // The configuration of "conf.<san>" as the node reads it; "<absent>" or
  // "<error: ...>" otherwise.
  static std::string readConfig(DirectoryNode& node, const std::string& san = "S") {
    ErrorSlot error;
    auto found =
        node.queryRecords(RecordType::kGroups, "conf." + san, Attribute::kXMLPlist, 1, &error);
    if (found && found->empty()) return "<absent>";
    auto values =
        found ? (*found)[0]->valuesForAttribute(Attribute::kXMLPlist, &error) : std::nullopt;
    if (!values || values->size() != 1) return "<error: " + printed(error) + ">";
    return std::string((*values)[0]);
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
  for (const std::string container : {"users", "groups"}) {
    ldif += "\ndn: cn=" + container + "," + decoy +
            "\nobjectClass: organizationalRole\ncn: " + container + "\n";
  }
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
  {
    auto node = env->openDirectoryNode(kLdapiNode, &error);
    ASSERT_NE(node, nullptr) << printed(error);
    EXPECT_EQ(readConfig(*node), "<after/>");
    EXPECT_EQ(contexts(ldapiKey(*env)), fresh);
  }
  // So is its creation of a record (32 from the add).
  {
    cache.store(ldapiKey(*env), *staleLdapi);
    auto node = env->openDirectoryNode(kLdapiNode, &error);
    ASSERT_NE(node, nullptr) << printed(error);
    ASSERT_NE(node->createRecord(RecordType::kGroups, "conf.New", {}, &error), nullptr)
        << printed(error);
    std::string out;
    EXPECT_EQ(
        after->search({"-b", "cn=conf.New,cn=groups,dc=other,dc=test", "-s", "base", "1.1"}, &out),
        0)
        << out;
  }
  // A wrong password under a stale base is still a wrong password; the
  // base is found anew all the same.
  {
    cache.store(ldapKey(*after), *staleLdap);
    EXPECT_EQ(openAsSan(*env, ldapNode(*after), &error, "wrong"), nullptr);
    EXPECT_EQ(code(error), 49) << printed(error);
    EXPECT_EQ(error->printed().find("wrong"), std::string::npos);
    EXPECT_EQ(contexts(ldapKey(*after)), fresh);
    error.reset();
  }
  // Nodes opened before the server changed connect again after its restart
  // and find the new base on their own.
  EXPECT_EQ(readConfig(*superuser), "<after/>");

  // A known server that is gone still fails the opening: the connection is
  // made all the same.
  ASSERT_TRUE(after->stop());
  for (const std::string& node :
       {ldapNode(*after), "/LDAPv3/" + after->ldapsUrl(), std::string(kLdapiNode)}) {
    ErrorSlot gone;
    EXPECT_EQ(env->openDirectoryNode(node, &gone), nullptr) << node;
    EXPECT_EQ(code(gone), -1) << node << printed(gone);
  }
}

}  // namespace
}  // namespace kolt::testing
