/*
 * Keeps a configuration's generation as two globals keys, "generationOrigin" and "generation", and
 * a member's applied copy in its local document under "sanGeneration", tied to "sanRevision".
 * generationIn is the single reader for both places, so published and applied generations are
 * validated alike. advanceGeneration runs on each save that renews the revision,
 * recordAppliedRevision when a member applies one, and isOlderGeneration compares the two.
 */
#include "config/generation.h"

#include <limits>

#include "config/uuid_text.h"
#include "kolt/controller_helpers.h"

namespace kolt {
namespace {

constexpr const char* kNumberKey = "generation";
constexpr const char* kOriginKey = "generationOrigin";
constexpr const char* kAppliedKey = "sanGeneration";

// Refuses an empty or missing origin, a non-integer, an integer flagged unsigned, or a number
// below 1; {"generationOrigin": "A", "generation": 0} gives nothing.
std::optional<Generation> generationIn(const Value& holder, const char* originKey,
                                       const char* numberKey) {
  const std::string* origin = holder.findString(originKey);
  const Value* number = holder.find(numberKey);
  const Integer* integer = number != nullptr ? number->asInteger() : nullptr;
  if (origin == nullptr || origin->empty() || integer == nullptr || integer->isUnsigned ||
      integer->bits < 1) {
    return std::nullopt;
  }
  return Generation{*origin, integer->bits};
}

}  // namespace

std::optional<Generation> publishedGeneration(const Value& configuration) {
  const Value* globals = configuration.find("globals");
  if (globals == nullptr || !globals->isDictionary()) return std::nullopt;
  return generationIn(*globals, kOriginKey, kNumberKey);
}

void advanceGeneration(Env& env, Value* globals) {
  // A series at 41 goes to 42 under the same origin; none, or one at the int64 maximum, gets a
  // freshly drawn origin and 1.
  const std::optional<Generation> previous = generationIn(*globals, kOriginKey, kNumberKey);
  // At the top of the range a series cannot go on: a new one is applied by
  // members as any change is, where a repeated number would be refused.
  if (!previous || previous->number == std::numeric_limits<std::int64_t>::max()) {
    globals->set(kOriginKey, newUUIDString(env));
    globals->set(kNumberKey, Value::integer(1));
    return;
  }
  globals->set(kNumberKey, Value::integer(previous->number + 1));
}

void takePresentGeneration(const Value& presentGlobals, Value* globals) {
  for (const char* key : {kOriginKey, kNumberKey}) {
    // Erased first, so a key the present globals lack ends up absent rather than kept from the
    // configuration being published again.
    globals->erase(key);
    if (const Value* v = presentGlobals.find(key)) globals->set(key, *v);
  }
}

std::optional<Generation> appliedGeneration(const Value& localDocument) {
  const Value* entry = localDocument.find(kAppliedKey);
  const std::string* applied = localDocument.findString("sanRevision");
  if (entry == nullptr || applied == nullptr || !entry->isDictionary()) return std::nullopt;
  const std::string* revision = entry->findString("revision");
  // An entry recorded for another revision than "sanRevision" vouches for nothing.
  if (revision == nullptr || *revision != *applied) return std::nullopt;
  return generationIn(*entry, "origin", "number");
}

void recordAppliedRevision(Value* localDocument, const Value& configuration) {
  const std::optional<std::string> revision = buildRevisionStringFromConfig(configuration);
  if (!revision) {
    localDocument->erase("sanRevision");
    localDocument->erase(kAppliedKey);
    return;
  }
  localDocument->set("sanRevision", *revision);
  const std::optional<Generation> generation = publishedGeneration(configuration);
  if (!generation) {
    localDocument->erase(kAppliedKey);
    return;
  }
  Value entry;
  entry.set("origin", generation->origin);
  entry.set("number", Value::integer(generation->number));
  entry.set("revision", *revision);
  localDocument->set(kAppliedKey, std::move(entry));
}

// Origin A at 5 against A at 7 is older; B at 1 against A at 7 is not, since different series
// never compare.
bool isOlderGeneration(const Generation& fetched, const Generation& applied) {
  return fetched.origin == applied.origin && fetched.number < applied.number;
}

}  // namespace kolt
