// A line-oriented edit of a system file through the safe file replacement:
// the file is read whole and held locked while its lines change in memory,
// then written and committed whole.
#ifndef KOLT_HOST_CONFIG_FILE_EDIT_H
#define KOLT_HOST_CONFIG_FILE_EDIT_H

#include <string>
#include <string_view>
#include <vector>

#include "host/system_calls.h"
#include "kolt/env.h"
#include "kolt/replace_file.h"

namespace kolt::host {

struct NewConfigFile {
  vn_replace_file_t* replace = nullptr;
  // The text split at each line feed; a final line feed gives a last element
  // that is empty. Never empty.
  std::vector<std::string> lines;
};

// Starts an edit of `hostPath` (a host path). A missing file starts empty and
// is to be created owned by the real user (group 0 for root, else the real
// group), mode 0644. Returns 0; nonzero when the file cannot be opened or
// locked or is not UTF-8 text (logged), and then holds nothing.
int initNewConfigFile(const std::string& hostPath, NewConfigFile* edit, Env& env,
                      const SystemCalls& calls = hostSystemCalls());

// Replaces the first non-comment line whose first field is `firstField` by
// `line`; without one, adds `line` at the end so that the text ends with a
// line feed.
void newConfigUpdateLine(NewConfigFile* edit, std::string_view firstField, std::string line);

// With `commit`, writes the lines joined by line feeds and commits them;
// releases the edit in every case. Returns 0 when the new text is in place
// (or nothing was to be committed), nonzero after a failure (logged).
int closeNewConfigFile(NewConfigFile* edit, bool commit);

}  // namespace kolt::host

#endif  // KOLT_HOST_CONFIG_FILE_EDIT_H
