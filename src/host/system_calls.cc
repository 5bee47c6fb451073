#include "host/system_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kolt::host {

const SystemCalls& hostSystemCalls() {
  // The variadic and overloaded calls get fixed signatures here.
  static const SystemCalls calls = {
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      ::close,
      ::flock,
      [](int fd) { return ::fcntl(fd, F_GETFL); },
      [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
      ::fstat,
      ::stat,
      ::readlink,
      ::realpath,
      ::fchown,
      ::fchmod,
      [](int fd, std::uint32_t* flags) {
        // The kernel reads and writes an int whatever the ioctl's name says.
        int value = 0;
        const int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &value);
        if (rc == 0) *flags = static_cast<std::uint32_t>(value);
        return rc;
      },
      [](int fd, std::uint32_t flags) {
        int value = static_cast<int>(flags);
        return ::ioctl(fd, FS_IOC_SETFLAGS, &value);
      },
      ::fsync,
      ::link,
      ::rename,
      ::unlink,
      ::pread,
      ::write,
      ::usleep,
  };
  return calls;
}

}  // namespace kolt::host
