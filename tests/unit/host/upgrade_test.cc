// The upgrade in a sandbox: the notification conversion, each level, hostile
// old files, a control tool that edits config.plist, the event monitor's
// PID file, and the directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fixtures/sandbox.h"
#include "host/notification_conversion.h"
#include "kolt/local_config.h"
#include "kolt/upgrade.h"

namespace kolt::testing {
namespace {

const std::string kVorn = "/Library/Preferences/Vorn/";

TEST(NotificationConversion, ConvertsEachOldSettingAndSkipsWrongTypes) {
  // A case lists the old settings body, the keys that must appear besides the lists and
  // per-condition keys, and the conditions expected on.
  struct Case {
    const char* old;
    const char* expected;
    std::set<std::string> on;
  };
  // Case one: a soft-quota flag turns on both quota conditions and nothing else. Case two adds a
  // threshold, failover and fibre flags, server settings and an address list whose entries are
  // routed or dropped. Case three gives each setting the wrong type, so only one email recipient
  // survives.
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
       "<key>relayHost</key><string>mx</string><key>emailRecipients</key><array><string>m@x</"
       "string></array>"
       "<key>smsRecipients</key><array><string>p@x</string></array>",
       {"Failover", "Fibre", "FreeSpace"}},
      {"<key>Conditions</key><string>on</string><key>ServerSettings</key><dict><key>EmailAddress</"
       "key>"
       "<integer>1</integer></dict><key>Addresses</key><array><dict><key>email</key><string>q@x</"
       "string>"
       "<key>page</key><string>yes</string></dict></array>",
       "<key>emailRecipients</key><array><string>q@x</string></array>",
       {}},
  };
  // The conversion is handed this SAN name and must store it under SANName.
  const std::string san = "San";
  // Wraps key/value pairs in a plist dictionary and dereferences the parse result, so each body
  // must be well formed.
  const auto parse = [](std::string body) {
    return *parsePropertyList("<plist><dict>" + body + "</dict></plist>");
  };
  for (const Case& c : cases) {
    const Value converted = convertNotificationSettings(parse(c.old), &san),
                expected = parse(c.expected);
    // Every key in the expected body must be in the result with an equal value.
    for (const auto& [key, value] : *expected.asDictionary()) {
      EXPECT_TRUE(*converted.find(key) == value) << key << " in " << converted.description();
    }
    for (const std::string kind : {"sms", "email"}) {
      const std::string list = kind + "Recipients";
      const Value* want = expected.find(list);
      // A list absent from the expected body must come out as an empty array.
      EXPECT_TRUE(*converted.find(list) == (want ? *want : Value::array())) << list;
      for (const char* condition : {"Failover", "UserQuota", "GroupQuota", "Fibre", "FreeSpace"}) {
        // One key per list and condition, e.g. emailRecipientsFibre, holding a reference to the
        // list when the condition is on and an empty string when off.
        EXPECT_EQ(*converted.findString(list + condition),
                  c.on.count(condition) ? "${" + list + "}" : "")
            << list + condition;
      }
    }
    // SANName is the last of 13 fixed keys, 2 lists plus 10 per-condition keys plus this one; the
    // threshold case adds FreeSpaceThreshold, adminEmail and relayHost, for 16.
    EXPECT_EQ(*converted.findString("SANName"), san);
    // The thirteen keys above, and the optional ones expected: no others.
    EXPECT_EQ(converted.asDictionary()->size(),
              13u + (expected.find("FreeSpaceThreshold") ? 3 : 0));
  }
}

// Sandbox fixture with the control tool installed, so its runs are recorded.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override { box_.installTool("vornctl"); }
  // Writes config.plist with an optional level and an optional secret; a secret-bearing file gets
  // 0600, others 0644.
  void writeLocal(std::optional<int> level, bool secret = false) {
    Value doc;
    if (level) doc.set("migratedVersion", Value::integer(*level));
    if (secret) doc.set("sharedSecret", "s3cret");
    box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc), secret ? 0600 : 0644);
  }
  // Assumes config.plist exists with an integer migratedVersion; both lookups are dereferenced.
  std::int64_t level() { return loadConfigPlist()->find("migratedVersion")->asInteger()->bits; }
  const std::string oldFile_ = kVorn + "notifications.plist",
                    newFile_ = kVorn + "notifications3.plist";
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
  // No level or -3 behaves like 0: the tool runs once and the level reaches 2, converting only a
  // parseable old file. Levels 1 and 2 do neither but end at 2, and 7 stays 7.
  for (const Case& c :
       {Case{std::nullopt, good, true, 1, 2}, Case{0, nullptr, false, 1, 2},
        Case{-3, good, true, 1, 2}, Case{0, broken, false, 1, 2}, Case{0, array, false, 1, 2},
        Case{0, "", false, 1, 2}, Case{1, good, false, 0, 2}, Case{2, good, false, 0, 2},
        Case{7, good, false, 0, 7}}) {
    SCOPED_TRACE(c.level.value_or(-100));
    // Clearing the new file keeps cases apart; the case with no old file depends on the first case
    // having converted and removed it.
    box_.removeFile(newFile_);
    writeLocal(c.level);
    if (c.old) box_.writeFile(oldFile_, c.old);
    const std::size_t runs = box_.toolCalls("vornctl").size();
    vorn_upgrade();
    EXPECT_EQ(box_.exists(newFile_), c.converts);
    // Converted files are removed; others stay with their contents.
    EXPECT_EQ(box_.readFile(oldFile_),
              c.old && !c.converts ? std::optional<std::string>(c.old) : std::nullopt);
    EXPECT_EQ(box_.toolCalls("vornctl").size() - runs, c.toolRuns);
    EXPECT_EQ(level(), c.after);
  }
  // The latest tool run, from the empty-old-file case, received only this argument.
  EXPECT_EQ(box_.toolCalls("vornctl").back().arguments, std::vector<std::string>{"migrateVorn31"});
  box_.removeFile(kVorn + "config.plist");
  vorn_upgrade();
  // An absent config.plist is not recreated by the upgrade.
  EXPECT_FALSE(box_.exists(kVorn + "config.plist"));
}

TEST_F(UpgradeTest, TheToolsEditOfConfigPlistSurvivesAndTheSecretStaysPrivate) {
  // A shell script that edits config.plist in place under the sandbox root, adding a toolEdit key.
  box_.writeFile(std::string(kToolDirectory) + "vornctl",
                 "#!/bin/sh\nsed -i 's|</dict>|<key>toolEdit</key><string>yes</string></dict>|' "
                 "\"$KOLT_ROOT/Library/Preferences/Vorn/config.plist\"\n",
                 0755);
  writeLocal(0, /*secret=*/true);
  vorn_upgrade();
  // The tool's edit survives the upgrade's own write of the level.
  ASSERT_TRUE(loadConfigPlist()->findString("toolEdit"));
  EXPECT_EQ(level(), 2);
  // The secret-bearing file is still 0600 afterwards.
  EXPECT_EQ(*box_.fileMode(kVorn + "config.plist"), 0600u);
}

TEST_F(UpgradeTest, TheEventMonitorIsSignalledOnlyThroughAFreshPidFile) {
  // The child execs sleep for 30 seconds to give a live PID; 127 marks a failed exec.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const std::string pidFile = "/var/run/com.orvat.emond.pid";
  ::sleep(1);  // the PID file below is dated after the child's start
  // The stale pass goes first, because the fresh pass ends the child with SIGHUP.
  for (bool stale : {true, false}) {
    writeLocal(0);
    box_.writeFile(oldFile_, old_);
    box_.writeFile(pidFile, std::to_string(child) + "\n");
    // An hour before the child's start, so the upgrade must not signal that PID.
    if (stale) box_.setModificationTime(pidFile, *box_.modificationTime(pidFile) - 3600);
    vorn_upgrade();
    int status = 0;
    // WNOHANG keeps the stale pass from blocking on a child that was not signalled.
    const pid_t ended = ::waitpid(child, &status, stale ? WNOHANG : 0);
    EXPECT_EQ(ended == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP, !stale);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, WNOHANG);
}

TEST_F(UpgradeTest, DirectoriesAreMadeWithTheirModeWhateverTheUmask) {
  std::filesystem::remove_all(box_.hostPath("/Library"));
  // Under umask 077, modes come out 0755 only if the call sets them explicitly.
  const mode_t previous = ::umask(077);
  ErrorSlot error;
  EXPECT_EQ(buildVornDirs(&error), 0);
  ::umask(previous);
  for (const char* dir : {"/Library", "/Library/Preferences/Vorn", "/Library/Logs/Vorn/debug"}) {
    struct stat st;
    ASSERT_EQ(::stat(box_.hostPath(dir).c_str(), &st), 0) << dir;
    // All permission bits, setuid, setgid and sticky included, must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, 0u);
  }
  std::filesystem::remove_all(box_.hostPath("/Library/Logs"));
  box_.writeFile("/Library/Logs/Vorn/data", "in the way");
  // With a file placed in the log tree, the build returns 1, stores ENOTDIR and does not make the
  // debug directory.
  EXPECT_EQ(buildVornDirs(&error), 1);
  EXPECT_EQ(error->status(), ENOTDIR);
  EXPECT_FALSE(box_.exists("/Library/Logs/Vorn/debug"));
}

}  // namespace
}  // namespace kolt::testing
