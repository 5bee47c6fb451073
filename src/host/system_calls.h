// The operating-system calls of the safe file replacement and of the
// line-oriented editors built on it, as a table. The host's table calls the
// system; a test hands in its own to fail, shorten or kill at any one call.
#ifndef KOLT_HOST_SYSTEM_CALLS_H
#define KOLT_HOST_SYSTEM_CALLS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace kolt::host {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*flock)(int fd, int operation);
  int (*getStatusFlags)(int fd);               // fcntl F_GETFL
  int (*setStatusFlags)(int fd, int flags);    // fcntl F_SETFL
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  char* (*realpath)(const char* path, char* resolved);  // `resolved` holds PATH_MAX bytes
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*getInodeFlags)(int fd, std::uint32_t* flags);  // FS_IOC_GETFLAGS
  int (*setInodeFlags)(int fd, std::uint32_t flags);   // FS_IOC_SETFLAGS
  int (*fsync)(int fd);
  int (*link)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  int (*usleep)(useconds_t microseconds);
};

// The table that calls the operating system.
const SystemCalls& hostSystemCalls();

}  // namespace kolt::host

#endif  // KOLT_HOST_SYSTEM_CALLS_H
