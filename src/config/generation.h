// The generation of a published configuration. Revisions are random UUIDs,
// so they tell a member that the configuration differs, not which one is
// newer: a member that fails over to a replica that has not yet received
// the latest save would apply the older configuration, and flip back when
// the first directory returns. Every save that renews the revision also
// raises "generation" in the globals, and the member refuses a lower one
// than it applied.
//
// "generationOrigin" names the series: the first numbered save of a record
// draws it, later saves keep it. A record destroyed and built again starts
// a new series, which members apply as they would any change instead of
// comparing its low numbers with the old series' high ones. Records from
// controllers that do not number their saves carry neither key and are
// applied as always.
#ifndef KOLT_CONFIG_GENERATION_H
#define KOLT_CONFIG_GENERATION_H

#include <cstdint>
#include <optional>
#include <string>

#include "kolt/env.h"
#include "kolt/plist.h"

namespace kolt {

// A place in the sequence of saves of one configuration record.
struct Generation {
  std::string origin;
  std::int64_t number = 0;
};

// The generation in a configuration's "globals": nothing when either key is
// absent or not of its type (a string origin, an integer of at least 1).
std::optional<Generation> publishedGeneration(const Value& configuration);

// For a save that renews the revision: raises configuration["globals"]'s
// generation by one, or starts a new series (origin drawn from `env`,
// number 1) when it has none. `globals` must be a dictionary.
void advanceGeneration(Env& env, Value* globals);

// For a save that publishes an earlier configuration again (a roll-back):
// gives `globals` the generation keys of the record's present globals (none
// when it has none), so that the save's advance goes past the present
// generation and members apply it instead of refusing an older number.
void takePresentGeneration(const Value& presentGlobals, Value* globals);

// The generation a member applied, from its local document ("sanGeneration",
// {"origin", "number", "revision"}). It vouches only for the revision it was
// recorded with: nothing once "sanRevision" differs or is gone.
std::optional<Generation> appliedGeneration(const Value& localDocument);

// Records in the local document the revision and generation of the
// published `configuration` being applied: "sanRevision" and
// "sanGeneration" set, or erased where the configuration has none.
void recordAppliedRevision(Value* localDocument, const Value& configuration);

// True when `fetched` is of the same series as `applied` and lower: the
// configuration the member would go back to is older than what it holds.
bool isOlderGeneration(const Generation& fetched, const Generation& applied);

}  // namespace kolt

#endif  // KOLT_CONFIG_GENERATION_H
