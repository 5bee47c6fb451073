// The host of a directory URL, for a proxy session to that server.
#include <string>
#include <string_view>

#include "kolt/log.h"
#include "kolt/server_requests.h"

namespace kolt {

std::string vornHostFromURL(const std::string& url) {
  std::string rest = url;
  if (rest.rfind("ldap://", 0) == 0) {
    rest.erase(0, 7);
    log("trimming ldap://, made '%@'", rest);
  } else if (rest.rfind("ldaps://", 0) == 0) {
    rest.erase(0, 8);
    log("trimming ldaps://, made '%@'", rest);
  }
  // A DN, attributes or a fragment after the host are no part of it.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    return close == std::string::npos ? rest : rest.substr(1, close - 1);
  }
  const std::size_t first = rest.find(':');
  // Two colons or more: an IPv6 address without brackets, which has no port.
  if (first == std::string::npos || rest.find(':', first + 1) != std::string::npos) return rest;
  return rest.substr(0, first);
}

}  // namespace kolt
