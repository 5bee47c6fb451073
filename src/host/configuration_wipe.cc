// The wipe of the configuration directory. It runs as root, so it never
// follows a symbolic link: links are unlinked themselves and only real
// directories are entered.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kolt/env.h"
#include "kolt/log.h"
#include "kolt/profiles.h"

namespace kolt {
namespace {

constexpr const char* kWipedDirectory = "/Library/Preferences/Vorn";

// A temporary file of the atomic writer: "<file>.kolt-tmp-" and 16
// hexadecimal digits. It may hold a copy of the secret.
bool isWriterTemporary(const std::string& name) {
  static constexpr std::string_view kMarker = ".kolt-tmp-";
  const std::size_t at = name.rfind(kMarker);
  if (at == std::string::npos || name.size() - at - kMarker.size() != 16) return false;
  return std::all_of(name.begin() + static_cast<long>(at + kMarker.size()), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

void logFailure(const std::string& path) {
  emitLogLine(LOG_USER | LOG_ERR, formatMessage("Unable to remove '%s'", {FormatArg(path)}));
}

// Removes everything below `directory`, each entry once, its contents before
// itself; temporaries of the atomic writer go first.
void removeBelow(Env& env, const std::string& directory) {
  std::vector<Env::LinkAwareEntry> entries;
  if (env.listDirectoryNoFollow(directory, &entries) != 0) return;
  std::stable_partition(entries.begin(), entries.end(),
                        [](const Env::LinkAwareEntry& e) { return isWriterTemporary(e.name); });
  for (const Env::LinkAwareEntry& entry : entries) {
    const std::string path = directory + "/" + entry.name;
    int rc;
    if (entry.kind == Env::LinkAwareEntry::Kind::kDirectory) {
      removeBelow(env, path);
      rc = env.removeDirectory(path);
    } else {
      rc = env.removeFile(path);
    }
    if (rc != 0 && rc != ENOENT) logFailure(path);
  }
}

}  // namespace

void vornd_wipe_configuration() {
  removeBelow(currentEnv(), kWipedDirectory);
}

}  // namespace kolt
