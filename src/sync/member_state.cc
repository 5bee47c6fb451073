/*
 * Reads a member's local document: the list of directory URLs it follows, and the change stamp
 * recorded for the revision it applied.
 */
#include "sync/member_state.h"

namespace kolt {

std::vector<std::string> directoryUrls(const Value& document) {
  std::vector<std::string> out;
  const Value* urls = document.find("sanConfigURLs");
  // A missing key, or a value that is neither a string nor an array, gives an empty list;
  // non-string array items are dropped.
  if (urls == nullptr) return out;
  if (const std::string* one = urls->asString()) {
    out.push_back(*one);
  } else if (const Array* many = urls->asArray()) {
    for (const Value& u : *many) {
      if (const std::string* s = u.asString()) out.push_back(*s);
    }
  }
  return out;
}

const std::string* recordedStamp(const Value& document) {
  const Value* entry = document.find(kRecordStampKey);
  const std::string* applied = document.findString("sanRevision");
  if (entry == nullptr || applied == nullptr) return nullptr;
  const std::string* revision = entry->findString("revision");
  const std::string* stamp = entry->findString("stamp");
  // Example: sanRevision "7" with entry revision "7" gives the entry's stamp, or null if it has
  // none; entry revision "6" gives null. The pointer lives inside `document`.
  return revision != nullptr && *revision == *applied ? stamp : nullptr;
}

}  // namespace kolt
