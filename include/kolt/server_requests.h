/* Requests to a SAN's servers: posting a request to a server's management
 * service over HTTPS, and fetching the essentials of a SAN's configuration
 * from a server's own directory through a proxy session.
 *
 * The C part of this header is valid C99. */
#ifndef KOLT_SERVER_REQUESTS_H
#define KOLT_SERVER_REQUESTS_H

#include "kolt/export.h"

KOLT_C_BEGIN

/* requestSanConfig for one server with NUL-terminated UTF-8 strings, all
 * required. Returns the code of requestSanConfig (22 when an argument or
 * `config` is NULL). On success `*config` receives the essentials as an XML
 * property list allocated with strdup, which the caller frees with free();
 * on failure `*config` is NULL. When `errorText` is not NULL it receives
 * NULL on success or when no error object was produced, else a strdup'd
 * copy of the error's description. */
KOLT_EXPORT int requestSanConfigC(const char* server, const char* sanName, const char* user,
                                  const char* password, char** config, char** errorText);

KOLT_C_END

#ifdef __cplusplus

#include <optional>
#include <string>

#include "kolt/error.h"
#include "kolt/plist.h"

namespace kolt {

// The port and path of the server-management service.
inline constexpr int kCastmgrPort = 311;
inline constexpr const char* kCastmgrPath = "/commands/castmgr_san";
// How long one request may take as a whole.
inline constexpr double kCastmgrTimeoutSeconds = 900;
// The largest reply read (the property-list reader's byte budget); a longer
// one fails the request.
inline constexpr std::size_t kCastmgrMaxReplyBytes = std::size_t{64} << 20;

// Posts `request` to "https://<host>:311/commands/castmgr_san" with HTTP
// Basic authentication as `user`:`password` and reads the reply dictionary.
// The server's certificate and host name are verified against the system
// trust store plus kolt's; the request is sent on a new connection and
// never follows a redirect. `host` is a host name, an IPv4 address or an
// IPv6 address (no brackets, no port).
// Returns:
//  0  success: `*reply` holds the decoded reply (archived objects
//     restored), `*error` is cleared;
//  80 authentication refused (an HTTP 401 without a body, the 401 title
//     page, or an "error" holding "NOT_AUTHORIZED");
//  22 any other failure: `reply` or `request` unusable (null `reply`, a
//     host that is none of the above, a user name holding ":", a request
//     that cannot be encoded: then nothing is sent), no connection, a
//     refused certificate, a time-out, a reply over the limit, a cut
//     transfer, an HTML page, a reply that is no property list or whose
//     "error" is set;
//  13 the reply parsed but could not be decoded: `reply` and `error` are not
//     touched and nothing is logged.
// On 80 and 22 `*reply` is set to nothing and `*error` (when given) to a
// POSIX-domain error with that code and no description; the line
// "send_s_r: error returning %@" is logged. On success
// "send_s_r: good returning %@" is logged with the reply, "sharedSecret"
// values (at any depth) and the password redacted.
KOLT_EXPORT int send_castmgr_request(const std::string& host, const std::string& user,
                                     const std::string& password, const Value& request,
                                     std::optional<Value>* reply, ErrorSlot* error);

// The host of a directory URL: "ldap://" or "ldaps://" dropped (logged as
// "trimming ldap://, made '%@'" / "trimming ldaps://, made '%@'"), the rest
// cut at the first "/", "?" or "#"; then "[v6]" or "[v6]:port" gives the
// address inside the brackets, a text with two or more colons (a bare IPv6
// address) stays whole, and otherwise a ":port" is dropped.
KOLT_EXPORT std::string vornHostFromURL(const std::string& url);

// Fetches the essentials of the SAN `sanName`'s configuration from the
// server(s) `servers` (a string, or an array handed to requestSanConfig1):
// a proxy session to the server's host (vornHostFromURL) as `user` with
// `password`, its local ldapi node, getVornConfig, then from "globals":
// "sanConfigURLs" (a single string becomes a one-element array; absent stays
// absent), "sanJoinURL", "sanName", "sanState", "sanUUID", "sharedSecret"
// ("" when absent or no string) and "sanAuthMethod" = "auth_secret".
// Returns 0 (`*config` set), 65 when the session cannot be opened (a
// refused password included), 22 when the node cannot be opened, the record
// has no "globals" dictionary or an argument is unusable (null `config`, a
// server that is no string or array, a host that is no host name or
// address: nothing is contacted), 45 when the record cannot be read. The
// reason the directory or getVornConfig gave is stored in `*error`; a
// failure leaves `*config` as it was.
KOLT_EXPORT int requestSanConfig(const Value& servers, const std::string& sanName,
                                 const std::string& user, const std::string& password,
                                 std::optional<Value>* config, ErrorSlot* error);

// Tries each server of the array `servers` in order (a string: that one
// server) and stops at the first success (0). An empty array gives 22 with
// `*error` untouched; an element that is no string logs
// "requestSanConfig1: Passed array of servers with non-string content",
// clears `*error` and gives 22 without trying later servers; when every
// server failed, the last one's code and error. An error left by an earlier
// server is cleared by a later success.
KOLT_EXPORT int requestSanConfig1(const Value& servers, const std::string& sanName,
                                  const std::string& user, const std::string& password,
                                  std::optional<Value>* config, ErrorSlot* error);

// requestSanConfig; `error` receives the very error object it produced.
KOLT_EXPORT int requestSanConfigCF(const Value& servers, const std::string& sanName,
                                   const std::string& user, const std::string& password,
                                   std::optional<Value>* config, ErrorSlot* error);

}  // namespace kolt

#endif /* __cplusplus */

#endif /* KOLT_SERVER_REQUESTS_H */
