// Bringing an installation of an older release forward, and the
// directories that the library and the daemon write into.
#ifndef KOLT_UPGRADE_H
#define KOLT_UPGRADE_H

#include <string>

#include "kolt/error.h"
#include "kolt/export.h"

namespace kolt {

// Runs once per installation, by the "migratedVersion" level of config.plist
// (absent counts as 0; nothing happens without a readable config.plist):
// at level 0 or less it converts "notifications.plist" into
// "notifications3.plist" (written atomically; then the event monitor job
// "com.orvat.emond" gets SIGHUP and the old file is removed; an old file
// that does not parse counts as absent and stays), then runs "vornctl
// migrateVorn31" and waits for it; at level 1 or less it sets the level to
// 2 in config.plist as read after the tool exited (saveConfigPlist, so a
// document holding the secret keeps mode 0600). Failures are logged.
KOLT_EXPORT void vorn_upgrade();

// Makes "/Library/Preferences/Vorn/", "/Library/Logs/Vorn/data" and
// "/Library/Logs/Vorn/debug" (buildAnVornDir). Returns 0 when all exist
// afterwards; 1 at the first that cannot be made, with the error in `error`
// (may be null); later ones are not tried.
KOLT_EXPORT int buildVornDirs(ErrorSlot* error);

// Creates `path` and its missing parents, each new one owned by 0:0 with
// mode 0755 whatever the umask; an existing directory stays as it is.
// Returns 0, or 1 with the error in `error` (ENOTDIR when a file is in the
// way).
KOLT_EXPORT int buildAnVornDir(const std::string& path, ErrorSlot* error);

}  // namespace kolt

#endif  // KOLT_UPGRADE_H
