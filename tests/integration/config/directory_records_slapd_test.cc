// The SAN's records against a real directory: kolt's LDAP client on a
// private slapd with the example access rules. Hostile SAN names, who may
// read and write a SAN's records, secrets in logs and errors, the whole
// lifecycle, restarts and concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/slapd.h"
#include "kolt/directory_records.h"
#include "kolt/local_config.h"

namespace kolt::testing {
namespace {

class DirectoryRecordsSlapdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    slapd_ = Slapd::start({}, &error);
    ASSERT_NE(slapd_, nullptr) << error;
    admin_ = openAs(slapd_->adminName(), slapd_->adminPassword());
    ASSERT_NE(admin_, nullptr);
  }
  std::string ldapNode() const { return "/LDAPv3/" + slapd_->ldapUrl(); }
  std::unique_ptr<DirectoryNode> open() {
    auto node = sandbox_.env().openDirectoryNode(ldapNode(), nullptr);
    EXPECT_NE(node, nullptr);
    return node;
  }
  std::unique_ptr<DirectoryNode> openAs(const std::string& user, const std::string& password) {
    auto node = open();
    ErrorSlot error;
    if (!node || !node->setCredentials(kRecordTypeUsers, user, password, &error)) {
      ADD_FAILURE() << "binding as " << user << ": " << printed(error);
      return nullptr;
    }
    return node;
  }
  std::unique_ptr<DirectoryNode> openSanUser(const std::string& san, const std::string& secret) {
    return openAs(ldapSanUserNameForName(san), secret);
  }
  void create(const std::string& san, const std::string& secret) {
    ErrorSlot error;
    ASSERT_EQ(createNewVornConfig(*admin_, &san, &secret, &error), 0) << san << printed(error);
    EXPECT_FALSE(error);
  }
  Value stored(const std::string& san) {
    ErrorSlot error;
    std::optional<Value> config = getVornConfig(*admin_, &san, &error);
    EXPECT_TRUE(config) << "'" << san << "': " << printed(error);
    return config.value_or(Value());
  }
  // The configuration group's bytes exactly as the server holds them
  // (nothing when the record is absent).
  std::optional<std::string> storedBytes(const std::string& san) {
    auto records = admin_->queryRecords(RecordType::kGroups, ldapSanConfNameForName(san),
                                        Attribute::kXMLPlist, 1, nullptr);
    EXPECT_TRUE(records);
    if (!records || records->empty()) return std::nullopt;
    auto values = (*records)[0]->valuesForAttribute(Attribute::kXMLPlist, nullptr);
    if (!values || values->size() != 1) return std::string("<not one value>");
    return std::string((*values)[0]);
  }
  // Every entry below the base as the superuser's ldapsearch lists it: its
  // text and its attribute names (one per value, sorted).
  std::vector<std::pair<std::string, std::vector<std::string>>> entries() {
    std::string out;
    EXPECT_EQ(slapd_->search({"-b", Slapd::kBaseDn, "-s", "sub", "*"}, &out), 0) << out;
    std::vector<std::pair<std::string, std::vector<std::string>>> list(1);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
        if (!list.back().first.empty()) list.emplace_back();
        continue;
      }
      list.back().first += line + "\n";
      if (line.rfind("dn:", 0) != 0) list.back().second.push_back(line.substr(0, line.find(':')));
    }
    if (list.back().first.empty()) list.pop_back();
    for (auto& entry : list) std::sort(entry.second.begin(), entry.second.end());
    return list;
  }
  // Every operation through `san`, which names no records, fails with 501.
  void expectAbsent(const std::string& san) {
    Value config = newVornConfig();
    const std::function<int(ErrorSlot*)> operations[] = {
        [&](ErrorSlot* e) { return getVornConfig(*admin_, &san, e) ? 0 : 1; },
        [&](ErrorSlot* e) { return saveVornConfig(*admin_, config, &san, true, e); },
        [&](ErrorSlot* e) { return destroyVornConfig(*admin_, &san, e); },
        [&](ErrorSlot* e) { return culVornConfig(*admin_, &san, e); }};
    for (const auto& operation : operations) {
      ErrorSlot error;
      EXPECT_EQ(operation(&error), 1) << san;
      EXPECT_EQ(code(error), kVornNoConfiguration) << san << ": " << printed(error);
    }
  }

  Sandbox sandbox_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<DirectoryNode> admin_;
};

// Names holding every character that means something in a DN or a filter,
// blanks at either end and non-ASCII letters each name only their own
// records: reading, saving, destroying and removing through one leaves every
// other byte for byte.
TEST_F(DirectoryRecordsSlapdTest, HostileSanNamesNameOnlyTheirOwnRecords) {
  const std::vector<std::string> names = {
      "My",     "My*", "*",           "My(",         "My)",     "My)(cn=*", "My\\",
      "My\\2a", "My,", "My,cn=users", "My+",         "My+cn=x", "My=",      "My;",
      "#My",    " My", "My ",         "Mÿ Sän 日本", "My_2A",   "My%2A",
  };
  // Before "My*" exists, nothing done through it reaches "My".
  create("My", "secret-of-My");
  const std::optional<std::string> myBytes = storedBytes("My");
  for (const std::string san : {"My*", "*", "My)(cn=*"}) {
    expectAbsent(san);
    // Its user does not accept My's secret.
    EXPECT_FALSE(open()->setCredentials(kRecordTypeUsers, ldapSanUserNameForName(san),
                                        "secret-of-My", nullptr));
  }
  EXPECT_EQ(storedBytes("My"), myBytes);
  const std::size_t before = entries().size();
  for (std::size_t i = 1; i < names.size(); ++i) create(names[i], "secret-" + std::to_string(i));
  // One user and one group each, nothing else: no name added an entry, an
  // attribute, a second name or a second member.
  const auto all = entries();
  EXPECT_EQ(all.size(), before + 2 * (names.size() - 1));
  const std::map<std::string, std::vector<std::string>> shapes = {
      {"objectClass: vornGroup\n", {"cn", "displayName", "member", "objectClass", "vornXMLPlist"}},
      {"objectClass: inetOrgPerson\n", {"cn", "objectClass", "sn", "uid", "userPassword"}}};
  std::map<std::string, std::size_t> counted;
  for (const auto& [text, attributes] : all) {
    for (const auto& [kind, shape] : shapes) {
      if (text.find(kind) == std::string::npos || text.find("uid: diradmin\n") != std::string::npos)
        continue;
      ++counted[kind];
      EXPECT_EQ(attributes, shape) << text;
    }
  }
  for (const auto& [kind, shape] : shapes) EXPECT_EQ(counted[kind], names.size()) << kind;

  // Every other SAN's bytes (or absence), to compare before and after a step.
  auto others = [&](const std::string& actor) {
    std::map<std::string, std::optional<std::string>> bytes;
    for (const std::string& name : names) {
      if (name != actor) bytes[name] = storedBytes(name);
    }
    return bytes;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& san = names[i];
    SCOPED_TRACE("SAN '" + san + "'");
    auto unchanged = others(san);
    Value config = stored(san);
    config.findDictionary("globals")->set("sanName", san);
    ErrorSlot error;
    ASSERT_EQ(saveVornConfig(*admin_, config, nullptr, true, &error), 0) << printed(error);
    EXPECT_EQ(stored(san), config);
    // Its own user reads it, and only it.
    auto user = openSanUser(san, i == 0 ? "secret-of-My" : "secret-" + std::to_string(i));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(getVornConfig(*user, &san, &error), config);
    for (const std::string& other : names) {
      if (other == san) continue;
      error.reset();
      EXPECT_FALSE(getVornConfig(*user, &other, &error)) << other;
      EXPECT_EQ(code(error), kVornNoConfiguration) << other;
    }
    ASSERT_EQ(destroyVornConfig(*admin_, &san, &error), 0) << printed(error);
    EXPECT_EQ(*stored(san).find("globals")->findString("sanState"), "dead");
    EXPECT_EQ(others(san), unchanged) << "saving or destroying through '" << san << "'";
  }
  // Removing goes the other way round, so that every removal happens while
  // the names that might be confused with it still exist.
  for (std::size_t i = names.size(); i-- > 0;) {
    const std::string& san = names[i];
    auto unchanged = others(san);
    ErrorSlot error;
    ASSERT_EQ(culVornConfig(*admin_, &san, &error), 0) << "'" << san << "': " << printed(error);
    EXPECT_FALSE(storedBytes(san)) << san;
    EXPECT_EQ(others(san), unchanged) << "removing through '" << san << "'";
  }
  EXPECT_EQ(entries().size(), before - 2);
}

// Anonymous sessions find no record; a SAN's own user reads its record (the
// hostile-name test shows it sees no other) but writes nothing. No secret
// reaches a log line or an error text on the way.
TEST_F(DirectoryRecordsSlapdTest, TheSansOwnUserWritesNothingAndNoSecretIsLoggedOrShown) {
  const std::string san = "Secretive SAN", other = "Other";
  const std::string secret = "Zq8-shared-SECRET-7f", otherSecret = secret + "-other";
  std::vector<std::string> texts;
  auto keep = [&](ErrorSlot& error) {
    if (error) texts.push_back(error->printed());
    error.reset();
  };
  {
    LogCapture logs;
    create(san, secret);
    const std::optional<std::string> bytes = storedBytes(san);
    ErrorSlot error;
    // Creating again fails on the existing user.
    EXPECT_EQ(createNewVornConfig(*admin_, &san, &secret, &error), 1);
    keep(error);
    auto user = openSanUser(san, secret);
    auto anonymous = open();
    ASSERT_TRUE(user && anonymous);
    EXPECT_FALSE(getVornConfig(*anonymous, &san, &error));
    EXPECT_EQ(code(error), kVornNoConfiguration);
    error.reset();
    std::optional<Value> config = getVornConfig(*user, &san, &error);
    ASSERT_TRUE(config) << printed(error);
    EXPECT_EQ(*config->find("globals")->findString("sharedSecret"), secret);
    // As the SAN's user each write fails for want of rights; anonymously for
    // want of authentication.
    const std::function<int(ErrorSlot*)> writes[] = {
        [&](ErrorSlot* e) { return saveVornConfig(*user, *config, &san, true, e); },
        [&](ErrorSlot* e) { return destroyVornConfig(*user, &san, e); },
        [&](ErrorSlot* e) { return createNewVornConfig(*user, &other, &otherSecret, e); }};
    for (const auto& write : writes) {
      EXPECT_EQ(write(&error), 1);
      EXPECT_EQ(code(error), 50) << printed(error);
      keep(error);
    }
    EXPECT_EQ(createNewVornConfig(*anonymous, &other, &otherSecret, &error), 1);
    keep(error);
    // Its user record is hidden from it, so removal finds nothing to delete.
    EXPECT_EQ(culVornConfig(*user, &san, &error), 1);
    keep(error);
    EXPECT_EQ(storedBytes(san), bytes);
    EXPECT_FALSE(storedBytes(other));
    // Nor can it change its own password with the server's operation.
    std::string out;
    EXPECT_NE(slapd_->runTool(
                  "ldappasswd",
                  {"-x", "-H", slapd_->ldapUrl(), "-D", Slapd::userDn(ldapSanUserNameForName(san)),
                   "-w", secret, "-s", "taken-over"},
                  "", &out),
              0)
        << out;
    EXPECT_NE(openSanUser(san, secret), nullptr);
    // An empty secret: the password step fails and is logged.
    const std::string empty, bare = "Bare";
    EXPECT_EQ(createNewVornConfig(*admin_, &bare, &empty, &error), 1);
    keep(error);
    EXPECT_EQ(logs.countStartingWith("ChangePassword failed with error "), 1u);
    // Binds that fail with passwords near the secret.
    for (const std::string& wrong :
         {secret + "x", secret.substr(1), slapd_->adminPassword() + "x"}) {
      auto node = open();
      for (const std::string& who : {ldapSanUserNameForName(san), slapd_->adminName()}) {
        EXPECT_FALSE(node->setCredentials(kRecordTypeUsers, who, wrong, &error));
        keep(error);
      }
    }
    // Destroying (which logs the configuration), and a read of a record
    // whose text is garbage.
    ASSERT_EQ(destroyVornConfig(*admin_, &san, &error), 0) << printed(error);
    EXPECT_EQ(logs.countStartingWith("destroyVornConfig: built "), 2u);  // the user's as well
    ASSERT_TRUE(slapd_->addGroup(ldapSanConfNameForName("Garbled"),
                                 "<plist><dict><key>sharedSecret</key><string>" + secret, {}));
    const std::string garbled = "Garbled";
    EXPECT_FALSE(getVornConfig(*admin_, &garbled, &error));
    EXPECT_EQ(code(error), kPosixEINVAL);
    keep(error);
    EXPECT_GE(texts.size(), 13u);
    for (const std::string& text : logs.texts()) texts.push_back(text);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(slapd_->adminPassword()), std::string::npos) << text;
  }
}

TEST_F(DirectoryRecordsSlapdTest, Lifecycle) {
  const std::string san = "My SAN", secret = "s3cret-Shared";
  create(san, secret);
  // The server holds the password hashed, never the secret itself, and the
  // records' full names unescaped.
  std::string userEntry, groupEntry;
  ASSERT_EQ(slapd_->search({"-b", Slapd::userDn(ldapSanUserNameForName(san)), "-s", "base",
                            "userPassword", "cn"},
                           &userEntry),
            0);
  EXPECT_NE(userEntry.find("userPassword"), std::string::npos) << userEntry;
  EXPECT_EQ(userEntry.find(secret), std::string::npos) << userEntry;
  EXPECT_NE(userEntry.find("\ncn: com.orvat.vorn.auth.My SAN\n"), std::string::npos) << userEntry;
  ASSERT_EQ(slapd_->search(
                {"-b", Slapd::groupDn(ldapSanConfNameForName(san)), "-s", "base", "displayName"},
                &groupEntry),
            0);
  EXPECT_NE(groupEntry.find("\ndisplayName: com.orvat.vorn.conf.My SAN\n"), std::string::npos)
      << groupEntry;
  Value config = stored(san);
  Value created = newVornConfig();
  created.findDictionary("globals")->set("sharedSecret", secret);
  EXPECT_EQ(config, created);

  // Saving keeps or renews the revision; a stale error is cleared.
  Dictionary* globals = config.findDictionary("globals");
  globals->set("sanName", san);
  ErrorSlot error = Error::vorn(kVornSanDeleted);
  ASSERT_EQ(saveVornConfig(*admin_, config, nullptr, false, &error), 0) << printed(error);
  EXPECT_FALSE(error);
  EXPECT_EQ(stored(san), config);
  Value controllers = Value::dictionary();
  controllers.set("BBBB", Value::dictionary());
  controllers.set("AAAA", Value::dictionary());
  globals->set("controllers", controllers);
  globals->set("fsnameservers", Array{Value("10.0.0.1")});
  config.findDictionary("volumes")->set("vol1", Value::dictionary());
  ASSERT_EQ(saveVornConfig(*admin_, config, &san, true, &error), 0) << printed(error);
  const std::string revision = *config.find("globals")->findString("revision");
  EXPECT_EQ(revision.size(), 36u);
  EXPECT_EQ(revision.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << revision;
  EXPECT_NE(revision, kZeroUUID);
  EXPECT_EQ(stored(san), config);
  auto user = openSanUser(san, secret);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(getVornConfig(*user, &san, &error), config);

  // Destroying marks it dead and names a primary zombie, twice over.
  for (int round = 0; round < 2; ++round) {
    LogCapture logs;
    ASSERT_EQ(destroyVornConfig(*admin_, &san, &error), 0) << printed(error);
    EXPECT_EQ(logs.countStartingWith("destroyVornConfig: built "), 1u);
    EXPECT_TRUE(logs.contains(" and rv 0"));
    EXPECT_FALSE(logs.contains(secret));
    Value dead = stored(san);
    const Value* g = dead.find("globals");
    EXPECT_EQ(*g->findString("sanState"), "dead");
    EXPECT_EQ(*g->findString("primaryZombie"), "AAAA");
    EXPECT_FALSE(g->find("controllers"));
    EXPECT_FALSE(g->find("fsnameservers"));
    EXPECT_TRUE(dead.findDictionary("volumes")->empty());
    EXPECT_NE(*g->findString("revision"), revision);
    EXPECT_EQ(getVornConfig(*user, &san, nullptr), dead);
  }
  error.reset();
  EXPECT_EQ(culVornConfig(*admin_, &san, &error), 0) << printed(error);
  EXPECT_FALSE(storedBytes(san));
}

// Threads that share one node (the administrator's, or a SAN user's) read
// and write different SANs at once: nothing crosses between them.
TEST_F(DirectoryRecordsSlapdTest, ThreadsSharingANodeStayApart) {
  constexpr int kSans = 3, kRounds = 15;
  for (int i = 0; i < kSans; ++i) create("Parallel " + std::to_string(i), "p-secret");
  auto user = openSanUser("Parallel 0", "p-secret");
  ASSERT_NE(user, nullptr);
  std::vector<std::string> failures[kSans + 1];
  std::vector<std::thread> threads;
  for (int i = 0; i <= kSans; ++i) {
    threads.emplace_back([&, i] {
      const bool writer = i < kSans;
      const std::string san = "Parallel " + std::to_string(writer ? i : 0);
      DirectoryNode& node = writer ? *admin_ : *user;
      for (int round = 0; round < kRounds; ++round) {
        ErrorSlot error;
        std::optional<Value> config = getVornConfig(node, &san, &error);
        const std::string* owner = config ? config->find("globals")->findString("owner") : nullptr;
        if (!config || (owner != nullptr && *owner != san)) {
          failures[i].push_back(san + " read " + (owner ? *owner : printed(error)));
        } else if (writer) {
          config->findDictionary("globals")->set("owner", san);
          config->findDictionary("globals")->set("round", Value::integer(round));
          if (saveVornConfig(node, *config, &san, true, &error) != 0)
            failures[i].push_back("save: " + printed(error));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
  for (int i = 0; i < kSans; ++i) {
    const Value config = stored("Parallel " + std::to_string(i));
    EXPECT_EQ(*config.find("globals")->findString("owner"), "Parallel " + std::to_string(i));
    EXPECT_EQ(*config.find("globals")->find("round"), Value::integer(kRounds - 1));
  }
}

}  // namespace
}  // namespace kolt::testing
