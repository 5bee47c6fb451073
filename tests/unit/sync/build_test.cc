// The controller-side build against an in-memory directory: what a first
// build publishes, what makes a later build publish and what does not, a new
// controller, the alias file, dead and foreign records, its own errors and
// its string forms.
#include "kolt/build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "config/hosted_volume_list.h"
#include "config/uuid_text.h"
#include "fixtures/log_capture.h"
#include "kolt/controller_helpers.h"
#include "unit/sync/build_world.h"

namespace kolt::testing {
namespace {

using namespace build_world;

std::string stringAt(const Value& v, std::string_view key) {
  const std::string* s = v.findString(key);
  return s ? *s : "<absent>";
}

// Canonical UUID text (upper-case 8-4-4-4-12), not all zeros.
bool isFreshUUID(const std::string& s) {
  return s != kZeroUUID && parseUUID(s) && formatUUID(*parseUUID(s)) == s;
}

// A record published earlier by another controller (kOtherUUID at 10.1.2.9).
Value recordOfAnotherController() {
  Value record = newVornConfig();
  Value& g = *record.find("globals");
  g.set("revision", "11111111-2222-3333-4444-555555555555");
  g.set("certSetRevision", "66666666-2222-3333-4444-555555555555");
  g.set("sanName", kSanName);
  g.set("sanUUID", kSanUUID);
  g.set("sanState", "active");
  g.set("sharedSecret", kSecret);
  g.set("controllers", dict({{kOtherUUID, controllerEntry("ctrl-b", "10.1.2.9")}}));
  Value& volumes = *record.find("volumes");
  volumes.set("Archive", volumeEntry(kOtherUUID, "archive"));
  volumes.set("Scratch", volumeEntry(kOtherUUID, "scratch"));
  return record;
}

class BuildTest : public ::testing::Test {
 protected:
  BuildWorld world_;
  LogCapture logs_;
};

// --- A first build and a build with nothing changed ---------------------------

// Without records, or over the bare records of a build that failed before
// its first save.
TEST(BuildFirstTest, AnInitializingControllerCreatesAndPublishesTheRecord) {
  for (bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "bare records" : "no records");
    BuildWorld world;
    if (bare) {
      Value record = newVornConfig();
      record.find("globals")->set("sharedSecret", kSecret);
      world.seedRecord(record);
    }
    ASSERT_EQ(world.build(), 0);

    const std::string user = ldapSanUserNameForName(kSanName);
    EXPECT_TRUE(world.directory->passwordMatches(user, kSecret));
    EXPECT_EQ(world.directory->members(ldapSanConfNameForName(kSanName)),
              std::vector<std::string>{user});
    const Value g = world.globals();
    const std::pair<const char*, const char*> expected[] = {
        {"sanName", kSanName},           {"sanUUID", kSanUUID},
        {"sanState", "active"},          {"sharedSecret", kSecret},
        {"fsports", "MinPort 2000\n"},   {"ownerName", "Storage Team"},
        {"sanAuthMethod", "auth_secret"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(stringAt(g, key), value) << key;
    EXPECT_TRUE(*g.find("sanConfigURLs") == Value(Array{Value("ldap://10.1.2.3")}));
    EXPECT_EQ(g.find("notifications"), nullptr);
    EXPECT_TRUE(isFreshUUID(stringAt(g, "revision")));
    EXPECT_TRUE(isFreshUUID(stringAt(g, "certSetRevision")));
    const Value local = world.local();
    EXPECT_EQ(stringAt(local, "sanState"), "active");
    EXPECT_EQ(stringAt(local, "sanRevision"), stringAt(g, "revision"));
  }
}

TEST_F(BuildTest, BuildWithNothingChangedWritesNothingToTheDirectory) {
  // A volume converted from a source whose date has a fraction: the record
  // keeps whole seconds, the file does not.
  // Without an fsports file, its absent key is no change either.
  world_.sandbox.removeFile(vornFile("fsports"));
  world_.sandbox.writeFile(kFsmlistPath, "Scratch . 0\n");
  std::ifstream sample(std::string(KOLT_SOURCE_DIR) + "/tests/fixtures/volumes/Scratch.cfgx");
  world_.sandbox.writeFile(vornFile("Scratch.cfgx"),
                           std::string(std::istreambuf_iterator<char>(sample), {}));
  world_.sandbox.setModificationTime(vornFile("Scratch.cfgx"), kVolumeMtime + 0.625);
  ASSERT_EQ(world_.build(), 0);
  const std::string revision = world_.revision();
  const std::optional<std::string> bytes = world_.publishedBytes();
  const std::size_t writes = directoryWrites(*world_.directory);
  ASSERT_TRUE(world_.published()->find("volumes")->find("Scratch"));
  ASSERT_FALSE(world_.sandbox.exists(vornFile("Scratch.cfgx")));
  ASSERT_EQ(world_.globals().find("fsports"), nullptr);

  // An alias file naming our own UUID, or no UUID, is removed and changes
  // nothing either; the local revision is stored again though nothing is
  // published.
  for (const std::string& alias :
       {std::string(kOurUUID) + "\n", std::string("not a uuid"), std::string("")}) {
    SCOPED_TRACE(alias);
    world_.sandbox.writeFile(vornFile("uuid"), alias);
    world_.setLocal("sanRevision", "stale");
    ASSERT_EQ(world_.build(), 0);
    EXPECT_EQ(directoryWrites(*world_.directory), writes);
    EXPECT_EQ(world_.publishedBytes(), bytes);
    EXPECT_EQ(stringAt(world_.local(), "sanRevision"), revision);
    EXPECT_FALSE(world_.sandbox.exists(vornFile("uuid")));
  }
}

// The record's lines: the secret masked, and the saving line showing the
// record as the build leaves it, also when only the build's own repair of a
// record without "volumes" changed it.
TEST(BuildRecordLinesTest, TheSavingLineShowsTheRecordAsLeftAndNoSecret) {
  using World = std::unique_ptr<BuildWorld>;
  const std::pair<const char*, std::function<void(World&)>> cases[] = {
      {"", [](World&) {}},
      {"Night Shift", [](World& w) { w->setLocal("ownerName", "Night Shift"); }},
      {"volumes = ", [](World& w) {
         const Value record = *w->published();
         w.reset();
         w = std::make_unique<BuildWorld>();
         w->seedRecord(dict({{"globals", *record.find("globals")}}));
       }}};
  for (const auto& [shown, make] : cases) {
    World world = std::make_unique<BuildWorld>();
    ASSERT_EQ(world->build(), 0);
    make(world);
    LogCapture logs;
    ASSERT_EQ(world->build(), 0);
    std::string saved;
    for (const std::string& line : logs.texts()) {
      if (line.starts_with("buildSanConfig saving config ")) saved = line.substr(29);
    }
    EXPECT_FALSE(logs.contains(kSecret));
    // Nothing changed: the record as it is stored.
    const std::string stored = redactVornSecrets(*world->published()).description();
    EXPECT_TRUE(*shown ? saved.find(shown) != std::string::npos : saved == stored) << shown;
  }
}

// --- What publishes ------------------------------------------------------------

struct Change {
  const char* name;
  std::function<void(BuildWorld&)> make;
  std::vector<std::string> path;  // of the published value, from the record
  std::optional<Value> want;      // null: absent
};

const std::vector<Change>& changes() {
  static const std::vector<Change> list = {
      {"owner name",
       [](BuildWorld& w) { w.setLocal("ownerName", "Night Shift"); },
       {"globals", "ownerName"},
       Value("Night Shift")},
      {"removed setting",
       [](BuildWorld& w) { w.setLocal("ownerEmail", std::nullopt); },
       {"globals", "ownerEmail"},
       std::nullopt},
      {"secret file",
       [](BuildWorld& w) { w.sandbox.writeFile(vornFile(".auth_secret"), "new-secret", 0600); },
       {"globals", "sharedSecret"},
       Value("new-secret")},
      {"fsports removed",
       [](BuildWorld& w) { w.sandbox.removeFile(vornFile("fsports")); },
       {"globals", "fsports"},
       std::nullopt},
      {"host name",
       [](BuildWorld& w) { w.faults.fakeHostName("ctrl-a-renamed"); },
       {"globals", "controllers", kOurUUID, "hostName"},
       Value("ctrl-a-renamed")},
      {"address",
       [](BuildWorld& w) { w.setLocal("vornAddr", "10.1.2.4"); },
       {"globals", "controllers", kOurUUID, "IPAddress"},
       Value("10.1.2.4")},
      // No controller has the new address: it has no "uuid".
      {"name servers",
       [](BuildWorld& w) {
         w.sandbox.writeFile(vornFile("fsnameservers"), "10.1.2.3\n10.1.2.9\n");
       },
       {"globals", "fsnameservers"},
       Value(Array{dict({{"addr", Value("10.1.2.3")}, {"uuid", Value(kOurUUID)}}),
                   dict({{"addr", Value("10.1.2.9")}})})},
      {"volume edit",
       [](BuildWorld& w) {
         w.sandbox.writeFile(kFsmlistPath, "Scratch . 0\n");
         w.sandbox.writeFile(vornFile("Scratch.cfgp"),
                             *writeXmlPropertyList(dict({{"marker", Value("edited")}})));
         w.sandbox.setModificationTime(vornFile("Scratch.cfgp"), kVolumeMtime);
       },
       {"volumes", "Scratch", "config"},
       dict({{"marker", Value("edited")}})},
  };
  return list;
}

TEST(BuildChangeTest, EachLocalChangePublishesAFreshRevision) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    BuildWorld world;
    ASSERT_EQ(world.build(), 0);
    const std::string revision = world.revision();
    const std::string certSet = stringAt(world.globals(), "certSetRevision");

    change.make(world);
    ASSERT_EQ(world.build(), 0);

    const Value record = *world.published();
    const Value& g = *record.find("globals");
    EXPECT_NE(stringAt(g, "revision"), revision);
    EXPECT_EQ(stringAt(world.local(), "sanRevision"), stringAt(g, "revision"));
    // A controller already in the table keeps the certificate set.
    EXPECT_EQ(stringAt(g, "certSetRevision"), certSet);
    const Value* got = &record;
    for (const std::string& key : change.path) got = got ? got->find(key) : nullptr;
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, change.want);
  }
}

// --- A new controller, migrated members, the alias file --------------------------

// Which members count as controllers is migrateComputersToControllers' own
// test; here, that the build publishes what it finds.
TEST_F(BuildTest, MembersOfAnOlderReleaseBecomeControllers) {
  const Value computer = dict({{"uuid", kOtherUUID},
                               {"ipAddresses", stringArray({"192.168.0.9", "10.1.2.9"})},
                               {"legacyHostName", "old-ctrl"}});
  world_.setLocal("computers", Value(Array{computer}));
  world_.sandbox.writeFile(vornFile("fsnameservers"), "10.1.2.3\n10.1.2.9\n");

  ASSERT_EQ(world_.build(), 0);

  const Value& g = world_.globals();
  EXPECT_TRUE(*g.find("controllers")->find(kOtherUUID) == controllerEntry("old-ctrl", "10.1.2.9"));
  EXPECT_EQ(stringAt(g.findArray("fsnameservers")->at(1), "uuid"), kOtherUUID);
}

TEST_F(BuildTest, AliasFileRetiresTheEarlierIdentity) {
  Value record = recordOfAnotherController();
  record.find("globals")->find("controllers")->set(kOurUUID, controllerEntry("ctrl-a", "10.1.2.3"));
  record.find("volumes")->find("Archive")->set(
      "controllers", Value(Array{Value(kOtherUUID), Value(kOurUUID), Value(kOtherUUID)}));
  world_.seedRecord(record);
  world_.sandbox.writeFile(kFsmlistPath, "Archive . 0\n");
  world_.sandbox.writeFile(vornFile("Archive.cfgp"),
                           *writeXmlPropertyList(*volumeEntry(kOurUUID, "archive").find("config")));
  world_.sandbox.setModificationTime(vornFile("Archive.cfgp"), kVolumeMtime);
  ASSERT_EQ(world_.build(), 0);
  const Value first = *world_.published();
  ASSERT_EQ(world_.build(), 0);
  EXPECT_TRUE(first == *world_.published());
  const std::string revision = world_.revision();

  // The file holds the earlier UUID in lower case, with a line end. The alias
  // is the only change, and it is published.
  world_.sandbox.writeFile(vornFile("uuid"), "0b0b0b0b-1111-4222-8333-444444444444\n");
  ASSERT_EQ(world_.build(), 0);
  EXPECT_NE(world_.revision(), revision);

  const Value published = *world_.published();
  const Value& g = *published.find("globals");
  EXPECT_TRUE(*g.find("aliasControllers") == Value(Array{Value(kOtherUUID)}));
  EXPECT_EQ(g.find("controllers")->find(kOtherUUID), nullptr);
  EXPECT_TRUE(*published.find("volumes")->find("Archive")->find("controllers") ==
              Value(Array{Value(kOurUUID)}));
  EXPECT_TRUE(*published.find("volumes")->find("Scratch")->find("controllers") == Value(Array()));
  EXPECT_FALSE(world_.sandbox.exists(vornFile("uuid")));
}

// --- Dead and foreign records ------------------------------------------------------

TEST_F(BuildTest, ADeadRecordIsReplacedByAnInitializingController) {
  Value dead = recordOfAnotherController();
  Value& g = *dead.find("globals");
  g.set("sanState", "dead");
  g.set("primaryZombie", kOtherUUID);
  {
    // An active controller goes on with it.
    BuildWorld active;
    active.seedRecord(dead);
    active.setLocal("sanState", "active");
    ASSERT_EQ(active.build(), 0);
    EXPECT_EQ(active.directory->callCount(DirectoryOperation::kDeleteRecord), 0u);
    EXPECT_EQ(stringAt(active.globals(), "sanState"), "dead");
  }
  g.erase("controllers");
  g.erase("fsnameservers");
  dead.set("volumes", Value::dictionary());
  world_.seedRecord(dead);
  ASSERT_EQ(world_.build(), 0);
  EXPECT_EQ(world_.directory->callCount(DirectoryOperation::kDeleteRecord), 2u);
  const Value& fresh = world_.globals();
  EXPECT_EQ(stringAt(fresh, "sanState"), "active");
  EXPECT_EQ(fresh.find("primaryZombie"), nullptr);
  EXPECT_TRUE(*fresh.find("controllers") ==
              dict({{kOurUUID, controllerEntry("ctrl-a", "10.1.2.3")}}));
  EXPECT_TRUE(world_.directory->passwordMatches(ldapSanUserNameForName(kSanName), kSecret));
  EXPECT_EQ(stringAt(world_.local(), "sanState"), "active");
}

// --- Refusals and the build's own errors -------------------------------------------

TEST_F(BuildTest, ErrorsCarryTheirCodeAndLeaveTheLocalDocumentAndAliasFile) {
  enum Record { kNone, kBare, kKept };  // what the directory holds afterwards
  struct Case {
    const char* name;
    std::function<void(BuildWorld&)> make;
    int code;
    const char* text;
    Record record;  // kBare: the empty records made before the failing step stay
  };
  // A record of another controller with `key` set to `value`, or, when null,
  // without name and UUID but holding controllers and volumes: no record a
  // failed create left, so it is never overwritten.
  auto seeded = [](const char* key, const char* value) {
    return [=](BuildWorld& w) {
      Value record = recordOfAnotherController();
      if (value != nullptr) {
        record.find("globals")->set(key, value);
      } else {
        record.find("globals")->erase("sanName");
        record.find("globals")->erase("sanUUID");
      }
      w.seedRecord(record);
    };
  };
  const std::vector<Case> cases = {
      {"no document", [](BuildWorld& w) { w.sandbox.removeFile(vornFile("config.plist")); }, 2,
       "Unable to open config.plist", kNone},
      {"client", [](BuildWorld& w) { w.setLocal("role", "CLIENT"); }, 22,
       "System is not a controller", kNone},
      {"dead", [](BuildWorld& w) { w.setLocal("sanState", "dead"); }, 500, "San has been deleted",
       kNone},
      {"no address",
       [](BuildWorld& w) {
         w.setLocal("vornAddr", std::nullopt);
         w.setLocal("metadataNetwork", "10.9.0.0/16");
       },
       22, "Unable to determine Vorn IP address", kBare},
      {"another name", seeded("sanName", "Other SAN"), 502, "San name mismatch", kKept},
      {"another UUID", seeded("sanUUID", "00000000-0000-4000-8000-000000000BAD"), 503,
       "San UUID mismatch", kKept},
      {"nameless", seeded("sanName", nullptr), 502, "San name mismatch", kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildWorld world;
    c.make(world);
    world.sandbox.writeFile(vornFile("uuid"), std::string(kOtherUUID) + "\n");
    const auto local = world.localBytes();
    const auto published = world.publishedBytes();
    ErrorSlot error;
    EXPECT_EQ(world.build(&error), c.code);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), c.code >= 500 ? kVornErrorDomain : kPosixErrorDomain);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->description(), c.text);
    EXPECT_EQ(world.localBytes(), local);
    EXPECT_TRUE(world.sandbox.exists(vornFile("uuid")));
    if (c.record == kBare) {
      EXPECT_EQ(world.globals().find("sanName"), nullptr);
    } else if (c.record == kKept) {
      EXPECT_EQ(world.publishedBytes(), published);
      EXPECT_EQ(directoryWrites(*world.directory), 0u);
    } else {
      EXPECT_FALSE(world.publishedBytes());
    }
  }
}

TEST_F(BuildTest, AddressComesFromTheMetadataNetworkUnlessOneIsSet) {
  world_.setLocal("vornAddr", std::nullopt);
  world_.setLocal("metadataNetwork", "10.1.0.0/16");  // en0 is at 10.1.2.3
  ASSERT_EQ(world_.build(), 0);

  Value after = world_.local();
  EXPECT_EQ(stringAt(after, "vornAddr"), "10.1.2.3");
  EXPECT_EQ(after.find("metadataNetwork"), nullptr);
  EXPECT_EQ(stringAt(*world_.globals().find("controllers")->find(kOurUUID), "IPAddress"),
            "10.1.2.3");

  // A set address wins, and the network stays.
  world_.setLocal("vornAddr", "10.1.2.50");
  world_.setLocal("metadataNetwork", "10.1.0.0/16");
  ASSERT_EQ(world_.build(), 0);
  EXPECT_EQ(stringAt(world_.local(), "metadataNetwork"), "10.1.0.0/16");
  EXPECT_EQ(stringAt(*world_.globals().find("controllers")->find(kOurUUID), "IPAddress"),
            "10.1.2.50");
}

TEST_F(BuildTest, CredentialsAreSetOnARemoteNodeOnly) {
  const std::string remote = "ldap://127.0.0.1";
  const std::string admin = world_.directory->adminName();
  const std::string wrong = "wrong";
  ErrorSlot error;
  EXPECT_EQ(buildSanConfig(&remote, &admin, &wrong, &error), 49);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kDirectoryErrorDomain);
  EXPECT_FALSE(world_.publishedBytes());

  // Anonymous on a remote node: may not write.
  EXPECT_NE(buildSanConfig(&remote, nullptr, nullptr, nullptr), 0);

  const std::string password = world_.directory->adminPassword();
  EXPECT_EQ(buildSanConfig(&remote, &admin, &password, nullptr), 0);
  // On the local node, credentials (even wrong ones) are not used.
  const std::string local = kLocalNode;
  EXPECT_EQ(buildSanConfig(&local, &admin, &wrong, nullptr), 0);
  EXPECT_EQ(world_.directory->callCount(DirectoryOperation::kSetCredentials), 2u);
}

// --- String and CF forms ------------------------------------------------------------

TEST_F(BuildTest, StringFormHandsOutAnAllocatedMessageOnFailureAndNullOnSuccess) {
  char* message = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(buildSanConfigC(kLocalNode, nullptr, nullptr, &message), 0);
  EXPECT_EQ(message, nullptr);

  world_.setLocal("role", "CLIENT");
  EXPECT_EQ(buildSanConfigC(kLocalNode, "user", "password", &message), 22);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "System is not a controller");
  std::free(message);

  // Without a place for the message, only the code; a null node is no node.
  EXPECT_EQ(buildSanConfigC(nullptr, nullptr, nullptr, nullptr), 22);
}

}  // namespace
}  // namespace kolt::testing
