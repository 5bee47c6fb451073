// The upgrade in a sandbox: the notification conversion, each level, hostile
// old files, a control tool that edits config.plist, the event monitor's
// PID file, and the directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/sandbox.h"
#include "host/notification_conversion.h"
#include "kolt/local_config.h"
#include "kolt/upgrade.h"

namespace kolt::testing {
namespace {

const std::string kVorn = "/Library/Preferences/Vorn/";

Value plist(const std::string& xmlBody) {
  return *parsePropertyList("<plist version=\"1.0\">" + xmlBody + "</plist>");
}

TEST(NotificationConversion, ConvertsEachOldSetting) {
  struct Case { const char* old; std::vector<std::pair<std::string, Value>> expected; std::vector<std::string> absent; };
  const Value empty(""), smsRef("${smsRecipients}"), mailRef("${emailRecipients}");
  const Case cases[] = {
      {"<dict><key>Conditions</key><dict><key>ExceededSoftQuota</key><true/></dict></dict>",
       {{"smsRecipientsUserQuota", smsRef}, {"smsRecipientsGroupQuota", smsRef},
        {"emailRecipientsUserQuota", mailRef}, {"emailRecipientsGroupQuota", mailRef},
        {"smsRecipientsFailover", empty}, {"emailRecipientsFibre", empty},
        {"smsRecipientsFreeSpace", empty}, {"emailRecipientsFreeSpace", empty},
        {"smsRecipients", Value::array()}, {"SANName", Value("San")}},
       {"FreeSpaceThreshold", "relayHost", "adminEmail"}},
      {"<dict><key>Conditions</key><dict><key>FreeSpaceThreshold</key><integer>90</integer>"
       "<key>ControllerFailover</key><true/><key>FibreFailure</key><true/></dict>"
       "<key>ServerSettings</key><dict><key>EmailAddress</key><string>a@b</string>"
       "<key>ServerAddress</key><string>mx</string></dict>"
       "<key>Addresses</key><array><dict><key>email</key><string>m@x</string></dict>"
       "<dict><key>email</key><string>p@x</string><key>page</key><true/></dict>"
       "<dict><key>page</key><true/></dict></array></dict>",
       {{"FreeSpaceThreshold", Value::integer(90)}, {"adminEmail", Value("a@b")}, {"relayHost", Value("mx")},
        {"emailRecipients", Value(Array{Value("m@x")})}, {"smsRecipients", Value(Array{Value("p@x")})},
        {"emailRecipientsFreeSpace", mailRef}, {"smsRecipientsFailover", smsRef},
        {"emailRecipientsFibre", mailRef}, {"smsRecipientsUserQuota", empty}},
       {}},
      // Entries of the wrong type count as absent.
      {"<dict><key>Conditions</key><string>on</string><key>ServerSettings</key>"
       "<dict><key>EmailAddress</key><integer>1</integer></dict>"
       "<key>Addresses</key><array><string>x@y</string><dict><key>email</key><data>AA==</data></dict>"
       "<dict><key>email</key><string>q@x</string><key>page</key><string>yes</string></dict></array></dict>",
       {{"emailRecipients", Value(Array{Value("q@x")})}, {"smsRecipients", Value::array()},
        {"smsRecipientsFreeSpace", empty}},
       {"adminEmail", "FreeSpaceThreshold"}},
  };
  const std::string san = "San";
  for (const Case& c : cases) {
    const Value converted = convertNotificationSettings(plist(c.old), &san);
    EXPECT_EQ(converted.asDictionary()->size(), 12u + 1 + (converted.find("FreeSpaceThreshold") != nullptr) +
                                                    (converted.find("relayHost") != nullptr) +
                                                    (converted.find("adminEmail") != nullptr)) << c.old;
    for (const auto& [key, value] : c.expected) {
      ASSERT_TRUE(converted.find(key)) << key;
      EXPECT_TRUE(*converted.find(key) == value) << key << " in " << converted.description();
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(converted.find(key)) << key;
  }
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override { box_.installTool("vornctl"); }
  void writeLocal(std::optional<int> level, bool secret = false) {
    Value doc;
    doc.set("sanName", "San");
    if (level) doc.set("migratedVersion", Value::integer(*level));
    if (secret) doc.set("sharedSecret", "s3cret");
    box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc), secret ? 0600 : 0644);
  }
  std::int64_t level() { return loadConfigPlist()->find("migratedVersion")->asInteger()->bits; }
  const std::string oldFile_ = kVorn + "notifications.plist", newFile_ = kVorn + "notifications3.plist";
  const std::string old_ = "<plist version=\"1.0\"><dict><key>Conditions</key><dict/></dict></plist>";
  Sandbox box_;
};

TEST_F(UpgradeTest, EachLevelDoesItsWorkOnce) {
  struct Case { std::optional<int> level; bool oldFile; bool converts; std::size_t toolRuns; std::int64_t after; };
  const Case cases[] = {{std::nullopt, true, true, 1, 2}, {0, false, false, 1, 2}, {-3, true, true, 1, 2},
                        {1, true, false, 0, 2},           {2, true, false, 0, 2},  {7, true, false, 0, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.value_or(-100));
    box_.removeFile(newFile_);
    writeLocal(c.level);
    if (c.oldFile) box_.writeFile(oldFile_, old_);
    const std::size_t runs = box_.toolCalls("vornctl").size();
    vorn_upgrade();
    EXPECT_EQ(box_.exists(newFile_), c.converts);
    EXPECT_EQ(box_.exists(oldFile_), c.oldFile && !c.converts);
    EXPECT_EQ(box_.toolCalls("vornctl").size() - runs, c.toolRuns);
    EXPECT_EQ(level(), c.after);
    if (c.toolRuns) {
      EXPECT_EQ(box_.toolCalls("vornctl").back().arguments, std::vector<std::string>{"migrateVorn31"});
    }
  }
  box_.removeFile(kVorn + "config.plist");
  vorn_upgrade();
  EXPECT_FALSE(box_.exists(kVorn + "config.plist"));
}

TEST_F(UpgradeTest, AnOldFileThatDoesNotParseIsKept) {
  for (const char* hostile : {"<plist><dict><key>a</key>", "<plist version=\"1.0\"><array/></plist>", ""}) {
    writeLocal(0);
    box_.writeFile(oldFile_, hostile);
    vorn_upgrade();
    EXPECT_EQ(*box_.readFile(oldFile_), hostile);
    EXPECT_FALSE(box_.exists(newFile_));
    EXPECT_EQ(level(), 2);
  }
}

TEST_F(UpgradeTest, TheToolsEditOfConfigPlistSurvivesAndTheSecretStaysPrivate) {
  box_.writeFile(std::string(kToolDirectory) + "vornctl",
                 "#!/bin/sh\nsed -i 's|</dict>|<key>toolEdit</key><string>yes</string></dict>|' "
                 "\"$KOLT_ROOT/Library/Preferences/Vorn/config.plist\"\n", 0755);
  writeLocal(0, /*secret=*/true);
  vorn_upgrade();
  const Value doc = *loadConfigPlist();
  ASSERT_TRUE(doc.findString("toolEdit"));
  EXPECT_EQ(level(), 2);
  EXPECT_EQ(*box_.fileMode(kVorn + "config.plist"), 0600u);
}

TEST_F(UpgradeTest, TheEventMonitorIsSignalledOnlyThroughAFreshPidFile) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::sleep(1);  // the child's start lies a second behind the PID file's date below
  for (bool stale : {true, false}) {
    writeLocal(0);
    box_.writeFile(oldFile_, old_);
    box_.writeFile("/var/run/com.orvat.emond.pid", std::to_string(child) + "\n");
    if (stale) box_.setModificationTime("/var/run/com.orvat.emond.pid", *box_.modificationTime("/var/run/com.orvat.emond.pid") - 3600);
    vorn_upgrade();
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, stale ? WNOHANG : 0);
    EXPECT_EQ(ended == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP, !stale);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, WNOHANG);
}

TEST_F(UpgradeTest, DirectoriesAreMadeWithTheirModeWhateverTheUmask) {
  std::filesystem::remove_all(box_.hostPath("/Library"));
  const mode_t previous = ::umask(077);
  ErrorSlot error;
  EXPECT_EQ(buildVornDirs(&error), 0);
  for (const char* dir : {"/Library", "/Library/Preferences/Vorn", "/Library/Logs/Vorn/debug"}) {
    struct stat st;
    ASSERT_EQ(::stat(box_.hostPath(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, 0u);
  }
  ::umask(previous);
  EXPECT_EQ(buildVornDirs(&error), 0);
  std::filesystem::remove_all(box_.hostPath("/Library/Logs"));
  box_.writeFile("/Library/Logs/Vorn/data", "in the way");
  EXPECT_EQ(buildVornDirs(&error), 1);
  EXPECT_EQ(error->status(), ENOTDIR);
  EXPECT_FALSE(box_.exists("/Library/Logs/Vorn/debug"));
}

}  // namespace
}  // namespace kolt::testing
