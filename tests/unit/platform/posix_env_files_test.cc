// PosixEnv's files: path mapping below the root, exact modes, dates,
// listings, link resolution, the job-signal registry and the host identity.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "config/uuid_text.h"
#include "fixtures/recording_envs.h"
#include "fixtures/sandbox.h"
#include "kolt/env.h"
#include "platform/env_wrapper.h"

namespace kolt {
namespace {

using testing::Sandbox;

// Sets the process umask for as long as the object lives and restores the earlier mask when it is
// destroyed. The umask is process-wide, so any file created elsewhere while one of these is alive
// sees the changed mask.
class ScopedUmask {
 public:
  // ::umask installs the new mask and returns the old one, so this one call both applies `mask`
  // and records what the destructor must put back.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  // The mask that was in force before construction.
  mode_t previous_;
};

TEST(PosixEnvPaths, SystemPathsMapBelowTheRootAndNeverEscapeIt) {
  Sandbox box;
  Env& env = box.env();
  const std::string& root = box.root();
  // Each pair gives a guest path and the text that must follow the root. A ".." at the top stops
  // at the root instead of climbing, repeated slashes and "." collapse, and a trailing slash is
  // kept. Both "/" and a relative path that climbs out map to the root itself. For example,
  // ".../Vorn/../../../../../x.cfgp" climbs three levels to "/", the two extra ".." are clamped
  // there, and the result is "/x.cfgp".
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/fstab", "/etc/fstab"},
      {"/Library/Preferences/Vorn/", "/Library/Preferences/Vorn/"},
      {"/", ""},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/Library/Preferences/Vorn/../../../../../x.cfgp", "/x.cfgp"},
      {"//var/./run//a", "/var/run/a"},
      {"relative/../../..", ""},
  };
  // Because "/" must equal root + "", the mapped root never ends in a slash.
  for (const auto& [path, below] : cases) EXPECT_EQ(env.hostPath(path), root + below) << path;
  // A root of "/" or "" leaves paths as they are. Trailing slashes on a root are dropped, so
  // "/tmp/r///" with "/etc/fstab" gives "/tmp/r/etc/fstab".
  EXPECT_EQ(newPosixEnv("/")->hostPath("/etc/fstab"), "/etc/fstab");
  EXPECT_EQ(newPosixEnv("")->hostPath("/var/run/x.pid"), "/var/run/x.pid");
  EXPECT_EQ(newPosixEnv("/tmp/r///")->hostPath("/etc/fstab"), "/tmp/r/etc/fstab");
  // A file named through ".." lands inside the root, not beside it.
  const std::string outsideName = "kolt-escape-" + std::to_string(::getpid());
  ASSERT_EQ(writeFileAtomically(env, "/../../" + outsideName, "x", 0644), 0);
  EXPECT_TRUE(box.exists("/" + outsideName));
  // The pid in the name makes it differ between processes running this test at once. The check
  // looks in the host directory that holds the root.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root).parent_path() / outsideName));
}

TEST(PosixEnvFiles, NulsFifosAndDirectoriesAreRefusedAtOnce) {
  Sandbox box;
  box.writeFile("/etc/fstab", "real");
  // An embedded NUL would name a shorter path.
  const std::string withNul("/etc/fstab\0.cfgp", 16);
  std::string contents;
  EXPECT_EQ(box.env().readFile(withNul, &contents), EINVAL);
  EXPECT_EQ(writeFileAtomically(box.env(), withNul, "clobbered", 0644), EINVAL);
  EXPECT_EQ(box.env().removeFile(withNul), EINVAL);
  // Each call above returned EINVAL, and the real file is still intact.
  EXPECT_EQ(box.readFile("/etc/fstab"), "real");
  // A FIFO at a document's path must not hang the reader.
  ASSERT_EQ(::mkfifo(box.hostPath("/etc/fifo").c_str(), 0644), 0);
  // Getting any return here shows the open did not block waiting for a writer.
  EXPECT_EQ(box.env().readFile("/etc/fifo", &contents), EINVAL);
  EXPECT_EQ(box.env().readFile("/etc", &contents), EISDIR);
  EXPECT_EQ(box.env().readFile("/etc/missing", &contents), ENOENT);
  box.writeFile("/var/db/file", "x");
  EXPECT_EQ(box.env().createDirectories("/var/db/file", 0755), ENOTDIR);
  // Only a failure is required; the exact errno for a file in the middle of the path is not
  // pinned.
  EXPECT_NE(box.env().createDirectories("/var/db/file/sub", 0755), 0);
  EXPECT_EQ(box.env().createDirectories("/var/db/dir/", 0755), 0);
  // Creating a directory that already exists counts as success.
  EXPECT_EQ(box.env().createDirectories("/var/db/dir", 0755), 0);  // already there
}

TEST(PosixEnvFiles, ModesAreExactFromTheFirstByteWhateverTheUmask) {
  Sandbox box;
  const std::string secret = "/Library/Preferences/Vorn/.auth_secret";
  {
    // With a umask of 0 nothing is masked, so a file created wider than the requested mode would
    // show up in what the watcher records.
    const ScopedUmask loose(0);  // a umask that narrows nothing
    testing::CreationModeEnv watcher(&box.env());
    box.writeFile(secret, "old secret", 0644);
    ASSERT_EQ(writeFileAtomically(watcher, secret, "s3cret", 0600), 0);
    // The atomic write creates exactly one file: a temporary with another name in the target's
    // directory. It is already at 0600 when created, so the old 0644 never carries over.
    ASSERT_EQ(watcher.modesAtCreation.size(), 1u);
    const auto& [temporary, mode] = *watcher.modesAtCreation.begin();
    EXPECT_EQ(parentDirectory(temporary), "/Library/Preferences/Vorn");
    EXPECT_NE(temporary, secret);
    EXPECT_EQ(mode, 0600u);
    // The secret replaces a wider file and takes its own mode with it.
    EXPECT_EQ(box.fileMode(secret), 0600u);
    EXPECT_EQ(box.readFile(secret), "s3cret");
  }
  // A umask of 0077 would strip the group and other bits. The 0644 and 0755 results show that
  // modes are applied exactly, for the file, for the new leaf directory and for the intermediate
  // directory it had to create.
  const ScopedUmask strict(0077);
  ASSERT_EQ(writeFileAtomically(box.env(), "/Library/Preferences/Vorn/fsports", "p", 0644), 0);
  EXPECT_EQ(box.fileMode("/Library/Preferences/Vorn/fsports"), 0644u);
  ASSERT_EQ(box.env().createDirectories("/Library/Logs/Vorn/data", 0755), 0);
  EXPECT_EQ(box.fileMode("/Library/Logs/Vorn/data"), 0755u);
  EXPECT_EQ(box.fileMode("/Library/Logs/Vorn"), 0755u);
  ASSERT_EQ(box.env().setPermissions("/Library/Preferences/Vorn/fsports", 0640), 0);
  FileInfo info;
  ASSERT_EQ(box.env().fileInfo("/Library/Preferences/Vorn/fsports", &info), 0);
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_EQ(info.size, 1u);
}

TEST(PosixEnvFiles, DatesAndListingsSurviveFractionsOldDatesAndADanglingLink) {
  Sandbox box;
  const std::string dir = "/Library/Preferences/Vorn";
  box.writeFile(dir + "/vol1.cfg", "1");
  box.makeDirectory(dir + "/sub");
  ASSERT_EQ(::symlink("/nowhere/at/all", box.hostPath(dir + "/dangling").c_str()), 0);
  Env& env = box.env();
  FileInfo info;
  // Seconds since the epoch as doubles: a fraction, zero, a negative value, a large value, and a
  // whole value set last so the listing below sees it.
  for (const double when : {700000000.25, 0.0, -31622400.5, 4102444800.0, 600000000.0}) {
    ASSERT_EQ(env.setModificationTime(dir + "/vol1.cfg", when), 0) << when;
    ASSERT_EQ(env.fileInfo(dir + "/vol1.cfg", &info), 0);
    // The tolerance of 1e-6 means the .25 fraction must survive the round trip.
    EXPECT_NEAR(info.modificationTime, when, 1e-6);
  }
  EXPECT_EQ(env.setModificationTime(dir + "/vol1.cfg", NAN), EINVAL);
  EXPECT_EQ(env.setModificationTime(dir + "/missing", 1.0), ENOENT);
  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(env.listDirectory(dir, &entries), 0);
  std::map<std::string, DirectoryEntry> byName;
  for (const auto& e : entries) byName[e.name] = e;
  // The listing holds three entries. The dangling link is still listed even though its target does
  // not exist.
  ASSERT_EQ(byName.size(), 3u);
  // The listing reports the last time set, 600000000. It is a whole number, so exact equality
  // holds.
  EXPECT_EQ(byName["vol1.cfg"].modificationTime, 600000000);
  EXPECT_FALSE(byName["vol1.cfg"].isDirectory);
  EXPECT_TRUE(byName["sub"].isDirectory);
  EXPECT_TRUE(byName.count("dangling"));
  EXPECT_EQ(env.listDirectory("/no/such/dir", &entries), ENOENT);
  // A failed listing clears the vector, which still held three entries from the call above.
  EXPECT_TRUE(entries.empty());
}

TEST(PosixEnvFiles, ResolvePathFollowsLinksAndRefusesOnesLeadingOutOfTheRoot) {
  Sandbox box;
  Env& env = box.env();
  box.writeFile("/Volumes/data/file", "x");
  // An absolute link target is read as a host path, not below the root, so "/etc/absolute-inside"
  // does not reach the sandbox's /Volumes/data.
  const std::pair<const char*, const char*> links[] = {
      {"/etc/absolute-inside", "/Volumes/data"},  // a host path: the host's /Volumes
      {"/etc/relative", "../Volumes/data"},
      {"/etc/climbing", "../../../../../../../../tmp"},
      {"/etc/outside", "/tmp"}};
  for (const auto& [link, target] : links) {
    ASSERT_EQ(::symlink(target, box.hostPath(link).c_str()), 0);
  }
  std::string resolved;
  EXPECT_EQ(env.resolvePath("/etc/absolute-inside", &resolved), ENOENT);
  ASSERT_EQ(env.resolvePath("/etc/relative/file", &resolved), 0);
  // The relative link resolves inside the root (/etc/../Volumes/data/file), and the result is
  // given as a guest path with no root prefix.
  EXPECT_EQ(resolved, "/Volumes/data/file");
  ASSERT_EQ(env.resolvePath("/", &resolved), 0);
  EXPECT_EQ(resolved, "/");
  // Unlike hostPath, which clamps ".." at the root, resolution refuses with EXDEV any link that
  // leads out.
  EXPECT_EQ(env.resolvePath("/etc/climbing", &resolved), EXDEV);
  EXPECT_EQ(env.resolvePath("/etc/outside", &resolved), EXDEV);
  EXPECT_EQ(env.resolvePath("/etc/missing", &resolved), ENOENT);
}

TEST(PosixEnvServices, SignalJobReadsThePidFileAndRefusesWhatIsNotAPid) {
  Sandbox box;
  Env& env = box.env();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child waits in pause until a signal arrives. If it ever returns, _exit keeps the child
  // from running the rest of the test.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The PID file for a label lives at /var/run/<label>.pid, and a trailing newline after the
  // number is accepted.
  box.writeFile("/var/run/com.orvat.vorn.test.pid", std::to_string(child) + "\n");
  ASSERT_EQ(env.signalJob("com.orvat.vorn.test", SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(env.signalJob("com.orvat.absent", SIGTERM), ENOENT);
  // None of these texts is a usable pid, so each gives ESRCH. Signal 0 only probes, so even a
  // wrongly accepted pid would receive nothing.
  for (const char* text : {"", "0", "1", "-1", "12abc", " ", "99999999999999"}) {
    box.writeFile("/var/run/bad.pid", text);
    EXPECT_EQ(env.signalJob("bad", 0), ESRCH) << '"' << text << '"';
  }
  box.writeFile("/etc/evil.pid", std::to_string(::getpid()));
  // Labels that are empty, climb, contain a slash or start with a dot are refused with EINVAL. The
  // evil.pid file holds this process's own pid, so reaching it would have returned 0 instead.
  for (const char* label : {"", "../../etc/evil", "a/b", ".hidden"}) {
    EXPECT_EQ(env.signalJob(label, 0), EINVAL) << label;
  }
}

// One identity per host, whoever asks: derived from the machine ID (which
// stays unpublished), product_uuid only without one, ENOENT without both.
TEST(PosixEnvIdentity, TheHardwareUUIDIsTheMachineIdsApplicationSpecificForm) {
  Sandbox box;
  // Turns a failure into the text "error N", so a single EXPECT_EQ checks both the code and the
  // value.
  const auto identity = [&box] {
    std::array<std::uint8_t, 16> uuid{};
    const int rc = box.env().hardwareUUID(&uuid);
    return rc == 0 ? formatUUID(uuid) : "error " + std::to_string(rc);
  };
  EXPECT_EQ(identity(), "error " + std::to_string(ENOENT));
  box.setHardwareUUID("4C4C4544-0042-3510-8052-B3C04F4E3232");
  EXPECT_EQ(identity(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
  box.writeFile("/etc/machine-id", "not a machine id\n");
  // A machine-id file that is not an ID is ignored, and product_uuid is still used.
  EXPECT_EQ(identity(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
  // Values from an independent HMAC-SHA256 (Python's hmac): a changed
  // derivation would give every installed host a new identity.
  box.writeFile("/etc/machine-id", "00112233445566778899aabbccddeeff\n");
  // A valid machine-id takes precedence over the product_uuid set earlier.
  EXPECT_EQ(identity(), "513238CB-10A4-401B-A4F7-14853AD3A607");
  box.removeFile("/sys/class/dmi/id/product_uuid");  // as a non-root caller sees it
  EXPECT_EQ(identity(), "513238CB-10A4-401B-A4F7-14853AD3A607");
  box.setHostName("mdc-1.example\n");
  std::string name;
  ASSERT_EQ(box.env().hostName(&name), 0);
  // The trailing newline in the stored name is stripped.
  EXPECT_EQ(name, "mdc-1.example");
}

}  // namespace
}  // namespace kolt
