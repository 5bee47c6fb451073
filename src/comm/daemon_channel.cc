// The daemon request channel. Each call owns its socket, buffer and
// authorization form, so threads never share anything here.
#include "kolt/daemon_channel.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kolt/env.h"
#include "kolt/log.h"
#include "platform/unix_stream.h"

namespace kolt {
namespace {

// Replies are read in pieces of this size straight into the reply buffer.
constexpr std::size_t kReadSize = 64 * 1024;

// Formats the text into a local buffer so concurrent calls share no storage; the GNU strerror_r
// may return that buffer or static text, and either one is copied into the result.
std::string systemText(int errorNumber) {
  char buf[256];
  return ::strerror_r(errorNumber, buf, sizeof buf);  // GNU form: thread-safe text
}

// Failure messages take the form "<what failed>: <system text>", for example "unable to connect to
// vornd: " followed by the text for the returned code.
std::string withErrno(const char* message, int errorNumber) {
  return std::string(message) + ": " + systemText(errorNumber);
}

// Where the reply ends: after "</plist>", before an optional line feed and
// an optional NUL; 0 while the reply is incomplete.
std::size_t replyEnd(const std::string& bytes) {
  std::size_t end = bytes.size();
  // Only one NUL and then one line feed are skipped, in that order: "</plist>\n\0" ends at the
  // '>', while "</plist>\0\n" does not match and counts as incomplete.
  if (end > 0 && bytes[end - 1] == '\0') --end;
  if (end > 0 && bytes[end - 1] == '\n') --end;
  // Fewer than 8 bytes cannot hold the closing tag, and returning 0 keeps the read loop going.
  if (end < 8 || bytes.compare(end - 8, 8, "</plist>") != 0) return 0;
  return end;
}

UnixStream::Deadline deadlineAfter(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  // Beyond a year is "no time-out" in practice; keeps the arithmetic finite.
  if (!(seconds < 365.0 * 86400)) seconds = 365.0 * 86400;
  // The negated comparisons also catch NaN, which fails the first test and becomes a year; a
  // negative or zero time-out gives a deadline of now.
  if (!(seconds > 0)) seconds = 0;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
}

// One exchange; the message on failure.
std::optional<std::string> exchange(int useAuth, const Dictionary& request,
                                    std::optional<Value>* reply, double timeoutSeconds) {
  Env& env = currentEnv();
  // The deadline is fixed once, so the send and every receive share one time-out budget rather
  // than getting a fresh one per read.
  const UnixStream::Deadline deadline = deadlineAfter(timeoutSeconds);
  std::optional<std::string> xml;
  if (useAuth != 0) {
    std::array<std::uint8_t, 32> form;
    const int status = env.authorizationExternalForm(&form);
    // Without an authorization form the request still goes out, without "auth", to the
    // authorization socket chosen below.
    if (status != 0) {
      log("AuthorizationCreate returned %d", status);
      xml = writeXmlPropertyList(Value(request));
    } else {
      Dictionary withAuth = request;
      // The 32 bytes of the form go in a copy as a data value, which leaves the caller's request
      // unchanged.
      withAuth.set("auth", Value::data(std::string(form.begin(), form.end())));
      xml = writeXmlPropertyList(Value(std::move(withAuth)));
    }
  } else {
    xml = writeXmlPropertyList(Value(request));
  }
  if (!xml) return std::string("unable to create XML data from request");

  UnixStream stream;
  if (const int rc = stream.open(); rc != 0) return withErrno("unable to create socket", rc);
  bool nonBlockingFailed = false;
  const std::string path = env.hostPath(useAuth != 0 ? kDaemonAuthSocketPath : kDaemonSocketPath);
  if (const int rc = stream.connect(path, &nonBlockingFailed); rc != 0) {
    return withErrno(nonBlockingFailed ? "unable to make vornd connection non-blocking"
                                       : "unable to connect to vornd",
                     rc);
  }
  if (const int rc = stream.sendAll(*xml, deadline); rc != 0) {
    return withErrno("unable to send request to vornd", rc);
  }
  // The request text is released before the reply is read.
  xml.reset();

  std::string bytes;
  std::size_t end = 0;
  while (end == 0) {
    // A reply that reaches kMaxDaemonReplyBytes without its closing tag fails with the EMSGSIZE
    // text.
    if (bytes.size() >= kMaxDaemonReplyBytes) {
      return withErrno("unable to expand reply buffer", EMSGSIZE);
    }
    const std::size_t before = bytes.size();
    // Each read asks for up to 64 KiB but never past the cap; with 10 bytes left below the cap,
    // room is 10.
    const std::size_t room = std::min(kReadSize, kMaxDaemonReplyBytes - before);
    bytes.resize(before + room);
    std::size_t received = 0;
    bool whileWaiting = false;
    const int rc = stream.receive(bytes.data() + before, room, deadline, &received, &whileWaiting);
    // Shrinks the buffer back to the bytes actually received, on error too, so replyEnd sees only
    // real data.
    bytes.resize(before + received);
    if (rc != 0) return withErrno(whileWaiting ? "error waiting for reply" : "error reading reply", rc);
    // A peer that closes before "</plist>" ends the exchange with an error.
    if (received == 0) return std::string("unexpected EOF reading reply");
    end = replyEnd(bytes);
  }
  stream.close();
  // Cuts off the trailing line feed and NUL before parsing.
  bytes.resize(end);
  if (reply != nullptr) *reply = parsePropertyList(bytes);
  return std::nullopt;
}

}  // namespace

// On failure the message is a strdup copy that the caller frees; the return value is 0 or 1, and
// reply is only set on success.
int send_vornd_requestCF(int useAuth, const Dictionary& request, std::optional<Value>* reply,
                         char** error, double timeoutSeconds) {
  std::optional<Value> parsed;
  std::optional<std::string> failure = exchange(useAuth, request, &parsed, timeoutSeconds);
  if (!failure) {
    if (reply != nullptr) *reply = std::move(parsed);
    return 0;
  }
  if (error != nullptr) *error = ::strdup(failure->c_str());
  return 1;
}

// Works like the function above, but the message is moved into a std::string.
int send_vornd_request(int useAuth, const Dictionary& request, std::optional<Value>* reply,
                       std::string* error, double timeoutSeconds) {
  std::optional<Value> parsed;
  std::optional<std::string> failure = exchange(useAuth, request, &parsed, timeoutSeconds);
  if (!failure) {
    if (reply != nullptr) *reply = std::move(parsed);
    return 0;
  }
  if (error != nullptr) *error = std::move(*failure);
  return 1;
}

}  // namespace kolt
