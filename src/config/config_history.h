// The SAN's configuration history in the directory, on a node the caller
// opened and authenticated (as the administrator: nobody else may read it).
//
// Layout: group records beside the configuration record, in the same
// container and with the same record class, so members that do not know the
// history are not touched by it (they ask for the configuration record by
// its exact name only):
//   "com.orvat.vorn.hist.<escaped SAN name>"  the index: an XML property list
//       {"depth": N, "entries": [{"revision", "sequence", "published",
//       "generation"?}, ...]} oldest first;
//   "com.orvat.vorn.hist.<escaped SAN name>@<revision>"  one configuration,
//       stored as the record stores it minus "sharedSecret".
// "@" never occurs in an escaped SAN name, so no SAN's names meet another's.
// None of these records has a member: only the administrator reads them.
#ifndef KOLT_CONFIG_CONFIG_HISTORY_H
#define KOLT_CONFIG_CONFIG_HISTORY_H

#include <optional>
#include <string>
#include <vector>

#include "kolt/config_history.h"
#include "kolt/directory.h"
#include "kolt/error.h"
#include "kolt/plist.h"

namespace kolt {

// The index record's name, and the name of the entry of `revision`.
std::string configHistoryIndexName(const std::string& sanName);
std::string configHistoryEntryName(const std::string& sanName, const std::string& revision);

// The save behind saveVornConfig when the revision is renewed. The history
// entry of the configuration's revision is written before the record, so
// that a save whose history cannot be recorded fails (1, the history's
// error) with nothing published: a build or address move then keeps its
// contract that a failure writes neither the record nor the local files.
// When the record's save fails the entry is withdrawn again (a withdrawal
// that fails too is logged; the entry then names a revision never
// published). The index write that lists the entry leaves out those beyond
// the depth; their records are deleted after the save, and one that cannot
// be is logged, kept unlisted and tried again by the next save.
// A null `sanName` means the globals' "sanName". Returns saveVornConfig's
// status and errors.
int saveConfigWithHistory(DirectoryNode& node, Value& configuration, const std::string* sanName,
                          ErrorSlot* error);

// The history of `sanName`, newest first, at most its depth. Empty when
// there is none; nothing with POSIX 22 when the index is unreadable, or the
// directory's error.
std::optional<std::vector<SanConfigHistoryEntry>> listConfigHistory(DirectoryNode& node,
                                                                    const std::string& sanName,
                                                                    ErrorSlot* error);

// Publishes the history's configuration of `revision` again, as
// rollbackSanConfig describes (its errors but those of the local document).
int rollbackConfigHistory(DirectoryNode& node, const std::string& sanName,
                          const std::string& revision, ErrorSlot* error,
                          std::string* newRevision);

// Sets the depth (1 to kMaxConfigHistoryDepth) and drops entries beyond it.
// 0, or 1 with the error (22 out of range, 501 without a record).
int setConfigHistoryDepth(DirectoryNode& node, const std::string& sanName, int depth,
                          ErrorSlot* error);

// Removes the whole history of `sanName` (none is no failure). Returns
// whether everything went; the first failure in `error`.
bool removeConfigHistory(DirectoryNode& node, const std::string& sanName, ErrorSlot* error);

}  // namespace kolt

#endif  // KOLT_CONFIG_CONFIG_HISTORY_H
