// Which texts name a host: the one check for a host that comes from a caller
// or the network before it is put into a URL or connected to.
#ifndef KOLT_PLATFORM_HOST_NAME_H
#define KOLT_PLATFORM_HOST_NAME_H

#include <string_view>

namespace kolt {

enum class HostKind { kInvalid, kName, kIPv4, kIPv6 };

// A host name (letters, digits and hyphens in dot-separated labels of 1 to
// 63 characters, at most 253 in all, no label starting or ending with a
// hyphen; one final dot allowed), a dotted-quad IPv4 address, or an IPv6
// literal without brackets, zone or port. Anything else ("evil/x?", "a@b",
// "[::1]", "host:311", "") is kInvalid.
HostKind classifyHost(std::string_view host);

}  // namespace kolt

#endif  // KOLT_PLATFORM_HOST_NAME_H
