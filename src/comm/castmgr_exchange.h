// The HTTPS request that carries a server-management request: URL,
// headers and body.
#ifndef KOLT_COMM_CASTMGR_EXCHANGE_H
#define KOLT_COMM_CASTMGR_EXCHANGE_H

#include <optional>
#include <string>
#include <string_view>

#include "kolt/env.h"

namespace kolt {

// "https://<host>:311/commands/castmgr_san", built with libcurl's URL API;
// an IPv6 host stands in brackets. Nothing when `host` is no host name,
// IPv4 address or IPv6 literal.
std::optional<std::string> castmgrUrl(const std::string& host);

// The POST of `requestText` (XML) as "input=<percent-escaped text>", with
// "User-Agent", "Content-Length", "Content-Type" and Basic "Authorization".
// Nothing when the URL cannot be built or `user` holds ":" (Basic
// authentication could not carry it).
std::optional<HttpsRequest> castmgrHttpsRequest(const std::string& host, const std::string& user,
                                                const std::string& password,
                                                std::string_view requestText);

// Every byte of `text` but ASCII letters, digits and "-._~" as "%XX"
// (libcurl's escape), so "&", "+", "/", "(" and ")" never stand bare in the
// form value.
std::optional<std::string> percentEscape(std::string_view text);

}  // namespace kolt

#endif  // KOLT_COMM_CASTMGR_EXCHANGE_H
