// Configuration profiles, the installed check, the essentials and the wipe.
#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>
#include <set>

#include "config/uuid_text.h"
#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "kolt/profiles.h"

namespace kolt::testing {
namespace {

namespace fs = std::filesystem;
const std::string kVorn = "/Library/Preferences/Vorn/";
constexpr const char* kSecret = "Pr0file-Secret-x1";

// Collects the top-level keys of a dictionary value; the argument must be a dictionary, because
// the result of asDictionary is dereferenced without a check.
std::set<std::string> keys(const Value& v) {
  std::set<std::string> out;
  for (const auto& [key, value] : *v.asDictionary()) out.insert(key);
  return out;
}

// Members are built in declaration order, so the sandbox exists before the FaultEnv wraps its
// environment, and the ScopedEnv, built last and destroyed first, never outlives the FaultEnv it
// points at.
class ProfilesTest : public ::testing::Test {
 protected:
  Sandbox box_;
  FaultEnv env_{&box_.env()};
  ScopedEnv use_{&env_};
  LogCapture log_;
};

TEST_F(ProfilesTest, AProfileWrapsThePayloadWithFreshIdentities) {
  std::set<std::string> uuids;
  // The empty name is the case with no display name in the payload; the second name checks that a
  // given name is carried into the inner payload.
  for (const char* name : {"", "Studio"}) {
    Value payload = Value::dictionary();
    if (*name) payload.set("PayloadDisplayName", name);
    const Value profile = vornConfigProfileForPayload(payload);
    EXPECT_EQ(keys(profile),
              (std::set<std::string>{"PayloadContent", "PayloadDisplayName", "PayloadIdentifier",
                                     "PayloadRemovalDisallowed", "PayloadScope", "PayloadType",
                                     "PayloadUUID", "PayloadVersion"}));
    const Value& inner = profile.findArray("PayloadContent")->at(0);
    EXPECT_EQ(keys(inner),
              (std::set<std::string>{"PayloadDisplayName", "PayloadEnabled", "PayloadIdentifier",
                                     "PayloadType", "PayloadUUID", "PayloadVersion"}));
    // With no name supplied, the inner payload falls back to a fixed default display name.
    EXPECT_EQ(*inner.findString("PayloadDisplayName"), *name ? name : "Vorn Configuration");
    EXPECT_EQ(*inner.findString("PayloadType"), "com.orvat.vorn");
    for (const Value* v : {&profile, &inner}) {
      const std::string uuid = *v->findString("PayloadUUID");
      // A UUID passes only if it parses and formats back to the identical text, so it must already
      // be in canonical form.
      EXPECT_TRUE(parseUUID(uuid) && formatUUID(*parseUUID(uuid)) == uuid) << uuid;
      EXPECT_EQ(*v->findString("PayloadIdentifier"), "com.orvat.vorn." + uuid);
      uuids.insert(uuid);
    }
  }
  // Two profiles each give an outer and an inner UUID; four distinct values show that every call
  // and both levels draw a fresh one.
  EXPECT_EQ(uuids.size(), 4u);
}

TEST_F(ProfilesTest, TheInstalledCheckAsksTheManager) {
  Value mine, other;
  mine.set("PayloadIdentifier", "com.orvat.vorn.MINE");
  other.set("PayloadIdentifier", "com.orvat.vorn.OTHER");
  EXPECT_FALSE(vornProfileIsInstalled(nullptr));  // no manager on Linux
  Value item = mine, foreign = other, oddType = other;
  item.set("PayloadType", "com.orvat.vorn");
  foreign.set("PayloadType", "com.example.other");
  oddType.set("PayloadType", Value::integer(1));
  // The only entry of the expected payload type sits in the second array, behind a non-dictionary
  // and two entries whose type is foreign or not a string, so the check has to skip those and look
  // through every array.
  env_.fakeInstalledProfiles({Array{Value("not a dictionary"), foreign, oddType}, Array{item}});
  EXPECT_TRUE(vornProfileIsInstalled(nullptr));
  // Asking about the installed profile itself yields false while another identifier yields true,
  // so only an installed profile other than the argument counts. The foreign and integer-typed
  // entries carry OTHER's identifier yet do not make this true, because their type does not match.
  EXPECT_FALSE(vornProfileIsInstalled(&mine));
  EXPECT_TRUE(vornProfileIsInstalled(&other));
}

TEST_F(ProfilesTest, EssentialsOnlyForTheSuperuser) {
  Value essentials;
  ASSERT_EQ(GetVornConfigEssentials(&essentials), 0);
  // With no config.plist the call still succeeds and reports only an unconfigured role.
  EXPECT_TRUE(essentials == Value(Dictionary::fromEntries({{"Role", Value("Unconfigured")}})));

  const std::set<std::string> six = {"role",    "sanConfigURLs", "sanAuthMethod",
                                     "sanName", "sanState",      "sanUUID"};
  Value doc;
  for (const std::string& key : six) doc.set(key, key);
  // An extra key outside the six must be filtered out of the essentials.
  doc.set("vornAddr", "10.1.2.3");
  box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc));
  ASSERT_EQ(GetVornConfigEssentials(&essentials), 0);
  EXPECT_EQ(keys(essentials), six);
  // The shared secret comes from its own file, not from config.plist.
  box_.writeFile(kVorn + ".auth_secret", kSecret, 0600);
  ASSERT_EQ(GetVornConfigEssentials(&essentials), 0);
  EXPECT_EQ(*essentials.findString("sharedSecret"), kSecret);

  // With a non-zero effective user id the call fails with 1 and must leave the output value
  // exactly as it was.
  env_.fakeEffectiveUserId(501);
  Value untouched("untouched");
  EXPECT_EQ(GetVornConfigEssentials(&untouched), 1);
  EXPECT_TRUE(untouched == Value("untouched"));
  // The secret must not reach the log on any of these paths.
  EXPECT_FALSE(log_.contains(kSecret));
}

TEST_F(ProfilesTest, TheWipeNeverFollowsALinkOut) {
  const fs::path outside = fs::path(box_.root()) / "outside";
  fs::create_directories(outside / "dir");
  box_.writeFile("/outside/file", "canary");
  box_.writeFile("/outside/dir/inner", "canary");
  box_.writeFile(kVorn + "config.plist", "x");
  // These temporary names hold copies of the secret, one of them two directories down.
  box_.writeFile(kVorn + ".auth_secret.kolt-tmp-0123456789abcdef", kSecret, 0600);
  box_.writeFile(kVorn + "sub/deeper/fsmlist.kolt-tmp-fedcba9876543210", kSecret, 0600);
  // Three links lead out of the configuration directory, to a directory, to a file and to nothing;
  // the wipe must remove the links and not what they lead to.
  fs::create_symlink(outside / "dir", box_.hostPath(kVorn + "linkToDir"));
  fs::create_symlink(outside / "file", box_.hostPath(kVorn + "sub/linkToFile"));
  fs::create_symlink(outside / "missing", box_.hostPath(kVorn + "dangling"));

  // The writer's temporaries (copies of the secret) are removed first.
  env_.failNth(FaultOp::kRemove, 1, EACCES);
  // Only the first removal is made to fail; the wipe goes on with the rest and logs that one
  // failure, naming the path.
  vornd_wipe_configuration();
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
  EXPECT_EQ(lines[0].text,
            "Unable to remove '/Library/Preferences/Vorn/.auth_secret.kolt-tmp-0123456789abcdef'");
  // The single remaining name is the temporary whose removal failed.
  EXPECT_EQ(box_.listNames(kVorn).size(), 1u);
  vornd_wipe_configuration();
  EXPECT_TRUE(box_.listNames(kVorn).empty());
  // The directory itself stays; only its contents go.
  EXPECT_TRUE(fs::is_directory(box_.hostPath(kVorn)));
  EXPECT_EQ(*box_.readFile("/outside/file"), "canary");
  EXPECT_EQ(*box_.readFile("/outside/dir/inner"), "canary");

  // A configuration directory that is itself a link is left alone, as is a
  // missing one, without a word.
  fs::remove(box_.hostPath(kVorn));
  fs::create_symlink(outside, box_.hostPath("/Library/Preferences/Vorn"));
  vornd_wipe_configuration();
  EXPECT_EQ(*box_.readFile("/outside/file"), "canary");
  fs::remove(box_.hostPath("/Library/Preferences/Vorn"));
  vornd_wipe_configuration();
  // Still the one line from the first failed removal: the linked and the missing directory add
  // nothing to the log.
  EXPECT_EQ(log_.lines().size(), 1u);
}

}  // namespace
}  // namespace kolt::testing
