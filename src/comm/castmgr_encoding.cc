// The server-management service speaks the compatibility encoding: the
// request goes out as _dataForDictionary1 with retry, the reply's archives
// come back as objects.
#include "comm/castmgr_encoding.h"

#include "comm/compat_encoding.h"

namespace kolt {

std::optional<std::string> castmgrRequestText(const Value& request) {
  const Dictionary* dictionary = request.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  return _dataForDictionary1(*dictionary, /*retry=*/true);
}

std::optional<Value> castmgrReplyObjects(const Value& parsed) {
  const Dictionary* dictionary = parsed.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  std::optional<Dictionary> decoded = dictionaryWithPropertyListDictionary(*dictionary);
  if (!decoded) return std::nullopt;
  return Value(std::move(*decoded));
}

}  // namespace kolt
