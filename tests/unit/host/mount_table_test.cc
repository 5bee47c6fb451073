// The mount-table writer and the automount migration; every table written is
// read back with util-linux's findmnt.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdio>

#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/scripted_system_calls.h"
#include "host/mount_table_internal.h"

namespace kolt {
namespace {

using testing::LogCapture;
using testing::Sandbox;
using testing::SystemCallScript;

constexpr const char* kTable = "/etc/fstab";
constexpr const char* kAutomount = "/Library/Preferences/Vorn/automount.plist";

// One volume's settings: AutoMount style, optional At mount point, optional MountOptions; a null
// style leaves the key out, which the invalid cases rely on.
Dictionary volume(const char* style, const char* at = nullptr, Dictionary options = {}) {
  Dictionary d;
  if (style) d.set("AutoMount", style);
  if (at) d.set("At", at);
  if (!options.empty()) d.set("MountOptions", std::move(options));
  return d;
}

Dictionary options(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Dictionary d;
  for (const auto& [name, value] : entries) d.set(name, value);
  return d;
}

// Runs a shell command and returns everything it writes to standard output; used to let findmnt
// read the written table.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// util-linux parses the whole table and gives back these Vorn entries, in
// order: "source target options" a line, blanks, controls and backslashes as \xHH.
void expectFindmntReads(const Sandbox& box, const std::string& koltEntries) {
  const std::string file = box.hostPath(kTable);
  // --verify must find zero parse errors in the whole table, other lines included.
  EXPECT_NE(run("findmnt --verify --tab-file '" + file + "' 2>&1").find("\n0 parse errors"),
            std::string::npos);
  // -s reads the file as a mount table, -r gives raw output with special characters as \xHH, -n
  // drops the header, and -t keeps only this filesystem's entries.
  EXPECT_EQ(run("findmnt -F '" + file + "' -s -r -n -t kolt -o SOURCE,TARGET,OPTIONS"),
            koltEntries);
}

TEST(MountTable, GoldenLinesInANewTableOfTheRealUserReadBackWithUtilLinux) {
  struct Case {
    std::string name;
    Dictionary settings;
    std::string line;
    std::string readBack;
    uid_t uid;
    gid_t gid, group;  // real group, and the new table's group
  };
  // The Projects line keeps only bufsize=4 of its options, while Scratch keeps threads=8 and
  // atimedelay=yes; style "no" becomes noauto with target "none", and space, tab, backslash,
  // control bytes and a newline in the name or mount point become octal escapes such as \040 and
  // \012.
  const Case cases[] = {
      {"Projects",
       volume("rw", "/Volumes/Projects",
              options({{"threads", "12"},
                       {"dircachesize", "10485760"},
                       {"atimedelay", "no"},
                       {"bufsize", "4"}})),
       "LABEL=Projects\t/Volumes/Projects\tkolt\trw,bufsize=4",
       "LABEL=Projects /Volumes/Projects rw,bufsize=4\n", 0, 55, 0},
      {"Scratch", volume("no", nullptr, options({{"threads", "8"}, {"atimedelay", "yes"}})),
       "LABEL=Scratch\tnone\tkolt\tnoauto,atimedelay=yes,threads=8",
       "LABEL=Scratch none noauto,atimedelay=yes,threads=8\n", 1000, 55, 55},
      {"My Vol\t\\\x01", volume("ro", "/mnt/a b\nc"),
       "LABEL=My\\040Vol\\011\\134\\001\t/mnt/a\\040b\\012c\tkolt\tro",
       "LABEL=My\\x20Vol\\x09\\x5c\\x01 /mnt/a\\x20b\\x0ac ro\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    Sandbox box;
    testing::FaultEnv env(&box.env());
    ScopedEnv scoped(&env);
    // Fakes the real user and group; as the cases show, a table new under uid 0 gets group 0
    // whatever the real group is, and under uid 1000 it gets the real group 55.
    env.fakeRealUserAndGroup(c.uid, c.gid);
    ASSERT_EQ(vornd_make_mount_for_dict_and_path(c.name, c.settings, kTable), 0) << c.name;
    // A new table holds exactly one tab-separated line and its newline.
    EXPECT_EQ(box.readFile(kTable), c.line + "\n");
    struct stat st;
    ASSERT_EQ(::stat(box.hostPath(kTable).c_str(), &st), 0);
    EXPECT_EQ(std::tie(st.st_uid, st.st_gid, st.st_mode),
              std::make_tuple(c.uid, c.group, S_IFREG | 0644u));
    expectFindmntReads(box, c.readBack);
  }
}

TEST(MountTable, EditsTouchOnlyTheVolumesOwnLine) {
  Sandbox box;
  const std::string others =
      "# LABEL=Vol\tcommented\tkolt\trw\n"
      "LABEL=root / ext4 defaults 0 1\n"
      "LABEL=Vol2\t/v2\tkolt\trw\n";
  // The volume's own line here has leading spaces; it is replaced where it stands without them,
  // the blank line stays, the missing final newline is added, and the volume named "ro" is
  // appended at the end.
  box.writeFile(kTable, others + "  LABEL=Vol\t/old\tkolt\tro\n\n/dev/sdb1 /data xfs defaults");
  ASSERT_EQ(vornd_make_mount_for_dict_and_path("Vol", volume("rw", "/new"), kTable), 0);
  ASSERT_EQ(vornd_make_mount_for_dict_and_path("ro", volume("ro"), kTable), 0);
  const std::string edited = others +
                             "LABEL=Vol\t/new\tkolt\trw\n\n/dev/sdb1 /data xfs defaults\n" +
                             "LABEL=ro\tnone\tkolt\tro\n";
  EXPECT_EQ(box.readFile(kTable), edited);
  // The commented line and the other filesystem's line are not entries of this type, so findmnt
  // lists only three lines.
  expectFindmntReads(box, "LABEL=Vol2 /v2 rw\nLABEL=Vol /new rw\nLABEL=ro none ro\n");
  // The same line again leaves the file as it is.
  struct stat before, after;
  ::stat(box.hostPath(kTable).c_str(), &before);
  ASSERT_EQ(vornd_make_mount_for_dict_and_path("Vol", volume("rw", "/new"), kTable), 0);
  ::stat(box.hostPath(kTable).c_str(), &after);
  // Same inode and same mtime nanoseconds: the file was neither rewritten nor replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(MountTable, InvalidSettingsOrTableLeaveTheTableUntouched) {
  Dictionary atNotText = volume("rw");
  atNotText.set("At", Value::integer(3));
  // An unknown style, a missing style, an empty name, a non-string At and an empty At are each
  // refused.
  std::vector<std::pair<std::string, Dictionary>> invalid = {
      {"Vol", volume("maybe")}, {"Vol", volume(nullptr)},  {"", volume("rw")},
      {"Vol", atNotText},       {"Vol", volume("rw", "")},
  };
  // Options that would add options, fields or lines.
  const std::pair<const char*, const char*> badOptions[] = {
      {"threads", "1,suid"}, {"a b", "1"}, {"x", "\"q\""}, {"x", "a\\b"},
      {"x", "a\nb"},         {"", "1"},    {"a=b", "1"}};
  for (const auto& [name, value] : badOptions) {
    invalid.emplace_back("Vol", volume("rw", nullptr, options({{name, value}})));
  }
  // Result 1, one log line, the table and its directory as they were.
  const auto untouched = [](const std::string& table, const std::string& name,
                            const Dictionary& settings) {
    Sandbox box;
    box.writeFile(kTable, table);
    LogCapture log;
    EXPECT_EQ(vornd_make_mount_for_dict_and_path(name, settings, kTable), 1);
    EXPECT_EQ(box.readFile(kTable), table);
    EXPECT_EQ(box.listNames("/etc"), std::vector<std::string>{"fstab"});
    EXPECT_EQ(log.texts().size(), 1u);
    return log.texts().empty() ? std::string() : log.texts()[0];
  };
  for (const auto& [name, settings] : invalid)
    untouched("LABEL=Vol\tnone\tkolt\tro\n", name, settings);
  // A table that is not UTF-8 is refused as well, even for valid settings.
  untouched("bad \xff\n", "Vol", volume("rw"));  // a table that is not UTF-8
  EXPECT_EQ(untouched("", "Vol", volume("maybe")),
            "vornd_make_mount_for_dict: ignoring volume Vol due to invalid mount style 'maybe'");
}

TEST(MountTable, WritesAreWholeOrNeverCommitted) {
  struct Case {
    std::size_t writeLimit;
    const char* failingCall;
    int nth, error;
    bool committed;
  };
  // Each case scripts the system calls with a per-write byte limit and optionally makes the nth
  // call of one kind fail with an errno.
  const Case cases[] = {
      {7, nullptr, 0, 0, true},        // partial writes are continued
      {0, "write", 1, EINTR, true},    // an interrupted write is repeated
      {7, "write", 2, ENOSPC, false},  // a shortfall commits nothing
      {0, "rename", 1, EIO, false},    // a failed commit is reported
  };
  // The old content is 41 bytes, well past the 7-byte limit, so its rewrite needs several writes
  // and a second write failing with ENOSPC falls in the middle.
  const std::string old = std::string(40, '#') + "\n";
  for (const Case& c : cases) {
    Sandbox box;
    box.writeFile(kTable, old);
    SystemCallScript script;
    script.writeLimit = c.writeLimit;
    if (c.failingCall) script.failCall(c.failingCall, c.nth, c.error);
    LogCapture log;
    // The internal entry point takes the scripted calls in place of the real ones.
    const int rc = host::makeMountForDictAndPath("Vol", volume("rw"), kTable, script.calls());
    EXPECT_EQ(rc, c.committed ? 0 : 1) << c.failingCall;
    EXPECT_EQ(box.readFile(kTable), c.committed ? old + "LABEL=Vol\tnone\tkolt\trw\n" : old);
    EXPECT_EQ(box.listNames("/etc"), std::vector<std::string>{"fstab"});
    if (c.error == ENOSPC) {
      // The ENOSPC case logs the failed write's return value and errno 28, ENOSPC on Linux.
      EXPECT_EQ(log.texts(), std::vector<std::string>{
                                 "closeVornConfigFile: Error writing file, rv -1, errno 28"});
    }
  }
}

TEST(MountTable, MigrationMovesTheSettingsAsideOnlyAfterACommittedTable) {
  Dictionary volumes;
  volumes.set("A", volume("rw", "/a"));
  volumes.set("B", volume("no"));
  // "valid" holds A (rw at /a) and B (style no); "oneInvalid" adds C with the unknown style "x".
  const std::string valid = *writeXmlPropertyList(Value(volumes));
  volumes.set("C", volume("x"));
  const std::string oneInvalid = *writeXmlPropertyList(Value(volumes));
  struct Case {
    const char* what;
    std::optional<std::string> settings;
    const char* failingCall;
    bool migrated;
  };
  const Case cases[] = {
      {"valid", valid, nullptr, true},
      {"one invalid volume", oneInvalid, nullptr, false},
      {"failed commit", valid, "rename", false},
      {"corrupt settings", "<plist><dict><key>A</key>", nullptr, false},
      {"empty settings", "", nullptr, true},
      {"no settings", std::nullopt, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    if (c.settings) box.writeFile(kAutomount, *c.settings);
    SystemCallScript script;
    if (c.failingCall) script.failCall(c.failingCall, 1, EIO);
    // A table is written, and the settings are renamed, only after every volume is valid and the
    // table's rename has committed.
    host::migrateAutomount(kTable, kAutomount, script.calls());
    // Empty settings migrate without writing any table; migrated is true only in cases with
    // settings, so the short-circuit dereferences settings only then.
    const bool tableWritten = c.migrated && !c.settings->empty();
    EXPECT_EQ(box.exists(kTable), tableWritten);
    if (tableWritten) {
      EXPECT_EQ(box.readFile(kTable), "LABEL=A\t/a\tkolt\trw\nLABEL=B\tnone\tkolt\tnoauto\n");
      expectFindmntReads(box, "LABEL=A /a rw\nLABEL=B none noauto\n");
    }
    // The settings file stays in place unless migrated, and a migration moves it, unchanged, to
    // the "-migrated" name.
    EXPECT_EQ(box.exists(kAutomount), c.settings && !c.migrated);
    EXPECT_EQ(box.readFile(std::string(kAutomount) + "-migrated"),
              c.migrated ? c.settings : std::nullopt);
  }
}

}  // namespace
}  // namespace kolt
