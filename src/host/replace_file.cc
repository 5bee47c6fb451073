// The safe file replacement (replace_file.h). Every system call goes through
// the record's table so that tests can fail or kill at each one. Internal
// helpers return 0 or an errno value; the entry points turn that into -1 and
// errno.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/replace_file_internal.h"
#include "platform/durable_replace.h"

using kolt::host::SystemCalls;

struct vn_replace_file {
  const SystemCalls* calls = nullptr;
  char path[PATH_MAX] = {};          // the target; resolved once the file is opened
  char backuppath[PATH_MAX] = {};    // empty: no backup
  char tmppath[PATH_MAX] = {};       // empty once renamed into place
  char checkpath[PATH_MAX] = {};     // scratch: resolved paths, descriptor paths
  char backupsuffix[PATH_MAX] = {};
  std::uint32_t flags = 0;
  int from = -1;
  int to = -1;
  bool permissionsReady = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;               // permission bits only
  std::uint32_t inodeFlags = 0;  // within kCopiedInodeFlags
};

namespace {

// Inode flags that change neither contents nor layout, so they may pass from
// the old file to the new one. Extent, inline, compression, immutable and
// append-only flags (among others) never do.
constexpr std::uint32_t kCopiedInodeFlags =
    FS_SECRM_FL | FS_UNRM_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL;
constexpr int kOpenAttempts = 5;
constexpr const char* kTemporarySuffix = ".XXXXXXXXXXXXXXX";
constexpr int kUniqueNameTries = 100;

int failWith(int error) {
  errno = error;
  return -1;
}

bool copyPath(char* to, const char* from) {
  const std::size_t length = std::strlen(from);
  if (length >= PATH_MAX) return false;
  std::memmove(to, from, length + 1);
  return true;
}

// True for the answers of a file system that has no inode flags.
bool noInodeFlags(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL; }

int readInodeFlags(const SystemCalls& calls, int fd, std::uint32_t* flags) {
  if (calls.getInodeFlags(fd, flags) == 0) return 0;
  const int error = errno;
  *flags = 0;
  return noInodeFlags(error) ? 0 : error;
}

// The path of an open descriptor, from /proc/self/fd, into rf->checkpath.
int readDescriptorPath(vn_replace_file* rf, int fd) {
  rf->checkpath[0] = '\0';
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = rf->calls->readlink(link, rf->checkpath, PATH_MAX);
  if (n < 0) return errno;
  if (n >= PATH_MAX) {
    rf->checkpath[0] = '\0';
    return ENAMETOOLONG;
  }
  rf->checkpath[n] = '\0';
  return 0;
}

// 0 when `fd` is the file at `path`: the system reports that path for it and
// the path names the same inode. A mismatch, or a path that no longer
// exists, is ESTALE: never ENOENT, which would read as "a new file".
int verifyAt(vn_replace_file* rf, int fd, const char* path) {
  rf->checkpath[0] = '\0';
  if (fd < 0) return ESTALE;
  if (const int rc = readDescriptorPath(rf, fd); rc != 0) return rc == ENOENT ? ESTALE : rc;
  if (std::strcmp(rf->checkpath, path) != 0) return ESTALE;
  struct stat atPath, ofFd;
  if (rf->calls->stat(path, &atPath) != 0) return errno == ENOENT ? ESTALE : errno;
  if (rf->calls->fstat(fd, &ofFd) != 0) return errno;
  return atPath.st_dev == ofFd.st_dev && atPath.st_ino == ofFd.st_ino ? 0 : ESTALE;
}

// Replaces the trailing X of `name` with random letters and digits.
void fillTemplate(char* name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t length = std::strlen(name);
  for (std::size_t i = length; i > 0 && name[i - 1] == 'X'; --i) {
    name[i - 1] = kLetters[arc4random_uniform(sizeof kLetters - 1)];
  }
}

// `base` followed by the temporary suffix, in `out`.
int makeTemplate(char* out, const char* base) {
  const int n = std::snprintf(out, PATH_MAX, "%s%s", base, kTemporarySuffix);
  return n < 0 || n >= PATH_MAX ? ENAMETOOLONG : 0;
}

// Creates a new file under the template `name` (its trailing X filled in),
// mode 0600, open for reading and writing. glibc's mkstemp would fill only
// six of the X.
int createUnique(const SystemCalls& calls, char* name, int* fd) {
  char pattern[PATH_MAX];
  std::memcpy(pattern, name, std::strlen(name) + 1);
  for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
    std::memcpy(name, pattern, std::strlen(pattern) + 1);
    fillTemplate(name);
    *fd = calls.open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (*fd >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Gives `fd` the record's owner, group, mode and inode flags, each only when
// it differs, in that order (a change of owner clears set-ID bits).
int applyPermissions(vn_replace_file* rf, int fd) {
  const SystemCalls& calls = *rf->calls;
  struct stat st;
  if (calls.fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != rf->owner || st.st_gid != rf->group) && calls.fchown(fd, rf->owner, rf->group) != 0)
    return errno;
  if ((st.st_mode & 07777) != rf->mode && calls.fchmod(fd, rf->mode) != 0) return errno;
  std::uint32_t current = 0;
  if (calls.getInodeFlags(fd, &current) != 0) {
    const int error = errno;
    if (!noInodeFlags(error)) return error;
    // Without inode flags there is nothing to copy, and a wish for some
    // cannot be met.
    return rf->inodeFlags == 0 ? 0 : error;
  }
  if ((current & kCopiedInodeFlags) == rf->inodeFlags) return 0;
  const std::uint32_t wanted = (current & ~kCopiedInodeFlags) | rf->inodeFlags;
  return calls.setInodeFlags(fd, wanted) == 0 ? 0 : errno;
}

int syncDirectoryOf(const SystemCalls& calls, const char* path) {
  char directory[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
  } else {
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(directory, path, length);
    directory[length] = '\0';
  }
  const int fd = calls.open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int rc = calls.fsync(fd) == 0 ? 0 : errno;
  calls.close(fd);
  return rc;
}

// Makes the backup a second name of the old file: linked under a temporary
// name, then renamed over an older backup, so that a crash never leaves
// neither.
int makeBackup(vn_replace_file* rf) {
  const SystemCalls& calls = *rf->calls;
  char pattern[PATH_MAX];
  char name[PATH_MAX];
  if (const int rc = makeTemplate(pattern, rf->backuppath); rc != 0) return rc;
  int rc = EEXIST;
  for (int attempt = 0; attempt < kUniqueNameTries && rc == EEXIST; ++attempt) {
    std::memcpy(name, pattern, std::strlen(pattern) + 1);
    fillTemplate(name);
    rc = calls.link(rf->path, name) == 0 ? 0 : errno;
  }
  if (rc != 0) return rc;
  if (calls.rename(name, rf->backuppath) != 0) {
    rc = errno;
    calls.unlink(name);
  }
  return rc;
}

// Syncs the temporary file, runs `beforeRename`, renames it to rf->path and
// syncs the directory, in the one durable order.
template <class BeforeRename>
int moveIntoPlace(vn_replace_file* rf, BeforeRename beforeRename) {
  const SystemCalls& calls = *rf->calls;
  return kolt::replaceDurably(
      [&] { return calls.fsync(rf->to) == 0 ? 0 : errno; },
      [&] {
        if (const int rc = beforeRename(); rc != 0) return rc;
        if (calls.rename(rf->tmppath, rf->path) != 0) return errno;
        rf->tmppath[0] = '\0';  // the name is the target's now: close must not remove it
        return 0;
      },
      [&] { return syncDirectoryOf(calls, rf->path); });
}

// The final path of a new file: the temporary file's (canonical) directory
// and the last component of the target path.
int makePathFromTmppath(vn_replace_file* rf) {
  const char* slash = std::strrchr(rf->tmppath, '/');
  const char* name = std::strrchr(rf->path, '/');
  if (slash == nullptr || name == nullptr || name[1] == '\0') return EINVAL;
  char out[PATH_MAX];
  const int n = std::snprintf(out, sizeof out, "%.*s%s", static_cast<int>(slash - rf->tmppath + 1),
                              rf->tmppath, name + 1);
  if (n < 0 || n >= PATH_MAX) return ENAMETOOLONG;
  std::memcpy(rf->path, out, static_cast<std::size_t>(n) + 1);
  return 0;
}

void closeDescriptors(vn_replace_file* rf) {
  if (rf->from >= 0) rf->calls->close(rf->from);
  if (rf->to >= 0) rf->calls->close(rf->to);
  rf->from = rf->to = -1;
}

// Opens and locks the existing file at rf->path: 0 or an errno value, with
// the descriptor in `*fd`.
int openLocked(vn_replace_file* rf, int* fd) {
  const SystemCalls& calls = *rf->calls;
  int error = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) calls.usleep(1000);
    // Non-blocking, so that a FIFO does not hang the open; never a link.
    *fd = calls.open(rf->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (*fd < 0) {
      error = errno;
      continue;
    }
    struct stat st;
    const bool known = calls.fstat(*fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
      error = known ? EINVAL : errno;  // a FIFO, device or directory is refused
      calls.close(*fd);
      *fd = -1;
      return error;
    }
    if (calls.flock(*fd, LOCK_EX | LOCK_NB) == 0) return 0;
    error = errno;  // a failed lock is a failed try
    calls.close(*fd);
    *fd = -1;
  }
  return error;
}

int getSource(vn_replace_file* rf) {
  const SystemCalls& calls = *rf->calls;
  const bool resolved = calls.realpath(rf->path, rf->checkpath) != nullptr;
  if (resolved && std::strcmp(rf->checkpath, rf->path) != 0) copyPath(rf->path, rf->checkpath);
  int fd = -1;
  if (const int rc = openLocked(rf, &fd); rc != 0) return rc;
  rf->from = fd;
  int rc = 0;
  const int statusFlags = calls.getStatusFlags(fd);
  if (statusFlags < 0 || calls.setStatusFlags(fd, statusFlags & ~O_NONBLOCK) != 0) rc = errno;
  if (rc == 0 && !resolved) {
    rc = readDescriptorPath(rf, fd);
    if (rc == 0) copyPath(rf->path, rf->checkpath);
  }
  if (rc == 0) rc = verifyAt(rf, fd, rf->path);
  if (rc == 0 && !rf->permissionsReady) {
    struct stat st;
    std::uint32_t inodeFlags = 0;
    rc = calls.fstat(fd, &st) == 0 ? 0 : errno;
    if (rc == 0) rc = readInodeFlags(calls, fd, &inodeFlags);
    if (rc == 0) {
      rf->owner = st.st_uid;
      rf->group = st.st_gid;
      rf->mode = st.st_mode & 07777;
      rf->inodeFlags = inodeFlags & kCopiedInodeFlags;
      rf->permissionsReady = true;
    }
  }
  if (rc != 0) {
    // Never keep a descriptor that failed its checks: a later call would
    // take it for the verified file.
    calls.close(fd);
    rf->from = -1;
  }
  return rc;
}

int getDestination(vn_replace_file* rf) {
  if (rf->from < 0) {
    const int rc = getSource(rf);
    if (rc != 0 && rc != ENOENT) return rc;
    if (rc == ENOENT && !rf->permissionsReady) return EINVAL;  // a new file needs permissions
  }
  if (const int rc = makeTemplate(rf->tmppath, rf->path); rc != 0) return rc;
  rf->backuppath[0] = '\0';
  if (rf->backupsuffix[0] != '\0') {
    const char* dot = rf->backupsuffix[0] == '.' ? "" : ".";
    const int n = std::snprintf(rf->backuppath, PATH_MAX, "%s%s%s", rf->path, dot, rf->backupsuffix);
    if (n < 0 || n >= PATH_MAX) {
      rf->backuppath[0] = '\0';
      return ENAMETOOLONG;
    }
  }
  int fd = -1;
  if (const int rc = createUnique(*rf->calls, rf->tmppath, &fd); rc != 0) {
    rf->tmppath[0] = '\0';
    return rc;
  }
  rf->to = fd;
  if (int rc = verifyAt(rf, fd, rf->tmppath); rc != 0) {
    // A new file's directory was never resolved: make the temporary file's
    // canonical directory the one to use.
    if (rf->from >= 0 || rf->checkpath[0] == '\0') return rc;
    char reported[PATH_MAX];
    std::memcpy(reported, rf->checkpath, std::strlen(rf->checkpath) + 1);
    if (rc = verifyAt(rf, fd, reported); rc != 0) return rc;
    copyPath(rf->tmppath, reported);
  }
  return applyPermissions(rf, fd);
}

bool sameContents(vn_replace_file* rf) {
  unsigned char newDigest[20];
  unsigned char oldDigest[20];
  return kolt::host::sha1OfFile(*rf->calls, rf->to, newDigest) == 0 &&
         kolt::host::sha1OfFile(*rf->calls, rf->from, oldDigest) == 0 &&
         std::memcmp(newDigest, oldDigest, sizeof newDigest) == 0;
}

int commit(vn_replace_file* rf) {
  const SystemCalls& calls = *rf->calls;
  if (rf->to < 0) return EINVAL;
  if (const int rc = applyPermissions(rf, rf->to); rc != 0) return rc;
  if (rf->from >= 0) {
    if ((rf->flags & VN_REPLACE_FILE_ALWAYS) == 0 && sameContents(rf)) {
      // The old file stays with its inode and times, but gets the
      // permissions asked for.
      if (const int rc = applyPermissions(rf, rf->from); rc != 0) return rc;
      if (calls.unlink(rf->tmppath) != 0) return errno;
      rf->tmppath[0] = '\0';
    } else {
      const int rc = moveIntoPlace(rf, [rf] {
        if (rf->backuppath[0] != '\0') {
          if (const int backupRc = makeBackup(rf); backupRc != 0) return backupRc;
        }
        return verifyAt(rf, rf->from, rf->path);  // nobody moved the old file away
      });
      if (rc != 0) return rc;
      if (const int verifyRc = verifyAt(rf, rf->to, rf->path); verifyRc != 0) return verifyRc;
    }
  } else {
    // A new file: refuse to overwrite one that appeared meanwhile (the
    // descriptor opened to find out stays in the record for close).
    const int rc = getSource(rf);
    if (rc == 0) return EEXIST;
    if (rc != ENOENT) return rc;
    if (const int pathRc = makePathFromTmppath(rf); pathRc != 0) return pathRc;
    if (const int moveRc = moveIntoPlace(rf, [] { return 0; }); moveRc != 0) return moveRc;
    if (const int verifyRc = verifyAt(rf, rf->to, rf->path); verifyRc != 0) return verifyRc;
  }
  closeDescriptors(rf);
  return 0;
}

}  // namespace

namespace kolt::host {

int replaceFileOpenWith(const SystemCalls& calls, const char* path, const char* backupSuffix,
                        std::uint32_t flags, vn_replace_file_t** out) {
  if (out == nullptr) return failWith(EINVAL);
  *out = nullptr;
  if (path == nullptr || path[0] == '\0') return failWith(EINVAL);
  auto* rf = new (std::nothrow) vn_replace_file;
  if (rf == nullptr) return failWith(ENOMEM);
  rf->calls = &calls;
  rf->flags = flags;
  if (!copyPath(rf->path, path) || (backupSuffix != nullptr && !copyPath(rf->backupsuffix, backupSuffix))) {
    delete rf;
    return failWith(ENAMETOOLONG);
  }
  *out = rf;
  return 0;
}

const SystemCalls& replaceFileCalls(const vn_replace_file_t* rf) { return *rf->calls; }

}  // namespace kolt::host

extern "C" {

int vn_replace_file_open(const char* path, const char* backupSuffix, uint32_t flags,
                         vn_replace_file_t** out) {
  return kolt::host::replaceFileOpenWith(kolt::host::hostSystemCalls(), path, backupSuffix, flags,
                                         out);
}

int vn_replace_file_get_src(vn_replace_file_t* rf) {
  if (rf == nullptr) return failWith(EINVAL);
  if (rf->from >= 0) return rf->from;
  const int rc = getSource(rf);
  return rc == 0 ? rf->from : failWith(rc);
}

int vn_replace_file_set_permissions(vn_replace_file_t* rf, uint32_t owner, uint32_t group,
                                    uint16_t mode, uint32_t flags) {
  if (rf == nullptr || (flags & ~kCopiedInodeFlags) != 0) return failWith(EINVAL);
  rf->owner = owner;
  rf->group = group;
  rf->mode = mode & 07777;
  rf->inodeFlags = flags;
  rf->permissionsReady = true;
  return 0;
}

int vn_replace_file_get_dst(vn_replace_file_t* rf) {
  if (rf == nullptr) return failWith(EINVAL);
  if (rf->to >= 0) return rf->to;
  const int rc = getDestination(rf);
  if (rc == 0) return rf->to;
  // A temporary file that failed its checks is never handed out later.
  if (rf->to >= 0) {
    rf->calls->unlink(rf->tmppath);
    rf->calls->close(rf->to);
    rf->to = -1;
  }
  rf->tmppath[0] = '\0';
  return failWith(rc);
}

int vn_replace_file_commit(vn_replace_file_t* rf) {
  if (rf == nullptr) return failWith(EINVAL);
  const int rc = commit(rf);
  return rc == 0 ? 0 : failWith(rc);
}

int vn_replace_file_close(vn_replace_file_t* rf) {
  if (rf == nullptr) return 0;
  if (rf->to >= 0 && rf->tmppath[0] != '\0') rf->calls->unlink(rf->tmppath);
  closeDescriptors(rf);
  delete rf;
  return 0;
}

}  // extern "C"
