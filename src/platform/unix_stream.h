// A client connection on a Unix-domain stream socket, with every wait bounded
// by a deadline. The socket is close-on-exec and non-blocking once
// connected; waits use poll (any descriptor number), EINTR and EAGAIN are
// waited out, and sending never raises SIGPIPE.
//
// Every call returns 0 or an errno value: ENAMETOOLONG for a path that the
// address cannot hold whole, ETIMEDOUT when the deadline passes, EPIPE when
// the peer closed.
#ifndef KOLT_PLATFORM_UNIX_STREAM_H
#define KOLT_PLATFORM_UNIX_STREAM_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kolt {

class UnixStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  UnixStream() = default;
  ~UnixStream() { close(); }
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // Creates the socket.
  int open();
  // Connects to the socket at the host path `path`, then makes the
  // connection non-blocking (the second step's failure: `*nonBlockingFailed`).
  int connect(const std::string& path, bool* nonBlockingFailed);
  // Sends all of `data`.
  int sendAll(std::string_view data, Deadline deadline);
  // Receives up to `capacity` bytes into `buffer` once some are readable;
  // `*received` is 0 at the end of the stream. `*whileWaiting` tells a
  // failed (or timed-out) wait from a failed read.
  int receive(char* buffer, std::size_t capacity, Deadline deadline, std::size_t* received,
              bool* whileWaiting);
  void close();

 private:
  // Waits until `events` are ready on the socket.
  int wait(short events, Deadline deadline);
  int fd_ = -1;
};

}  // namespace kolt

#endif  // KOLT_PLATFORM_UNIX_STREAM_H
