// The safe file replacement: killed or failing at every system call, with
// unchanged contents, links, a second replacer, backups and refused calls.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "fixtures/scripted_system_calls.h"
#include "host/replace_file_internal.h"

namespace kolt {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SystemCallScript;

// Every fresh target starts with these contents.
const std::string kOld = "old contents\n";
// 70001 bytes, more than the 65536-byte buffer in stateOf, so reading it back takes at least two
// reads.
const std::string kNew = std::string(70000, 'n') + "\n";

// Snapshot of a file, compared before and after a replacement.
struct FileState {
  std::string bytes;
  struct stat st{};
  int inodeFlags = 0;  // the no-dump flag, or 0
};

// Opens the path read-only, following links, so for a link it reports the file behind it; reads to
// end of file in 64 KiB chunks, then takes the stat and inode flags from the same descriptor.
FileState stateOf(const std::string& path) {
  FileState s;
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buffer[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) s.bytes.append(buffer, n);
  ::fstat(fd, &s.st);
  ::ioctl(fd, FS_IOC_GETFLAGS, &s.inodeFlags);
  // Other inode flags the filesystem may set on its own are masked away, so comparisons look only
  // at no-dump.
  s.inodeFlags &= FS_NODUMP_FL;
  ::close(fd);
  return s;
}

// "/etc/target", owned by 4321:4321, mode 0640, with the no-dump flag.
std::string makeTarget(Sandbox& box) {
  box.writeFile("/etc/target", kOld, 0640);
  const std::string path = box.hostPath("/etc/target");
  const int fd = ::open(path.c_str(), O_RDONLY);
  // FS_IOC_SETFLAGS sets the whole flag word, so no-dump is the only flag requested here.
  int flags = FS_NODUMP_FL;
  EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_EQ(::fchown(fd, 4321, 4321), 0);
  ::close(fd);
  return path;
}

// One whole replacement; with `mode`, asking for owner 1234:5678, that mode
// and the no-dump flag. 0 or the errno of the first step that failed.
int replace(const host::SystemCalls& calls, const std::string& path, const std::string& contents,
            const char* suffix = nullptr, std::uint32_t flags = 0, mode_t mode = 0) {
  vn_replace_file_t* rf = nullptr;
  // The open goes through the given system-call table, so a script can record, fail or kill single
  // calls; on failure errno is returned at once and close is not called.
  if (host::replaceFileOpenWith(calls, path.c_str(), suffix, flags, &rf) != 0) return errno;
  // Without a mode no permissions are requested, and an existing target then keeps its own owner,
  // mode and flags, as the kill test checks.
  if (mode != 0) vn_replace_file_set_permissions(rf, 1234, 5678, mode, FS_NODUMP_FL);
  const int fd = vn_replace_file_get_dst(rf);
  // A negative descriptor ends the sequence with the errno from get_dst.
  int rc = fd < 0 ? errno : 0;
  // A short write leaves errno unset, so it is reported as EIO.
  if (rc == 0 && ::write(fd, contents.data(), contents.size()) != ssize_t(contents.size())) rc = EIO;
  if (rc == 0 && vn_replace_file_commit(rf) != 0) rc = errno;
  // Close runs on every path after a successful open, so a failed write or commit is torn down as
  // well.
  vn_replace_file_close(rf);
  return rc;
}

// Runs one replacement against a throwaway target under a recording script and returns the names
// of the system calls made, in order; the tests use its length and names to choose which call to
// kill or fail.
std::vector<std::string> traceOfOneReplacement(const char* suffix) {
  Sandbox probe;
  SystemCallScript script;
  EXPECT_EQ(replace(script.calls(), makeTarget(probe), kNew, suffix), 0);
  return script.trace();
}

TEST(ReplaceFile, KilledBeforeOrAfterAnyCallLeavesTheOldOrTheNewFileWithItsPermissions) {
  // The trace is taken with the same suffix as the replacements below, so it counts the backup
  // steps too.
  const int calls = static_cast<int>(traceOfOneReplacement("bak").size());
  // Each call has two kill points: odd k kills just before call (k+1)/2, even k just after it, so
  // k=3 kills before call 2 and k=4 after call 2.
  for (int k = 1; k <= calls * 2; ++k) {
    SCOPED_TRACE("killed at " + std::to_string(k));
    Sandbox box;
    const std::string path = makeTarget(box);
    box.writeFile("/etc/target.bak", "older backup");
    // The kill happens in a forked child so the test process survives; the child's exit status is
    // ignored and only what it left on disk is checked.
    const pid_t child = ::fork();
    if (child == 0) {
      SystemCallScript script;
      script.killAt((k + 1) / 2, k % 2 == 0);
      ::_exit(replace(script.calls(), path, kNew, "bak"));
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const FileState s = stateOf(path);
    // Either the whole old or the whole new contents, never a mix or a truncated file.
    EXPECT_TRUE(s.bytes == kOld || s.bytes == kNew);
    // No permissions were requested, so whichever file is in place must carry the target's
    // original owner, mode and no-dump flag.
    EXPECT_EQ(std::tie(s.st.st_uid, s.st.st_mode, s.inodeFlags),
              std::make_tuple(4321u, S_IFREG | 0640u, int(FS_NODUMP_FL)));
    // The fallback makes a missing backup fail the check below.
    const std::string backup = box.readFile("/etc/target.bak").value_or("lost");
    EXPECT_TRUE(backup == "older backup" || backup == kOld) << backup;
    const int fd = ::open(path.c_str(), O_RDONLY);
    // A non-blocking exclusive lock succeeds only if no lock from the killed child remains.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock outlived its holder";
    ::close(fd);
    // At most one leftover temporary name of the target and one of the backup.
    const auto names = box.listNames("/etc");
    const auto count = [&](const char* prefix) {
      return std::count_if(names.begin(), names.end(), [&](auto& n) { return n.starts_with(prefix); });
    };
    EXPECT_LE(count("target.bak."), 1);
    // Names starting "target.bak" are also counted under "target.", so subtracting them leaves
    // only the target's own temporaries.
    EXPECT_LE(count("target.") - count("target.bak"), 1);
  }
}

TEST(ReplaceFile, AFailingCallIsReportedWithItsErrnoAndLeavesTheOldOrTheWholeNewFile) {
  // No suffix here, so the trace holds only the calls of a replacement without a backup.
  const std::vector<std::string> trace = traceOfOneReplacement(nullptr);
  for (int k = 1; k <= int(trace.size()); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k) + ", " + trace[k - 1]);
    Sandbox box;
    const std::string path = makeTarget(box);
    SystemCallScript script;
    // Only the k-th call of the script fails, with EDQUOT.
    script.failCall("", k, EDQUOT);
    const int rc = replace(script.calls(), path, kNew);
    // Some failed calls may not be reported, so 0 is accepted; any other result must carry the
    // injected errno unchanged.
    EXPECT_TRUE(rc == 0 || rc == EDQUOT) << rc;
    const FileState s = stateOf(path);
    // A reported success always means the new contents are in place; the old contents are
    // acceptable only together with an error.
    EXPECT_TRUE(s.bytes == kNew || (rc != 0 && s.bytes == kOld));
    EXPECT_EQ(s.st.st_mode, S_IFREG | 0640u);
    // No temporary name may remain after any failure.
    EXPECT_EQ(box.listNames("/etc"), std::vector<std::string>{"target"});
  }
  // Durable: the new file is synced before the rename, the directory after it.
  const auto rename = std::find(trace.begin(), trace.end(), "rename");
  EXPECT_NE(std::find(trace.begin(), rename, "fsync"), rename);
  // If no rename were traced, rename would equal the end iterator and this check would fail as
  // well.
  EXPECT_NE(std::find(rename, trace.end(), "fsync"), trace.end());
}

TEST(ReplaceFile, UnchangedContentsKeepTheInodeButTakeRequestedPermissionsAndLinksStayLinks) {
  Sandbox box;
  const std::string path = makeTarget(box);
  const FileState before = stateOf(path);
  ::usleep(20000);
  // After a 20 ms pause, so that any rewrite would change the modification time, the same contents
  // are written again with a request for 0600.
  EXPECT_EQ(replace(host::hostSystemCalls(), path, kOld, "bak", 0, 0600), 0);
  const FileState after = stateOf(path);
  // Same inode and modification time: the file was not rewritten when its contents matched.
  EXPECT_EQ(std::tie(after.st.st_ino, after.st.st_mtim.tv_nsec),
            std::tie(before.st.st_ino, before.st.st_mtim.tv_nsec));
  // The requested owner and mode are applied all the same.
  EXPECT_EQ(std::tie(after.st.st_uid, after.st.st_gid, after.st.st_mode),
            std::make_tuple(1234u, 5678u, S_IFREG | 0600u));
  EXPECT_EQ(box.listNames("/etc"), std::vector<std::string>{"target"});  // no backup
  // VN_REPLACE_FILE_ALWAYS forces a new inode even for identical contents.
  EXPECT_EQ(replace(host::hostSystemCalls(), path, kOld, nullptr, VN_REPLACE_FILE_ALWAYS), 0);
  EXPECT_NE(stateOf(path).st.st_ino, before.st.st_ino);
  // A link stays a link; the file it leads to is replaced, keeping its owner.
  const std::string link = box.hostPath("/etc/link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(replace(host::hostSystemCalls(), link, kNew), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(stateOf(path).bytes, kNew);
  // The owner is the 1234 left by the earlier replacement, since this call requested no
  // permissions.
  EXPECT_EQ(stateOf(path).st.st_uid, 1234u);
}

TEST(ReplaceFile, ASecondProcessFailsToLockAfterFiveTries) {
  Sandbox box;
  const std::string path = makeTarget(box);
  vn_replace_file_t* holder = nullptr;
  // The holder keeps its lock until it is closed at the end, after the child has been reaped.
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &holder), 0);
  // The lock never passes to a child through exec.
  EXPECT_TRUE(::fcntl(vn_replace_file_get_src(holder), F_GETFD) & FD_CLOEXEC);
  const pid_t second = ::fork();
  if (second == 0) {
    SystemCallScript script;
    vn_replace_file_t* rf = nullptr;
    host::replaceFileOpenWith(script.calls(), path.c_str(), nullptr, 0, &rf);
    // A refusal shows as no source descriptor with EWOULDBLOCK in errno; the child also has to
    // have tried flock exactly five times.
    const bool refused = vn_replace_file_get_src(rf) == -1 && errno == EWOULDBLOCK;
    ::_exit(refused && std::count(script.trace().begin(), script.trace().end(), "flock") == 5 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  // A raw status of 0 means the child exited normally with code 0.
  EXPECT_EQ(status, 0);
  vn_replace_file_close(holder);
}

TEST(ReplaceFile, TheBackupIsTheOldInodeUnderOneNameWithOrWithoutALeadingFullStop) {
  // With or without a leading full stop, the suffix must give the same single name "target.bak".
  for (const char* suffix : {"bak", ".bak"}) {
    Sandbox box;
    const std::string path = makeTarget(box);
    box.writeFile("/etc/target.bak", "older backup");
    const ino_t old = stateOf(path).st.st_ino;
    EXPECT_EQ(replace(host::hostSystemCalls(), path, kNew, suffix), 0);
    // The backup carries the old target's inode, and the older backup is gone.
    EXPECT_EQ(stateOf(path + ".bak").st.st_ino, old) << suffix;
    EXPECT_EQ(box.listNames("/etc"), (std::vector<std::string>{"target", "target.bak"}));
  }
}

TEST(ReplaceFile, ANewFileDeepDownGetsExactlyTheRequestedPermissions) {
  Sandbox box;
  std::string deep = "/etc";
  while (deep.size() < 1500) deep += "/" + std::string(200, 'd');
  // The loop above adds 201 characters per level and stops at 4 + 8 × 201 = 1612 characters, the
  // first length of at least 1500.
  box.makeDirectory(deep);
  const std::string path = box.hostPath(deep + "/new");
  // The target does not exist yet, so without permissions the replacement refuses with EINVAL.
  EXPECT_EQ(replace(host::hostSystemCalls(), path, kNew), EINVAL) << "a new file needs its permissions";
  EXPECT_EQ(replace(host::hostSystemCalls(), path, kNew, nullptr, 0, 0604), 0);
  const FileState s = stateOf(path);
  EXPECT_EQ(s.bytes, kNew);
  // Exactly 0604 whatever the umask, with the requested owner and the no-dump flag.
  EXPECT_EQ(std::tie(s.st.st_uid, s.st.st_gid, s.st.st_mode, s.inodeFlags),
            std::make_tuple(1234u, 5678u, S_IFREG | 0604u, int(FS_NODUMP_FL)));
  EXPECT_EQ(box.listNames(deep), std::vector<std::string>{"new"});
}

TEST(ReplaceFile, RefusedTargetsAndCallsSayWhyInErrno) {
  Sandbox box;
  const std::string path = makeTarget(box);
  const std::string fifo = box.hostPath("/etc/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO and a directory are both refused as targets.
  for (const std::string& refused : {fifo, box.hostPath("/etc")}) {
    EXPECT_EQ(replace(host::hostSystemCalls(), refused, kNew), EINVAL) << refused;
  }
  vn_replace_file_t* rf = nullptr;
  const auto failsWith = [](int rc, int error) { return rc == -1 && errno == error; };
  EXPECT_TRUE(failsWith(vn_replace_file_open(nullptr, nullptr, 0, &rf), EINVAL));
  // A 5000-character path is rejected as too long.
  EXPECT_TRUE(failsWith(vn_replace_file_open(std::string(5000, 'a').c_str(), nullptr, 0, &rf), ENAMETOOLONG));
  EXPECT_TRUE(failsWith(vn_replace_file_get_dst(nullptr), EINVAL));
  EXPECT_EQ(vn_replace_file_close(nullptr), 0);
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &rf), 0);
  EXPECT_TRUE(failsWith(vn_replace_file_commit(rf), EINVAL)) << "commit before get_dst";
  // The immutable flag is refused, unlike no-dump.
  EXPECT_TRUE(failsWith(vn_replace_file_set_permissions(rf, 0, 0, 0644, FS_IMMUTABLE_FL), EINVAL));
  ASSERT_GE(vn_replace_file_get_dst(rf), 0);
  // The old file moved away: ESTALE, never an ENOENT that reads as "new file".
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  EXPECT_TRUE(failsWith(vn_replace_file_commit(rf), ESTALE));
  vn_replace_file_close(rf);
  // A new file that appears before commit is not overwritten.
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &rf), 0);
  // The target was moved away, so this handle starts a new file and needs permissions set.
  vn_replace_file_set_permissions(rf, 0, 0, 0644, 0);
  ASSERT_GE(vn_replace_file_get_dst(rf), 0);
  box.writeFile("/etc/target", "appeared");
  EXPECT_TRUE(failsWith(vn_replace_file_commit(rf), EEXIST));
  vn_replace_file_close(rf);
  EXPECT_EQ(box.readFile("/etc/target"), "appeared");
  // The file that appeared keeps its contents, and the abandoned replacement leaves no temporary
  // behind.
  EXPECT_EQ(box.listNames("/etc"), (std::vector<std::string>{"fifo", "target", "target.moved"}));
}

}  // namespace
}  // namespace kolt
