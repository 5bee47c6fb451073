// The daemon request channel: one request dictionary to the local SAN daemon
// over its Unix-domain socket, one reply back, then the connection closes.
//
// Sockets (system paths, mapped below the Env's root):
//   plain       "/var/run/com.orvat.vornd.socket.root"
//   authorized  "/var/run/com.orvat.vornd.socket.auth"
// The request goes out as the XML property list that writeXmlPropertyList
// makes of it, with no framing. The authorized variant sends a copy of the
// request with "auth" set to the 32-byte authorization external form that the
// Env makes; when the Env cannot make one, "AuthorizationCreate returned %d"
// is logged and the request goes to the authorized socket without "auth". On
// Linux that form proves nothing by itself: a daemon should check its peer's
// credentials (SO_PEERCRED).
//
// The reply is complete when its bytes end in "</plist>", optionally followed
// by one line feed, then optionally by one NUL; the bytes up to "</plist>"
// are parsed as a property list. A reply is capped at kMaxDaemonReplyBytes.
// Every wait ends at a deadline. Calls from several threads do not interfere.
#ifndef KOLT_DAEMON_CHANNEL_H
#define KOLT_DAEMON_CHANNEL_H

#include <cstddef>
#include <optional>
#include <string>

#include "kolt/export.h"
#include "kolt/plist.h"

namespace kolt {

inline constexpr const char* kDaemonSocketPath = "/var/run/com.orvat.vornd.socket.root";
inline constexpr const char* kDaemonAuthSocketPath = "/var/run/com.orvat.vornd.socket.auth";
// How long a call waits for the daemon in all, by default (seconds).
inline constexpr double kDaemonTimeoutSeconds = 900;
// The largest reply accepted: the readers' smallest byte budget.
inline constexpr std::size_t kMaxDaemonReplyBytes = std::size_t{64} << 20;

// Sends `request` to the daemon (the authorized socket when `useAuth` is
// non-zero) and reads its reply. Returns 0 and sets `*reply` (when given) to
// the parsed reply, absent when the reply does not parse; or returns 1 and
// sets `*error` (when given) to a message allocated with malloc, which the
// caller frees. The caller's `request` is never changed. Messages are
// "unable to create XML data from request", "unexpected EOF reading reply",
// or one of these followed by ": " and the system's text for the error:
// "unable to create socket", "unable to connect to vornd" (a path longer than
// the socket address holds: "File name too long"), "unable to send request to
// vornd", "unable to make vornd connection non-blocking", "error waiting for
// reply" (the deadline: "Connection timed out"), "error reading reply",
// "unable to expand reply buffer" (a reply above kMaxDaemonReplyBytes:
// "Message too long"). `timeoutSeconds` bounds the whole call.
KOLT_EXPORT int send_vornd_requestCF(int useAuth, const Dictionary& request,
                                     std::optional<Value>* reply, char** error,
                                     double timeoutSeconds = kDaemonTimeoutSeconds);

// The same, with the message handed out as a string.
KOLT_EXPORT int send_vornd_request(int useAuth, const Dictionary& request,
                                   std::optional<Value>* reply, std::string* error,
                                   double timeoutSeconds = kDaemonTimeoutSeconds);

}  // namespace kolt

#endif  // KOLT_DAEMON_CHANNEL_H
