/*
 * Implements UnixStream over one descriptor fd_, which is -1 while closed. Calls go open, connect,
 * then any number of sendAll and receive. connect switches the descriptor to non-blocking; sendAll
 * and receive retry on EINTR and, when the kernel would block, call wait, which polls until the
 * deadline. Each call returns 0 or the errno of the system call that failed.
 */
#include "platform/unix_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolt {

int UnixStream::open() {
  // Reopening first drops any earlier socket.
  close();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ < 0 ? errno : 0;
}

int UnixStream::connect(const std::string& path, bool* nonBlockingFailed) {
  *nonBlockingFailed = false;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A cut path could name another socket: refuse it.
  if (path.empty() || path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // An interrupted connect goes on in the background; EISCONN says it ended.
  if (rc != 0 && errno != EISCONN) return errno;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    *nonBlockingFailed = true;
    return errno;
  }
  return 0;
}

int UnixStream::wait(short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so a deadline under a millisecond away still gets a 1 ms poll instead of timing
    // out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd_, events, 0};
    // poll takes an int of milliseconds; longer waits are split into day-long polls, and the loop
    // recomputes what is left.
    const int timeout = left.count() > 86400000 ? 86400000 : static_cast<int>(left.count());
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n > 0) return 0;  // ready, or hung up / failed: the next call says which
  }
}

int UnixStream::sendAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error from send instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int rc = wait(POLLOUT, deadline); rc != 0) return rc;
      continue;
    }
    // A send of 0 bytes with data left is treated as a closed peer.
    return n < 0 ? errno : EPIPE;
  }
  return 0;
}

int UnixStream::receive(char* buffer, std::size_t capacity, Deadline deadline,
                        std::size_t* received, bool* whileWaiting) {
  *whileWaiting = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, capacity, 0);
    // A read of 0 bytes (end of stream) is a success with `*received` 0.
    if (n >= 0) {
      *received = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int rc = wait(POLLIN, deadline); rc != 0) {
      *whileWaiting = true;
      return rc;
    }
  }
}

void UnixStream::close() {
  // Setting -1 makes a second close, or the destructor after close, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kolt
