/*
 * Sorts a host text into an IPv6 literal, a dotted-quad IPv4 address, a host name or invalid.
 * classifyHost asks the system address parser first, and asks for IPv6 only when a colon is
 * present. It then refuses all-numeric dotted texts and only after that applies isHostName's label
 * rules.
 */
#include "platform/host_name.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace kolt {
namespace {

bool isHostName(std::string_view host) {
  // One final dot is dropped before the length check, so "example.com." is measured as 11
  // characters.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t labelLength = 0;
  char previous = '.';
  for (const char c : host) {
    if (c == '.') {
      // An empty label ("a..b", ".a") or a label ending in a hyphen ("a-.b") fails here.
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
      if (c == '-' && labelLength == 0) return false;
      if (++labelLength > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  return previous != '-';
}

}  // namespace

HostKind classifyHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return HostKind::kInvalid;
  const std::string text(host);
  unsigned char buffer[16];
  if (text.find(':') != std::string::npos) {
    return ::inet_pton(AF_INET6, text.c_str(), buffer) == 1 ? HostKind::kIPv6 : HostKind::kInvalid;
  }
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return HostKind::kIPv4;
  // All-numeric names such as "1.2.3" or "010.1.1.1" are no host names:
  // resolvers would read them as (other) addresses.
  const std::size_t lastDot = host.find_last_of('.', host.size() >= 2 ? host.size() - 2 : 0);
  const std::string_view lastLabel = lastDot == std::string_view::npos ? host : host.substr(lastDot + 1);
  if (!lastLabel.empty() && std::isdigit(static_cast<unsigned char>(lastLabel[0])) != 0) {
    bool allDigits = true;
    for (char c : lastLabel) allDigits = allDigits && (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.');
    if (allDigits) return HostKind::kInvalid;
  }
  return isHostName(host) ? HostKind::kName : HostKind::kInvalid;
}

}  // namespace kolt
