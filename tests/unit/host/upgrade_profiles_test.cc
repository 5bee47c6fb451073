// The upgrade in a sandbox: the notification conversion, each level, hostile
// old files, a control tool that edits config.plist, the event monitor's
// PID file, and the directories. Configuration profiles, the installed
// check, the essentials and the wipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "config/uuid_text.h"
#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "host/notification_conversion.h"
#include "kolt/local_config.h"
#include "kolt/profiles.h"
#include "kolt/upgrade.h"

namespace kolt::testing {
namespace {

const std::string kVorn = "/Library/Preferences/Vorn/";

TEST(NotificationConversion, ConvertsEachOldSettingAndSkipsWrongTypes) {
  // One conversion case: the old settings body, the keys the conversion must add besides the
  // per-condition ones, and the conditions that should come out on.
  struct Case {
    const char* old;
    const char* expected;
    std::set<std::string> on;
  };
  // The first case has a soft-quota flag that turns on both quota conditions; the second carries a
  // threshold, failover and fibre flags, server settings and a mixed address list; the third gives
  // each setting the wrong type.
  const Case cases[] = {
      {"<key>Conditions</key><dict><key>ExceededSoftQuota</key><true/></dict>",
       "",
       {"UserQuota", "GroupQuota"}},
      {"<key>Conditions</key><dict><key>FreeSpaceThreshold</key><integer>90</integer>"
       "<key>ControllerFailover</key><true/><key>FibreFailure</key><true/></dict>"
       "<key>ServerSettings</key><dict><key>EmailAddress</key><string>a@b</string>"
       "<key>ServerAddress</key><string>mx</string></dict><key>Addresses</key><array>"
       "<dict><key>email</key><string>m@x</string></dict><string>x@y</string>"
       "<dict><key>email</key><string>p@x</string><key>page</key><true/></dict>"
       "<dict><key>email</key><data>AA==</data></dict></array>",
       "<key>FreeSpaceThreshold</key><integer>90</integer><key>adminEmail</key><string>a@b</string>"
       "<key>relayHost</key><string>mx</string><key>emailRecipients</key><array>"
       "<string>m@x</string></array><key>smsRecipients</key><array><string>p@x</string></array>",
       {"Failover", "Fibre", "FreeSpace"}},
      {"<key>Conditions</key><string>on</string><key>ServerSettings</key><dict>"
       "<key>EmailAddress</key><integer>1</integer></dict><key>Addresses</key><array><dict>"
       "<key>email</key><string>q@x</string><key>page</key><string>yes</string></dict></array>",
       "<key>emailRecipients</key><array><string>q@x</string></array>",
       {}},
  };
  // In the second case, address entries that are bare strings or whose email is data are dropped,
  // and one with page true goes to the SMS list only; in the third, a page given as a string
  // counts as not paging, and a string Conditions or an integer EmailAddress is ignored.
  const std::string san = "San";
  // Wraps key/value pairs in a plist dictionary; the parse result is dereferenced, so every body
  // here must parse.
  const auto parse = [](std::string body) {
    return *parsePropertyList("<plist><dict>" + body + "</dict></plist>");
  };
  // Each condition's key names its list, or is empty; lists default to empty.
  for (const Case& c : cases) {
    Value expected = parse(c.expected);
    // The name passed to the conversion is always copied in under SANName.
    expected.set("SANName", san);
    for (const std::string kind : {"sms", "email"}) {
      const std::string list = kind + "Recipients";
      // A list missing from the expected body is expected as an empty array.
      if (!expected.find(list)) expected.set(list, Value::array());
      for (const char* condition : {"Failover", "UserQuota", "GroupQuota", "Fibre", "FreeSpace"}) {
        // Each of the five conditions gives one key per list, e.g. smsRecipientsUserQuota, holding
        // a reference to the list when on and an empty string when off.
        expected.set(list + condition, c.on.count(condition) ? "${" + list + "}" : "");
      }
    }
    // Whole-value equality, so any extra key in the result fails the case.
    EXPECT_EQ(convertNotificationSettings(parse(c.old), &san), expected);
  }
}

// Fixture around a sandbox with the control tool installed, so each upgrade's tool runs can be
// counted.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override { box_.installTool("vornctl"); }
  // Writes config.plist with an optional migratedVersion and an optional secret; a file holding
  // the secret gets 0600, any other 0644.
  void writeLocal(std::optional<int> level, bool secret = false) {
    Value doc;
    if (level) doc.set("migratedVersion", Value::integer(*level));
    if (secret) doc.set("sharedSecret", "s3cret");
    box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc), secret ? 0600 : 0644);
  }
  // Needs config.plist to exist with migratedVersion as an integer, since every lookup is
  // dereferenced.
  std::int64_t level() { return loadConfigPlist()->find("migratedVersion")->asInteger()->bits; }
  const std::string oldFile_ = kVorn + "notifications.plist",
                    newFile_ = kVorn + "notifications3.plist";
  // A minimal old notifications file with empty Conditions, which parses and converts.
  const std::string old_ =
      "<plist version=\"1.0\"><dict><key>Conditions</key><dict/></dict></plist>";
  Sandbox box_;
};

TEST_F(UpgradeTest, EachLevelDoesItsWorkOnce) {
  // An old file that does not parse counts as absent and stays.
  const char *good = old_.c_str(), *broken = "<plist><dict><key>a</key>",
             *array = "<plist><array/></plist>";
  struct Case {
    std::optional<int> level;
    const char* old;
    bool converts;
    std::size_t toolRuns;
    std::int64_t after;
  };
  // No level, or a negative one, behaves like 0: the tool runs once whatever the old file, and
  // only a parseable old file converts. Levels 1 and 2 convert nothing and run no tool, ending at
  // 2; a level above 2, here 7, is left as it is.
  for (const Case& c :
       {Case{std::nullopt, good, true, 1, 2}, Case{0, nullptr, false, 1, 2},
        Case{-3, good, true, 1, 2}, Case{0, broken, false, 1, 2}, Case{0, array, false, 1, 2},
        Case{0, "", false, 1, 2}, Case{1, good, false, 0, 2}, Case{2, good, false, 0, 2},
        Case{7, good, false, 0, 7}}) {
    // A missing level is labelled -100 in failure output.
    SCOPED_TRACE(c.level.value_or(-100));
    // Clearing the new file keeps cases apart; the case with no old file relies on the case before
    // it having converted and removed that file.
    box_.removeFile(newFile_);
    writeLocal(c.level);
    if (c.old) box_.writeFile(oldFile_, c.old);
    const std::size_t runs = box_.toolCalls("vornctl").size();
    vorn_upgrade();
    EXPECT_EQ(box_.exists(newFile_), c.converts);
    // A converted old file is removed; one not converted, unparseable or skipped by its level,
    // stays with its contents.
    EXPECT_EQ(box_.readFile(oldFile_),
              c.old && !c.converts ? std::optional<std::string>(c.old) : std::nullopt);
    EXPECT_EQ(box_.toolCalls("vornctl").size() - runs, c.toolRuns);
    EXPECT_EQ(level(), c.after);
  }
  // The latest tool run came from the level-0 case with an empty old file, and it received only
  // this argument.
  EXPECT_EQ(box_.toolCalls("vornctl").back().arguments, std::vector<std::string>{"migrateVorn31"});
  box_.removeFile(kVorn + "config.plist");
  // Without config.plist the upgrade must not create one.
  vorn_upgrade();
  EXPECT_FALSE(box_.exists(kVorn + "config.plist"));
}

TEST_F(UpgradeTest, TheToolsEditOfConfigPlistSurvivesAndTheSecretStaysPrivate) {
  // Replaces the tool with a shell script that inserts a toolEdit key into config.plist in place,
  // under the sandbox root taken from the environment.
  box_.writeFile(std::string(kToolDirectory) + "vornctl",
                 "#!/bin/sh\nsed -i 's|</dict>|<key>toolEdit</key><string>yes</string></dict>|' "
                 "\"$KOLT_ROOT/Library/Preferences/Vorn/config.plist\"\n",
                 0755);
  writeLocal(0, /*secret=*/true);
  vorn_upgrade();
  // The tool's key is still present, so recording the level did not overwrite the tool's edit.
  ASSERT_TRUE(loadConfigPlist()->findString("toolEdit"));
  EXPECT_EQ(level(), 2);
  // The secret-bearing config.plist keeps mode 0600 through the tool's edit and the upgrade.
  EXPECT_EQ(*box_.fileMode(kVorn + "config.plist"), 0600u);
}

TEST_F(UpgradeTest, TheEventMonitorIsSignalledOnlyThroughAFreshPidFile) {
  // The child execs sleep for 30 seconds, giving a live PID to write into the PID file.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const std::string pidFile = "/var/run/com.orvat.emond.pid";
  ::sleep(1);  // the PID file below is dated after the child's start
  // The stale pass must run first: the fresh pass ends the child with SIGHUP, leaving nothing to
  // test.
  for (bool stale : {true, false}) {
    // Each pass resets level 0 and the old file, because the previous upgrade raised the level and
    // removed the old file.
    writeLocal(0);
    box_.writeFile(oldFile_, old_);
    box_.writeFile(pidFile, std::to_string(child) + "\n");
    // Back-dated by an hour, the PID file predates the child, so the upgrade must not signal that
    // PID.
    if (stale) box_.setModificationTime(pidFile, *box_.modificationTime(pidFile) - 3600);
    vorn_upgrade();
    int status = 0;
    // In the stale pass WNOHANG returns at once while the child still runs; in the fresh pass the
    // wait blocks until SIGHUP, whose default action ends sleep.
    const pid_t ended = ::waitpid(child, &status, stale ? WNOHANG : 0);
    EXPECT_EQ(ended == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP, !stale);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, WNOHANG);
}

TEST_F(UpgradeTest, DirectoriesAreMadeWithTheirModeWhateverTheUmask) {
  // Starts with no /Library at all, so every directory is made by the call.
  std::filesystem::remove_all(box_.hostPath("/Library"));
  // Under umask 077 a plain mkdir would drop the group and other bits, so the 0755 below has to be
  // set explicitly.
  const mode_t previous = ::umask(077);
  ErrorSlot error;
  EXPECT_EQ(buildVornDirs(&error), 0);
  ::umask(previous);
  for (const char* dir : {"/Library", "/Library/Preferences/Vorn", "/Library/Logs/Vorn/debug"}) {
    struct stat st;
    ASSERT_EQ(::stat(box_.hostPath(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    // Each directory checked is owned by uid 0.
    EXPECT_EQ(st.st_uid, 0u);
  }
  std::filesystem::remove_all(box_.hostPath("/Library/Logs"));
  box_.writeFile("/Library/Logs/Vorn/data", "in the way");
  // With a regular file placed in the log tree, the build returns 1, records ENOTDIR in the error
  // slot and does not make the debug directory.
  EXPECT_EQ(buildVornDirs(&error), 1);
  EXPECT_EQ(error->status(), ENOTDIR);
  EXPECT_FALSE(box_.exists("/Library/Logs/Vorn/debug"));
}

namespace fs = std::filesystem;
constexpr const char* kSecret = "Pr0file-Secret-x1";

// Gathers top-level keys; the argument must be a dictionary, as asDictionary's result is
// dereferenced unchecked.
std::set<std::string> keys(const Value& v) {
  std::set<std::string> out;
  for (const auto& [key, value] : *v.asDictionary()) out.insert(key);
  return out;
}

// Declaration order matters: the FaultEnv wraps the sandbox's environment, and the ScopedEnv,
// built last and destroyed first, never outlives it.
class ProfilesTest : public ::testing::Test {
 protected:
  Sandbox box_;
  FaultEnv env_{&box_.env()};
  ScopedEnv use_{&env_};
  LogCapture log_;
};

TEST_F(ProfilesTest, AProfileWrapsThePayloadWithFreshIdentities) {
  std::set<std::string> uuids;
  // One profile without a display name and one with, built separately.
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
    // The inner display name is the given one, or a fixed default when none was set.
    EXPECT_EQ(*inner.findString("PayloadDisplayName"), *name ? name : "Vorn Configuration");
    EXPECT_EQ(*inner.findString("PayloadType"), "com.orvat.vorn");
    for (const Value* v : {&profile, &inner}) {
      const std::string uuid = *v->findString("PayloadUUID");
      // Parse and format must reproduce the exact text, so only canonical UUID strings pass.
      EXPECT_TRUE(parseUUID(uuid) && formatUUID(*parseUUID(uuid)) == uuid) << uuid;
      EXPECT_EQ(*v->findString("PayloadIdentifier"), "com.orvat.vorn." + uuid);
      uuids.insert(uuid);
    }
  }
  // Four UUIDs, outer and inner for each of two profiles, and none repeats.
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
  // Two arrays are supplied; the one entry of the expected type is in the second, after entries
  // that are not dictionaries or have another type.
  env_.fakeInstalledProfiles({Array{Value("not a dictionary"), foreign, oddType}, Array{item}});
  EXPECT_TRUE(vornProfileIsInstalled(nullptr));
  // False for the installed profile, true for another identifier: only installed profiles other
  // than the argument count, and entries of another type never do, even with a different
  // identifier.
  EXPECT_FALSE(vornProfileIsInstalled(&mine));
  EXPECT_TRUE(vornProfileIsInstalled(&other));
}

TEST_F(ProfilesTest, EssentialsOnlyForTheSuperuser) {
  Value essentials;
  ASSERT_EQ(GetVornConfigEssentials(&essentials), 0);
  // No config.plist: success, with only an unconfigured role.
  EXPECT_TRUE(essentials == Value(Dictionary::fromEntries({{"Role", Value("Unconfigured")}})));

  const std::set<std::string> six = {"role",    "sanConfigURLs", "sanAuthMethod",
                                     "sanName", "sanState",      "sanUUID"};
  Value doc;
  for (const std::string& key : six) doc.set(key, key);
  doc.set("vornAddr", "10.1.2.3");
  box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc));
  ASSERT_EQ(GetVornConfigEssentials(&essentials), 0);
  // vornAddr is dropped; only the six listed keys come through.
  EXPECT_EQ(keys(essentials), six);
  box_.writeFile(kVorn + ".auth_secret", kSecret, 0600);
  ASSERT_EQ(GetVornConfigEssentials(&essentials), 0);
  // The secret comes from the separate .auth_secret file.
  EXPECT_EQ(*essentials.findString("sharedSecret"), kSecret);

  env_.fakeEffectiveUserId(501);
  Value untouched("untouched");
  // Once the effective user id is 501, the call returns 1 and leaves its output unchanged.
  EXPECT_EQ(GetVornConfigEssentials(&untouched), 1);
  EXPECT_TRUE(untouched == Value("untouched"));
  EXPECT_FALSE(log_.contains(kSecret));
}

TEST_F(ProfilesTest, TheWipeNeverFollowsALinkOut) {
  const fs::path outside = fs::path(box_.root()) / "outside";
  fs::create_directories(outside / "dir");
  box_.writeFile("/outside/file", "canary");
  box_.writeFile("/outside/dir/inner", "canary");
  box_.writeFile(kVorn + "config.plist", "x");
  box_.writeFile(kVorn + ".auth_secret.kolt-tmp-0123456789abcdef", kSecret, 0600);
  // Secret copies under temporary names, one nested two levels down.
  box_.writeFile(kVorn + "sub/deeper/fsmlist.kolt-tmp-fedcba9876543210", kSecret, 0600);
  fs::create_symlink(outside / "dir", box_.hostPath(kVorn + "linkToDir"));
  fs::create_symlink(outside / "file", box_.hostPath(kVorn + "sub/linkToFile"));
  // Links out of the configuration directory, to a directory, a file and a missing path.
  fs::create_symlink(outside / "missing", box_.hostPath(kVorn + "dangling"));

  // The writer's temporaries (copies of the secret) are removed first.
  env_.failNth(FaultOp::kRemove, 1, EACCES);
  // The first removal fails with EACCES; the wipe still removes everything else and logs one error
  // naming the failed path.
  vornd_wipe_configuration();
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
  EXPECT_EQ(lines[0].text,
            "Unable to remove '/Library/Preferences/Vorn/.auth_secret.kolt-tmp-0123456789abcdef'");
  // Only the temporary that could not be removed is left.
  EXPECT_EQ(box_.listNames(kVorn).size(), 1u);
  vornd_wipe_configuration();
  EXPECT_TRUE(box_.listNames(kVorn).empty());
  // The wipe empties the directory but keeps it.
  EXPECT_TRUE(fs::is_directory(box_.hostPath(kVorn)));
  EXPECT_EQ(*box_.readFile("/outside/file"), "canary");
  // Nothing behind the links was touched.
  EXPECT_EQ(*box_.readFile("/outside/dir/inner"), "canary");

  // A configuration directory that is itself a link is left alone, as is a
  // missing one, without a word.
  fs::remove(box_.hostPath(kVorn));
  fs::create_symlink(outside, box_.hostPath("/Library/Preferences/Vorn"));
  vornd_wipe_configuration();
  EXPECT_EQ(*box_.readFile("/outside/file"), "canary");
  fs::remove(box_.hostPath("/Library/Preferences/Vorn"));
  vornd_wipe_configuration();
  // The link and missing-directory passes add no log lines.
  EXPECT_EQ(log_.lines().size(), 1u);
}

}  // namespace
}  // namespace kolt::testing
