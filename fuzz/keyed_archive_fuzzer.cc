// Fuzzes the keyed-archive reader with arbitrary bytes: it must refuse or
// restore within its limits, and whatever it restores must archive and
// restore again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kolt/archivable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kolt::ParseLimits limits;
  limits.maxDepth = 64;
  limits.maxObjects = 1 << 16;
  const std::optional<kolt::Value> value = kolt::keyedUnarchive(bytes, nullptr, limits);
  if (!value) return 0;
  if (!kolt::supportsKeyedArchiving(*value)) std::abort();
  const std::optional<std::string> again = kolt::keyedArchive(*value);
  // Only text the binary writer cannot carry (invalid UTF-8) could fail to
  // archive, and the reader never produces it.
  if (!again) std::abort();
  const std::optional<kolt::Value> back = kolt::keyedUnarchive(*again);
  if (!back || !(*back == *value)) std::abort();
  (void)value->description();
  return 0;
}
