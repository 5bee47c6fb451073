// MINIMAL SEAM, NOT THE COMPATIBILITY ENCODING: until the encoder lands in
// this tree, the request goes out as a plain XML property list and a reply
// dictionary comes back as it parsed (archived objects are not restored).
#include "comm/castmgr_encoding.h"

namespace kolt {

std::optional<std::string> castmgrRequestText(const Value& request) {
  if (!request.isDictionary()) return std::nullopt;
  return writeXmlPropertyList(request);
}

std::optional<Value> castmgrReplyObjects(const Value& parsed) {
  if (!parsed.isDictionary()) return std::nullopt;
  return parsed;
}

}  // namespace kolt
