// The mount-table writer and the automount migration.
#include <cerrno>

#include "host/mount_line.h"
#include "host/mount_table_internal.h"
#include "kolt/error.h"
#include "kolt/log.h"

namespace kolt {
namespace host {
namespace {

// These are the default paths; the entry points taking paths accept others.
constexpr const char* kTablePath = "/etc/fstab";
constexpr const char* kAutomountPath = "/Library/Preferences/Vorn/automount.plist";

// Renames to the fixed migrated path whatever automountPath is, then syncs that path's parent
// directory so the rename is durable. A failure is only logged.
void moveAutomountAside(Env& env, const std::string& automountPath) {
  int rc = env.renameFile(automountPath, kMigratedAutomountPath);
  if (rc == 0) rc = env.syncDirectory(parentDirectory(kMigratedAutomountPath));
  if (rc != 0) log("vorn_migrate_automount: cannot move %s aside, errno %d", automountPath, rc);
}

}  // namespace

int vornd_make_mount_for_dict_and_node(NewConfigFile* edit, const std::string& volumeName,
                                       const Dictionary* settings) {
  std::optional<std::string> line = makeMountLine(volumeName, settings);
  if (!line) return 1;
  // Lines are keyed by the label field, so an existing line with the same label is replaced;
  // otherwise the new line is appended.
  newConfigUpdateLine(edit, labelField(volumeName), std::move(*line));
  return 0;
}

int makeMountForDictAndPath(const std::string& volumeName, const Dictionary& settings,
                            const std::string& tablePath, const SystemCalls& calls) {
  Env& env = currentEnv();
  NewConfigFile edit;
  if (initNewConfigFile(env.hostPath(tablePath), &edit, env, calls) != 0) return 1;
  const int made = vornd_make_mount_for_dict_and_node(&edit, volumeName, &settings);
  // Without a line nothing is committed and the temporary file is discarded, which leaves the
  // table unchanged.
  const int closed = closeNewConfigFile(&edit, made == 0);
  return made != 0 || closed != 0 ? 1 : 0;
}

void migrateAutomount(const std::string& tablePath, const std::string& automountPath,
                      const SystemCalls& calls) {
  Env& env = currentEnv();
  std::string text;
  const int readRc = env.readFile(automountPath, &text);
  // With no settings file there is nothing to migrate and nothing to move aside.
  if (readRc == ENOENT) return;
  Dictionary volumes;
  if (readRc != 0) {
    log("vorn_migrate_automount: cannot read %s, errno %d", automountPath, readRc);
    return;
  }
  // An empty file leaves volumes empty, so the file is moved aside without touching the table.
  if (!text.empty()) {
    std::optional<Error> error;
    std::optional<Value> settings = parsePropertyList(text, &error);
    if (!settings || !settings->isDictionary()) {
      // Settings that cannot be read are never moved aside: they would be lost.
      log("vorn_migrate_automount: cannot read %s: %@", automountPath, error);
      return;
    }
    volumes = std::move(*settings->asDictionary());
  }
  if (volumes.empty()) {
    moveAutomountAside(env, automountPath);  // nothing to migrate; no table made
    return;
  }
  NewConfigFile edit;
  // If the table cannot be opened, the settings file stays where it is, so a later run can try
  // again.
  if (initNewConfigFile(env.hostPath(tablePath), &edit, env, calls) != 0) return;
  bool anyInvalid = false;
  for (const auto& [name, settings] : volumes) {
    // A volume whose settings are not a dictionary passes null and counts as invalid. Any invalid
    // volume keeps the whole table uncommitted and the settings file in place.
    if (vornd_make_mount_for_dict_and_node(&edit, name, settings.asDictionary()) != 0)
      anyInvalid = true;
  }
  // The old settings move aside only once the table holding them is in place.
  if (closeNewConfigFile(&edit, !anyInvalid) == 0 && !anyInvalid) {
    moveAutomountAside(env, automountPath);
  }
}

}  // namespace host

int vornd_make_mount_for_dict(const std::string& volumeName, const Dictionary& settings) {
  // Uses the default table path and the host's system calls.
  return vornd_make_mount_for_dict_and_path(volumeName, settings, host::kTablePath);
}

int vornd_make_mount_for_dict_and_path(const std::string& volumeName, const Dictionary& settings,
                                       const std::string& tablePath) {
  return host::makeMountForDictAndPath(volumeName, settings, tablePath, host::hostSystemCalls());
}

void vorn_migrate_automount() {
  vorn_migrate_automount_with_paths(host::kTablePath, host::kAutomountPath);
}

void vorn_migrate_automount_with_paths(const std::string& tablePath,
                                       const std::string& automountPath) {
  host::migrateAutomount(tablePath, automountPath, host::hostSystemCalls());
}

}  // namespace kolt
