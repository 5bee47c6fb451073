// The mount-table writer's steps, with the system-call table of its edits
// given (tests fail or shorten single calls through it).
#ifndef KOLT_HOST_MOUNT_TABLE_INTERNAL_H
#define KOLT_HOST_MOUNT_TABLE_INTERNAL_H

#include <string>

#include "host/config_file_edit.h"
#include "kolt/mount_table.h"

namespace kolt::host {

// Where a migration moves the automount settings.
inline constexpr const char* kMigratedAutomountPath =
    "/Library/Preferences/Vorn/automount.plist-migrated";

// Builds the volume's line and puts it into the edit: 0, or 1 for invalid
// settings (null: not a dictionary), the lines untouched.
int vornd_make_mount_for_dict_and_node(NewConfigFile* edit, const std::string& volumeName,
                                       const Dictionary* settings);

int makeMountForDictAndPath(const std::string& volumeName, const Dictionary& settings,
                            const std::string& tablePath, const SystemCalls& calls);

void migrateAutomount(const std::string& tablePath, const std::string& automountPath,
                      const SystemCalls& calls);

}  // namespace kolt::host

#endif  // KOLT_HOST_MOUNT_TABLE_INTERNAL_H
