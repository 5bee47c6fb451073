// The volume update: every keep / remove / rewrite / start decision, hostile
// names, and the files it must never touch.
#include "volumes/volume_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "config/hosted_volume_list.h"
#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "kolt/controller_helpers.h"
#include "fixtures/recording_envs.h"

namespace kolt {
namespace {

using testing::FaultEnv;
using testing::FaultOp;
using testing::LogCapture;
using testing::ProcessRecordingEnv;
using testing::Sandbox;

// Set as the sandbox's hardware UUID by the fixture, so an entry listing it as its controller is
// hosted here; an entry listing kOtherUUID is not.
constexpr const char* kOurUUID = "5A5A5A5A-1111-4222-8333-444444444444";
constexpr const char* kOtherUUID = "0B0B0B0B-1111-4222-8333-444444444444";
constexpr const char* kVorn = "/Library/Preferences/Vorn/";
constexpr double kMtime = 700000000;  // whole seconds, as dates come through XML

std::string vornPath(const std::string& name) {
  return std::string(kVorn) + name;
}

// The "name" field carries the marker, so the text of a written .cfgp can be matched against
// cfgpText(marker).
Value volumeConfig(const std::string& marker) {
  Value config;
  config.set("name", marker);
  config.set("stripeBreadth", Value::integer(16));
  return config;
}

// A volume entry; `mtime` NAN leaves "mtime" out.
Value volumeEntry(const char* controller, double mtime, const std::string& marker = "cfg") {
  // A null controller leaves "controllers" an empty array, so no hardware UUID can match and the
  // volume is not hosted.
  Value entry;
  entry.set("config", volumeConfig(marker));
  if (!std::isnan(mtime)) entry.set("mtime", Value::date(mtime));
  Array controllers;
  if (controller) controllers.emplace_back(controller);
  entry.set("controllers", Value(std::move(controllers)));
  return entry;
}

class VolumeUpdateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so sandbox_ exists before processes_ takes its env,
  // and scoped_ then installs processes_ for the code under test.
  VolumeUpdateTest() : processes_(&sandbox_.env()), scoped_(&processes_) {
    sandbox_.setHardwareUUID(kOurUUID);
  }

  // Dereferences the optional serialization, so a failing write of the property list would end the
  // test here rather than give a wrong comparison.
  std::string cfgpText(const std::string& marker) {
    return *writeXmlPropertyList(volumeConfig(marker));
  }
  std::optional<std::string> fsmlist() { return sandbox_.readFile(kFsmlistPath); }
  bool logged(const std::string& needle) { return logs_.contains(needle); }
  // Writes the file first and dates it afterwards, because writing would otherwise overwrite the
  // chosen modification time.
  void putDated(const std::string& name, const std::string& text, double date) {
    sandbox_.writeFile(vornPath(name), text);
    sandbox_.setModificationTime(vornPath(name), date);
  }

  Sandbox sandbox_;
  ProcessRecordingEnv processes_;
  ScopedEnv scoped_;
  LogCapture logs_;
};

// Only names ending exactly in ".cfgp" with a usable volume part are removed; ".hidden.cfgp" has
// an empty part before its first "." and stays, and so do .cfg, .cfgx and plist files.
TEST_F(VolumeUpdateTest, EmptyVolumesRemoveEveryCfgpAndFsmlistAndStartNothing) {
  for (const char* name : {"vol1.cfgp", "vol2.cfgp", "vol1.cfg", "vol2.cfgx", "vol1-auxdata.plist",
                           "config.plist", ".hidden.cfgp"}) {
    sandbox_.writeFile(vornPath(name), name);
  }
  sandbox_.writeFile(kFsmlistPath, "vol1 . 0\n");

  updateFromVolumeConfig(Value(Dictionary()));

  // Names come back sorted, and fsmlist is absent because the empty dictionary hosts nothing.
  EXPECT_EQ(sandbox_.listNames(kVorn),
            (std::vector<std::string>{".hidden.cfgp", "config.plist", "vol1-auxdata.plist",
                                      "vol1.cfg", "vol2.cfgx"}));
  EXPECT_EQ(sandbox_.readFile(vornPath("vol1.cfg")), "vol1.cfg");
  EXPECT_TRUE(processes_.started.empty());
}

TEST_F(VolumeUpdateTest, HostedVolumesAreWrittenOnlyWhenTheirDateDiffers) {
  // "same": carries the entry's date; "sameSecond": a fraction later in the
  // same second (a date through XML has no fraction); "older": another date;
  // "missing": no file; "fraction": an entry date with a fraction.
  putDated("same.cfgp", "kept", kMtime);
  // The entry says kMtime and the file says kMtime + 0.6; both fall in the same whole second, so
  // the file counts as current and is not rewritten.
  putDated("sameSecond.cfgp", "kept", kMtime + 0.6);
  putDated("older.cfgp", "stale", kMtime - 100);
  // The .cfg and .cfgx files beside older.cfgp must survive its rewrite unchanged.
  sandbox_.writeFile(vornPath("older.cfg"), "source");
  sandbox_.writeFile(vornPath("older.cfgx"), "source");
  Dictionary volumes;
  for (const char* name : {"same", "sameSecond", "older", "missing"}) {
    volumes.set(name, volumeEntry(kOurUUID, kMtime, name));
  }
  volumes.set("fraction", volumeEntry(kOurUUID, kMtime + 0.75, "fraction"));

  updateFromVolumeConfig(Value(volumes));

  EXPECT_EQ(sandbox_.readFile(vornPath("same.cfgp")), "kept");
  EXPECT_EQ(sandbox_.readFile(vornPath("sameSecond.cfgp")), "kept");
  for (const char* name : {"older", "missing", "fraction"}) {
    EXPECT_EQ(sandbox_.readFile(vornPath(std::string(name) + ".cfgp")), cfgpText(name)) << name;
    EXPECT_EQ(sandbox_.modificationTime(vornPath(std::string(name) + ".cfgp")), kMtime) << name;
  }
  EXPECT_EQ(sandbox_.readFile(vornPath("older.cfg")), "source");
  EXPECT_EQ(sandbox_.readFile(vornPath("older.cfgx")), "source");
  // Every hosted volume, whether rewritten or not, gets one "name . 0" line, in sorted name order
  // ("same" before "sameSecond").
  EXPECT_EQ(fsmlist(), "fraction . 0\nmissing . 0\nolder . 0\nsame . 0\nsameSecond . 0\n");
}

// A volume is started when its name was missing from the old fsmlist, whether hosted or not:
// "elsewhere" starts, while "known" and "elsewhereKnown" do not.
TEST_F(VolumeUpdateTest, StartsExactlyTheVolumesMissingFromThePreviousFsmlist) {
  sandbox_.writeFile(kFsmlistPath, "known . 0\nelsewhereKnown . 0\n");
  sandbox_.writeFile(vornPath("elsewhere.cfgp"), "theirs");
  Dictionary volumes;
  volumes.set("known", volumeEntry(kOurUUID, kMtime));
  volumes.set("new", volumeEntry(kOurUUID, kMtime));
  volumes.set("elsewhere", volumeEntry(kOtherUUID, kMtime));       // not hosted, not listed
  volumes.set("elsewhereKnown", volumeEntry(kOtherUUID, kMtime));  // not hosted, listed

  updateFromVolumeConfig(Value(volumes));

  EXPECT_EQ(processes_.startedCommands(),
            (std::vector<std::string>{"start elsewhere", "start new"}));
  // Each start passes "-e" as its first argument and is not waited for, so the update does not
  // block on the started process.
  EXPECT_EQ(processes_.started[0].spec.arguments[0], "-e");
  EXPECT_FALSE(processes_.started[0].waited);
  // A .cfgp for a volume hosted elsewhere is removed, and the new fsmlist keeps only hosted
  // volumes, dropping "elsewhereKnown".
  EXPECT_FALSE(sandbox_.exists(vornPath("elsewhere.cfgp")));
  EXPECT_EQ(fsmlist(), "known . 0\nnew . 0\n");
}

// An mtime that is absent, or present as text rather than a date, is logged the same way and
// treated as no mtime.
TEST_F(VolumeUpdateTest, AHostedVolumeWithoutMtimeIsSkippedAndLosesItsFile) {
  sandbox_.writeFile(vornPath("nomtime.cfgp"), "old");
  sandbox_.writeFile(vornPath("nomtime.cfg"), "source");
  Dictionary volumes;
  volumes.set("nomtime", volumeEntry(kOurUUID, NAN));
  Value notADate = volumeEntry(kOurUUID, NAN);
  notADate.set("mtime", "2024-01-01");
  volumes.set("textmtime", notADate);

  updateFromVolumeConfig(Value(volumes));

  EXPECT_TRUE(logged("ERROR: LDAP config for volume 'nomtime' lacks mtime. Ignoring"));
  EXPECT_TRUE(logged("ERROR: LDAP config for volume 'textmtime' lacks mtime. Ignoring"));
  EXPECT_FALSE(sandbox_.exists(vornPath("nomtime.cfgp")));
  EXPECT_FALSE(sandbox_.exists(vornPath("textmtime.cfgp")));
  EXPECT_EQ(sandbox_.readFile(vornPath("nomtime.cfg")), "source");
  // With no old fsmlist both volumes are new, yet neither is started, so a volume skipped for its
  // mtime is neither listed nor started.
  EXPECT_FALSE(sandbox_.exists(kFsmlistPath));  // nothing hosted
  EXPECT_TRUE(processes_.started.empty());
}

// Every file below the root outside the Vorn directory, with its content.
std::map<std::string, std::string> filesOutsideVorn(const Sandbox& sandbox) {
  namespace fs = std::filesystem;
  // Files inside the Vorn tree are left out; every other path, directories included with empty
  // content, is recorded so that any new or changed entry alters the map.
  std::map<std::string, std::string> files;
  const std::string vornHost = sandbox.hostPath("/Library/Preferences/Vorn");
  for (const auto& e : fs::recursive_directory_iterator(sandbox.root())) {
    const std::string path = e.path().string();
    // The check for "/" or an exact length stops a sibling such as "VornX" from counting as inside
    // Vorn.
    if (path.rfind(vornHost, 0) == 0 &&
        (path.size() == vornHost.size() || path[vornHost.size()] == '/')) {
      continue;
    }
    // Stripping the root prefix turns the host path back into the sandbox path that readFile
    // expects.
    files[path] = e.is_regular_file() ? *sandbox.readFile(path.substr(sandbox.root().size())) : "";
  }
  return files;
}

TEST_F(VolumeUpdateTest, HostileVolumeNamesTouchNothing) {
  sandbox_.writeFile("/Library/Preferences/escape.cfgp", "outside");
  // A file whose name is not a usable volume name must be neither removed nor rewritten.
  sandbox_.writeFile(vornPath("two words.cfgp"), "a file someone made");
  sandbox_.writeFile(kFsmlistPath, "ev\x1bil . 0\n");
  const auto before = filesOutsideVorn(sandbox_);
  Dictionary volumes;
  for (const char* name : {"../escape", "../../../etc/x", "a/b", ".hidden", "..", "two words",
                           "line\nbreak", "tab\tname", "", "nbsp\xC2\xA0name", "a.b"}) {
    volumes.set(name, volumeEntry(kOurUUID, kMtime));
  }
  Value notHere = volumeEntry(kOtherUUID, kMtime);
  // Not hosted, so it is not written; an unusable name is also neither started nor listed, even
  // though it is missing from the old fsmlist.
  volumes.set("../escape2", notHere);
  volumes.set("good", volumeEntry(kOurUUID, kMtime));

  updateFromVolumeConfig(Value(volumes));

  EXPECT_EQ(filesOutsideVorn(sandbox_), before);
  EXPECT_EQ(sandbox_.listNames(kVorn),
            (std::vector<std::string>{"fsmlist", "good.cfgp", "two words.cfgp"}));
  EXPECT_EQ(fsmlist(), "good . 0\n");
  EXPECT_EQ(processes_.startedCommands(), std::vector<std::string>{"start good"});
  EXPECT_TRUE(logged("Volume name '../escape' cannot name a file. Ignoring"));
  // Control characters in names are logged as \x escapes in hex, so a newline appears as "\x0A".
  EXPECT_TRUE(logged("Volume name 'line\\x0Abreak' cannot name a file. Ignoring"));
  EXPECT_TRUE(logged("x1Bil")) << "names from fsmlist are escaped";
  for (const std::string& text : logs_.texts()) {
    // A raw newline or ESC in any log text would let a volume name forge or colour a log line.
    EXPECT_EQ(text.find("line\nbreak"), std::string::npos) << text;  // no forged log lines
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

TEST_F(VolumeUpdateTest, AnUnreadableDirectoryIsLoggedAndTheUpdateGoesOn) {
  std::filesystem::remove_all(sandbox_.hostPath("/Library/Preferences/Vorn"));
  Dictionary volumes;
  volumes.set("vol1", volumeEntry(kOurUUID, kMtime));
  updateFromVolumeConfig(Value(volumes));
  // A failed directory listing is logged with the directory as a file URL and does not stop the
  // update: vol1 is still started.
  EXPECT_TRUE(logged("ERROR: Error got error '"));
  EXPECT_TRUE(logged("' for url 'file:///Library/Preferences/Vorn/'"));
  EXPECT_EQ(processes_.startedCommands(), std::vector<std::string>{"start vol1"});
}

TEST_F(VolumeUpdateTest, AFailedWriteLeavesTheOldDateSoTheNextRunRewrites) {
  putDated("vol1.cfgp", "stale", kMtime - 50);
  sandbox_.writeFile(kFsmlistPath, "vol1 . 0\n");
  Dictionary volumes;
  volumes.set("vol1", volumeEntry(kOurUUID, kMtime, "fresh"));
  volumes.set("vol2", volumeEntry(kOurUUID, kMtime, "second"));
  {
    // The fault layer wraps processes_ and is installed only inside this block, so the second run
    // below writes normally.
    FaultEnv faults(&processes_);
    ScopedEnv scoped(&faults);
    faults.failNth(FaultOp::kRename, 1, ENOSPC, /*persistent=*/true);
    std::string failed;
    // The call returns false and sets `failed` to the file name whose write failed.
    EXPECT_FALSE(updateFromVolumeConfig(Value(volumes), &failed));
    EXPECT_EQ(failed, "vol1.cfgp");
  }
  // The old content and date stay because the new text only replaces the file through a rename,
  // and no temporary file is left behind.
  EXPECT_EQ(sandbox_.readFile(vornPath("vol1.cfgp")), "stale");
  EXPECT_EQ(sandbox_.modificationTime(vornPath("vol1.cfgp")), kMtime - 50);
  // Once a write has failed the list is not rewritten, so vol2 is not added; vol1 keeps its stale
  // date, so the next run still sees a difference.
  EXPECT_EQ(fsmlist(), "vol1 . 0\n");  // the old list stays whole
  EXPECT_EQ(sandbox_.listNames(kVorn), (std::vector<std::string>{"fsmlist", "vol1.cfgp"}));

  // Nothing is failing now, so vol1.cfgp is rewritten with the entry's date, and vol2 is added to
  // the list.
  updateFromVolumeConfig(Value(volumes));
  EXPECT_EQ(sandbox_.readFile(vornPath("vol1.cfgp")), cfgpText("fresh"));
  EXPECT_EQ(sandbox_.modificationTime(vornPath("vol1.cfgp")), kMtime);
  EXPECT_EQ(fsmlist(), "vol1 . 0\nvol2 . 0\n");
}

}  // namespace
}  // namespace kolt
