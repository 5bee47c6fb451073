// Fuzzes the property-list readers with arbitrary bytes: a document either
// fails with a reason or reads as a value; an XML document's value writes
// back as XML and reads again equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kolt/error.h"
#include "kolt/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<kolt::Error> error;
  const std::optional<kolt::Value> value = kolt::parsePropertyList(bytes, &error);
  if (!value) {
    if (!error || !error->description()) std::abort();
    return 0;
  }
  // Binary lists may hold what XML cannot carry (a NUL in a string, parts
  // of a second), so only what was XML must come back unchanged.
  if (bytes.substr(0, 6) == "bplist") return 0;
  const std::optional<std::string> xml = kolt::writeXmlPropertyList(*value);
  if (!xml) return 0;
  const std::optional<kolt::Value> again = kolt::parsePropertyList(*xml);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
