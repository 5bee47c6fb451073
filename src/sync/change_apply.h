// The apply step of the change check: copies the published settings into the
// working document, rewrites the side files, decides the role, applies the
// volumes and saves.
#ifndef KOLT_SYNC_CHANGE_APPLY_H
#define KOLT_SYNC_CHANGE_APPLY_H

#include <cstdint>

#include "kolt/plist.h"

namespace kolt {

struct ApplyContext {
  Value* newConfig = nullptr;      // the handed-in document, or null
  const Value* newConfigAsGiven = nullptr;  // newConfig before the check changed it
  Value* loaded = nullptr;         // config.plist as loaded, or null
  Value* working = nullptr;        // newConfig, else loaded
  Value* globals = nullptr;        // the fetched globals (may be the working document itself)
  const Value* volumes = nullptr;  // the fetched "volumes", or null
  bool usedNode = false;           // the configuration came from a directory node
  std::uint32_t* changeMask = nullptr;
};

// Applies the fetched configuration; returns the check's result code. When a
// side file, a volume file or config.plist cannot be written it returns 22
// ("Error saving <file>"), config.plist keeps its old "sanRevision", and
// newConfig is put back to newConfigAsGiven.
int applyConfiguration(const ApplyContext& context);

// The revision is unchanged but a new document was handed in: it takes the
// loaded document's role, its secret goes to ".auth_secret", and it is saved.
// Returns 0, or 22 as applyConfiguration does when a file cannot be written.
int saveUnchangedJoin(const ApplyContext& context);

}  // namespace kolt

#endif  // KOLT_SYNC_CHANGE_APPLY_H
