// The one order in which kolt makes a file replacement durable, shared by
// the Env's atomic writer and the safe file replacement: the new file's data
// is synced before its name replaces the old one (else a power loss can leave
// an empty or torn file under the name), and the directory is synced after
// the rename (else the old name can come back). Each step returns 0 or an
// errno value; the first failure stops the sequence and is returned.
#ifndef KOLT_PLATFORM_DURABLE_REPLACE_H
#define KOLT_PLATFORM_DURABLE_REPLACE_H

namespace kolt {

template <class SyncNewFile, class MoveIntoPlace, class SyncDirectory>
int replaceDurably(SyncNewFile syncNewFile, MoveIntoPlace moveIntoPlace,
                   SyncDirectory syncDirectory) {
  if (const int rc = syncNewFile(); rc != 0) return rc;
  if (const int rc = moveIntoPlace(); rc != 0) return rc;
  return syncDirectory();
}

}  // namespace kolt

#endif  // KOLT_PLATFORM_DURABLE_REPLACE_H
