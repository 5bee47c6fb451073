// The mount-table lines of Vorn volumes, and the one-time migration of the
// older automount settings into them.
//
// A volume's line is "LABEL=<name>\t<mount point>\tkolt\t<options>". The name
// and the mount point are escaped as the mount table escapes them (space
// \040, tab \011, line feed \012, backslash \134, other control characters
// in octal), so util-linux reads back exactly what was written. Options are
// the mount style ("rw", "ro", or "noauto" for "no") followed by ",name=value"
// for each entry of MountOptions in key order, leaving out "atimedelay"="no",
// "dircachesize"="10485760" and "threads"="12". An option name or value
// holding ',', a quote, a backslash, white space or a control character, an
// option name that is empty or holds '=', an empty volume name, and an empty
// or non-text mount point make the settings invalid.
//
// The table is edited through the safe file replacement (replace_file.h):
// replaced whole, durably, keeping its owner, mode and inode flags, locked
// against other editors, and left untouched when nothing changed. A new table
// belongs to the real user (group 0 for root, else the real group), mode
// 0644. Paths are system paths, mapped below the current Env's root.
#ifndef KOLT_MOUNT_TABLE_H
#define KOLT_MOUNT_TABLE_H

#include <string>

#include "kolt/export.h"
#include "kolt/plist.h"

namespace kolt {

// vornd_make_mount_for_dict_and_path on "/etc/fstab".
KOLT_EXPORT int vornd_make_mount_for_dict(const std::string& volumeName,
                                          const Dictionary& settings);

// Puts the line of `volumeName` with `settings` (keys "AutoMount": "rw", "ro"
// or "no"; "At": the mount point, "none" when absent; "MountOptions": a
// dictionary of text) into the table at `tablePath`: it replaces the first
// non-comment line whose first field is the volume's label field, or is
// added at the end (the file then ends with a line feed). Other lines stay
// byte for byte. Returns 0 when the line is in the table; 1 when the settings
// are invalid ("vornd_make_mount_for_dict: ignoring volume %@ due to invalid
// mount style '%@'", or a line naming the invalid option, mount point or
// name), when the table cannot be opened or is not UTF-8 text, or when
// writing or committing it failed ("closeVornConfigFile: Error writing file,
// rv %d, errno %d"): the table is then as it was.
KOLT_EXPORT int vornd_make_mount_for_dict_and_path(const std::string& volumeName,
                                                   const Dictionary& settings,
                                                   const std::string& tablePath);

// vorn_migrate_automount_with_paths on "/etc/fstab" and
// "/Library/Preferences/Vorn/automount.plist".
KOLT_EXPORT void vorn_migrate_automount();

// Writes the line of every volume of the automount settings file (a property
// list: volume name to settings) into the table in one edit, and then moves
// the settings file to "/Library/Preferences/Vorn/automount.plist-migrated".
// Nothing is written and the file stays when one volume is invalid, the file
// does not parse as a dictionary, or the table cannot be edited or committed.
// A missing file, or one without volumes, changes no table (an absent table
// stays absent); a file without volumes is moved aside.
KOLT_EXPORT void vorn_migrate_automount_with_paths(const std::string& tablePath,
                                                   const std::string& automountPath);

}  // namespace kolt

#endif  // KOLT_MOUNT_TABLE_H
