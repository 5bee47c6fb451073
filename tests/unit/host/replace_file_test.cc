// The safe file replacement: killed or failing at every system call, with
// unchanged contents, links, a second replacer, backups and refused calls.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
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

const std::string kOld = "old contents\n";
const std::string kNew = std::string(70000, 'n') + "\n";

struct FileState {
  std::string bytes;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  unsigned inodeFlags = 0;
  ino_t inode = 0;
  timespec mtime{};
};

FileState stateOf(const std::string& path) {
  FileState s;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) s.bytes.append(buffer, n);
  struct stat st;
  ::fstat(fd, &st);
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.mode = st.st_mode & 07777;
  s.inode = st.st_ino;
  s.mtime = st.st_mtim;
  int flags = 0;
  ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  s.inodeFlags = static_cast<unsigned>(flags) & FS_NODUMP_FL;
  ::close(fd);
  return s;
}

// An existing file owned by 4321:4321, mode 0640, with the no-dump flag.
std::string makeTarget(Sandbox& box, const std::string& name = "/etc/target") {
  box.writeFile(name, kOld, 0640);
  const std::string path = box.hostPath(name);
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = FS_NODUMP_FL;
  EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_EQ(::fchown(fd, 4321, 4321), 0);
  ::close(fd);
  return path;
}

// One whole replacement; 0 or the errno of the first step that failed.
int replace(const host::SystemCalls& calls, const std::string& path, const std::string& contents,
            const char* suffix = nullptr, std::uint32_t flags = 0) {
  vn_replace_file_t* rf = nullptr;
  if (host::replaceFileOpenWith(calls, path.c_str(), suffix, flags, &rf) != 0) return errno;
  int rc = 0;
  const int fd = vn_replace_file_get_dst(rf);
  if (fd < 0) {
    rc = errno;
  } else if (::write(fd, contents.data(), contents.size()) != ssize_t(contents.size())) {
    rc = EIO;
  } else if (vn_replace_file_commit(rf) != 0) {
    rc = errno;
  }
  vn_replace_file_close(rf);
  return rc;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

int callsOfOneReplacement(const char* suffix) {
  Sandbox probe;
  const std::string path = makeTarget(probe);
  SystemCallScript script;
  EXPECT_EQ(replace(script.calls(), path, kNew, suffix), 0);
  return static_cast<int>(script.trace().size());
}

TEST(ReplaceFile, KilledBeforeOrAfterAnyCallLeavesTheOldOrTheNewFileWithItsPermissions) {
  const int calls = callsOfOneReplacement("bak");
  for (int k = 1; k <= calls; ++k) {
    for (const bool after : {false, true}) {
      SCOPED_TRACE("killed " + std::string(after ? "after" : "before") + " call " + std::to_string(k));
      Sandbox box;
      const std::string path = makeTarget(box);
      box.writeFile("/etc/target.bak", "older backup");
      const pid_t child = ::fork();
      if (child == 0) {
        SystemCallScript script;
        after ? script.killAfter(k) : script.killBefore(k);
        ::_exit(replace(script.calls(), path, kNew, "bak") == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const FileState s = stateOf(path);
      EXPECT_TRUE(s.bytes == kOld || s.bytes == kNew);
      EXPECT_EQ(s.owner, 4321u);
      EXPECT_EQ(s.mode, 0640u);
      EXPECT_EQ(s.inodeFlags, unsigned(FS_NODUMP_FL));
      const std::string backup = box.readFile("/etc/target.bak").value_or("");
      EXPECT_TRUE(backup == "older backup" || backup == kOld);
      const int fd = ::open(path.c_str(), O_RDONLY);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock outlived its holder";
      ::close(fd);
      // At most one leftover of the target's temporary name and one of the backup's.
      std::vector<std::string> strays = namesIn(box.hostPath("/etc"));
      std::erase(strays, "target");
      std::erase(strays, "target.bak");
      const auto ofBackup = std::count_if(strays.begin(), strays.end(),
                                          [](const std::string& n) { return n.starts_with("target.bak."); });
      EXPECT_LE(ofBackup, 1);
      EXPECT_LE(strays.size() - ofBackup, 1u);
    }
  }
}

TEST(ReplaceFile, AFailingCallIsReportedWithItsErrnoAndLeavesTheOldOrTheWholeNewFile) {
  const int calls = callsOfOneReplacement(nullptr);
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    Sandbox box;
    const std::string path = makeTarget(box);
    SystemCallScript script;
    script.failCall(k, EDQUOT);
    const int rc = replace(script.calls(), path, kNew);
    EXPECT_TRUE(rc == 0 || rc == EDQUOT) << rc;
    const FileState s = stateOf(path);
    EXPECT_EQ(s.bytes, rc == 0 ? kNew : s.bytes == kOld ? kOld : kNew);
    EXPECT_EQ(s.mode, 0640u);
    EXPECT_EQ(namesIn(box.hostPath("/etc")), std::vector<std::string>{"target"});
  }
  // Durable: the new file is synced before the rename, the directory after it.
  Sandbox box;
  SystemCallScript script;
  ASSERT_EQ(replace(script.calls(), makeTarget(box), kNew), 0);
  const auto& trace = script.trace();
  const auto rename = std::find(trace.begin(), trace.end(), "rename");
  ASSERT_NE(rename, trace.end());
  EXPECT_NE(std::find(trace.begin(), rename, "fsync"), rename);
  EXPECT_NE(std::find(rename, trace.end(), "fsync"), trace.end());
}

TEST(ReplaceFile, UnchangedContentsKeepTheInodeAndTimesButTakeRequestedPermissions) {
  Sandbox box;
  const std::string path = makeTarget(box);
  const FileState before = stateOf(path);
  ::usleep(20000);
  EXPECT_EQ(replace(host::hostSystemCalls(), path, kOld, "bak"), 0);
  FileState after = stateOf(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(namesIn(box.hostPath("/etc")), std::vector<std::string>{"target"});  // no backup

  vn_replace_file_t* rf = nullptr;
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &rf), 0);
  ASSERT_EQ(vn_replace_file_set_permissions(rf, 4321, 4321, 0600, 0), 0);
  const int fd = vn_replace_file_get_dst(rf);
  ASSERT_EQ(::write(fd, kOld.data(), kOld.size()), ssize_t(kOld.size()));
  EXPECT_EQ(vn_replace_file_commit(rf), 0);
  vn_replace_file_close(rf);
  after = stateOf(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mode, 0600u);
  EXPECT_EQ(after.inodeFlags, 0u);

  EXPECT_EQ(replace(host::hostSystemCalls(), path, kOld, nullptr, VN_REPLACE_FILE_ALWAYS), 0);
  EXPECT_NE(stateOf(path).inode, before.inode);
}

TEST(ReplaceFile, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
  Sandbox box;
  const std::string target = makeTarget(box);
  const std::string link = box.hostPath("/etc/link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(replace(host::hostSystemCalls(), link, kNew), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(stateOf(target).bytes, kNew);
  EXPECT_EQ(stateOf(target).owner, 4321u);
}

TEST(ReplaceFile, ASecondProcessFailsToLockAndNoChildInheritsTheLock) {
  Sandbox box;
  const std::string path = makeTarget(box);
  vn_replace_file_t* holder = nullptr;
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &holder), 0);
  ASSERT_GE(vn_replace_file_get_src(holder), 0);
  const pid_t second = ::fork();
  if (second == 0) {
    SystemCallScript script;
    vn_replace_file_t* rf = nullptr;
    host::replaceFileOpenWith(script.calls(), path.c_str(), nullptr, 0, &rf);
    const bool refused = vn_replace_file_get_src(rf) == -1 && errno == EWOULDBLOCK;
    ::_exit(refused && std::count(script.trace().begin(), script.trace().end(), "usleep") == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_EQ(status, 0);
  // A child started while the lock is held must not keep it. It reports once
  // it runs its own program, after the descriptors closed on exec are gone.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  pid_t sleeper = 0;
  char sh[] = "sh", dashC[] = "-c", script[] = "echo; exec sleep 30";
  char* argv[] = {sh, dashC, script, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sh", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  char byte;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  vn_replace_file_close(holder);
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(ReplaceFile, TheBackupIsTheOldInodeUnderOneNameWithOrWithoutALeadingFullStop) {
  for (const char* suffix : {"bak", ".bak"}) {
    Sandbox box;
    const std::string path = makeTarget(box);
    box.writeFile("/etc/target.bak", "older backup");
    const ino_t old = stateOf(path).inode;
    EXPECT_EQ(replace(host::hostSystemCalls(), path, kNew, suffix), 0);
    EXPECT_EQ(stateOf(path + ".bak").inode, old) << suffix;
    EXPECT_EQ(namesIn(box.hostPath("/etc")), (std::vector<std::string>{"target", "target.bak"}));
  }
}

TEST(ReplaceFile, ANewFileDeepDownGetsExactlyTheRequestedPermissions) {
  Sandbox box;
  std::string directory = box.hostPath("/etc");
  while (directory.size() < 1500) directory += "/" + std::string(200, 'd');
  fs::create_directories(directory);
  const std::string path = directory + "/new";
  vn_replace_file_t* rf = nullptr;
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &rf), 0);
  EXPECT_EQ(vn_replace_file_get_src(rf), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vn_replace_file_get_dst(rf), -1) << "permissions of a new file are required";
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(vn_replace_file_set_permissions(rf, 1234, 5678, 0604, FS_NODUMP_FL), 0);
  const int fd = vn_replace_file_get_dst(rf);
  ASSERT_EQ(::write(fd, kNew.data(), kNew.size()), ssize_t(kNew.size()));
  EXPECT_EQ(vn_replace_file_commit(rf), 0);
  vn_replace_file_close(rf);
  const FileState s = stateOf(path);
  EXPECT_EQ(s.bytes, kNew);
  EXPECT_EQ(std::tie(s.owner, s.group, s.mode, s.inodeFlags),
            std::make_tuple(1234u, 5678u, 0604u, unsigned(FS_NODUMP_FL)));
  EXPECT_EQ(namesIn(directory), std::vector<std::string>{"new"});
}

TEST(ReplaceFile, RefusedTargetsAndCallsSayWhyInErrno) {
  Sandbox box;
  const std::string path = makeTarget(box);
  const std::string fifo = box.hostPath("/etc/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  vn_replace_file_t* rf = nullptr;
  const auto failsWith = [](int rc, int error) { return rc == -1 && errno == error; };
  for (const std::string& refused : {fifo, box.hostPath("/etc")}) {
    ASSERT_EQ(vn_replace_file_open(refused.c_str(), nullptr, 0, &rf), 0);
    EXPECT_TRUE(failsWith(vn_replace_file_get_src(rf), EINVAL)) << refused;
    vn_replace_file_close(rf);
  }
  EXPECT_TRUE(failsWith(vn_replace_file_open(nullptr, nullptr, 0, &rf), EINVAL));
  EXPECT_TRUE(failsWith(vn_replace_file_open(std::string(5000, 'a').c_str(), nullptr, 0, &rf), ENAMETOOLONG));
  EXPECT_TRUE(failsWith(vn_replace_file_get_src(nullptr), EINVAL));
  EXPECT_TRUE(failsWith(vn_replace_file_set_permissions(nullptr, 0, 0, 0644, 0), EINVAL));
  EXPECT_TRUE(failsWith(vn_replace_file_get_dst(nullptr), EINVAL));
  EXPECT_TRUE(failsWith(vn_replace_file_commit(nullptr), EINVAL));
  EXPECT_EQ(vn_replace_file_close(nullptr), 0);

  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &rf), 0);
  EXPECT_TRUE(failsWith(vn_replace_file_commit(rf), EINVAL)) << "commit before get_dst";
  EXPECT_TRUE(failsWith(vn_replace_file_set_permissions(rf, 0, 0, 0644, FS_IMMUTABLE_FL), EINVAL));
  ASSERT_GE(vn_replace_file_get_dst(rf), 0);
  // The old file moved away: ESTALE, never an ENOENT that reads as "new file".
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  EXPECT_TRUE(failsWith(vn_replace_file_commit(rf), ESTALE));
  vn_replace_file_close(rf);
  EXPECT_FALSE(fs::exists(path));

  // A new file that appears before commit is not overwritten.
  ASSERT_EQ(vn_replace_file_open(path.c_str(), nullptr, 0, &rf), 0);
  vn_replace_file_set_permissions(rf, 0, 0, 0644, 0);
  ASSERT_GE(vn_replace_file_get_dst(rf), 0);
  box.writeFile("/etc/target", "appeared");
  EXPECT_TRUE(failsWith(vn_replace_file_commit(rf), EEXIST));
  vn_replace_file_close(rf);
  EXPECT_EQ(box.readFile("/etc/target"), "appeared");
  EXPECT_EQ(namesIn(box.hostPath("/etc")), (std::vector<std::string>{"fifo", "target", "target.moved"}));
}

}  // namespace
}  // namespace kolt
