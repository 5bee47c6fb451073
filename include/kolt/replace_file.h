/* Safe replacement of files that others own (the mount table, for instance).
 *
 * A replacement writes the new contents under a temporary name in the target's
 * directory, gives that file the old one's owner, group, mode and inode flags,
 * syncs it, renames it over the target and syncs the directory, so that no
 * reader ever sees a half-written file and a power loss leaves the old or the
 * new file whole. Concurrent replacers of one file exclude each other with an
 * exclusive lock held from vn_replace_file_get_src until commit or close. New
 * contents equal to the old leave the file untouched (inode and times).
 *
 * How it differs from kolt::writeFileAtomically (env.h): that one writes
 * kolt's own documents through the Env, with a mode its caller chooses; this
 * one calls the operating system directly on host paths (no Env root
 * mapping), keeps the permissions of a file someone else owns, locks it, can
 * keep a backup, and skips the write when nothing changed. Both make the
 * result durable in the same order (sync the file, rename, sync the
 * directory).
 *
 * Every operation returns -1 with errno set on failure. errno EINVAL means a
 * null argument or a call out of the order below. Every descriptor the
 * facility opens is close-on-exec, so the lock never passes to a child.
 *
 * Order: open, get_src (optional), set_permissions (required when get_src
 * failed with ENOENT: a new file), get_dst, write the contents to the
 * descriptor it returns, commit; and close in every case, also after a
 * failure. get_src and get_dst may be called again and return the
 * descriptor already open.
 *
 * The C part of this header is valid C99. */
#ifndef KOLT_REPLACE_FILE_H
#define KOLT_REPLACE_FILE_H

#include <stdint.h>

#include "kolt/export.h"

KOLT_C_BEGIN

/* One replacement; opaque, owned by the caller from open to close. */
typedef struct vn_replace_file vn_replace_file_t;

/* Bit of `flags`: replace even when the new contents equal the old. */
#define VN_REPLACE_FILE_ALWAYS 1u

/* Starts a replacement of `path` (at most PATH_MAX - 1 bytes). With a
 * non-empty `backupSuffix`, commit keeps the old file as a hard link named
 * path + "." + suffix (the full stop left out when the suffix begins with
 * one), replacing an older backup of that name. Returns 0 and the record in
 * `*out`; -1 with `*out` null: EINVAL (null path or out, empty path),
 * ENAMETOOLONG, ENOMEM. */
KOLT_EXPORT int vn_replace_file_open(const char* path, const char* backupSuffix, uint32_t flags,
                                     vn_replace_file_t** out);

/* The existing file, opened read-only and locked. Symbolic links in the path
 * are resolved first (the file they lead to is replaced; the link stays).
 * Opening and locking are tried 5 times, 1 ms apart. Returns the descriptor;
 * -1 with errno ENOENT (no such file: a new file), EWOULDBLOCK (another
 * replacer holds it), EINVAL (not a regular file: a FIFO, device or
 * directory is never opened for reading), ESTALE (the opened file is no
 * longer at its path), or the failing call's errno. */
KOLT_EXPORT int vn_replace_file_get_src(vn_replace_file_t* rf);

/* Sets the owner, group, mode (permission bits) and inode flags that the new
 * file gets; these win over the existing file's. Only flags that change
 * neither contents nor layout may be given (secure deletion, undelete,
 * synchronous updates, no dump, no access time): others fail with EINVAL.
 * Returns 0, or -1 with EINVAL. */
KOLT_EXPORT int vn_replace_file_set_permissions(vn_replace_file_t* rf, uint32_t owner,
                                                uint32_t group, uint16_t mode, uint32_t flags);

/* The temporary file, open for reading and writing, already carrying the new
 * file's permissions. Calls get_src when it was not called; a missing file
 * needs set_permissions first (EINVAL otherwise). Returns the descriptor, or
 * -1 with errno (get_src's other than ENOENT, ENAMETOOLONG, the creation's). */
KOLT_EXPORT int vn_replace_file_get_dst(vn_replace_file_t* rf);

/* Puts the new contents in place: sets the permissions once more; when the
 * contents equal the old ones (and VN_REPLACE_FILE_ALWAYS is not set) only
 * gives the existing file the requested permissions and removes the
 * temporary file; otherwise syncs the new file, makes the backup, checks
 * that the old file is still at its path, renames the new one over it,
 * syncs the directory and checks that the new file is at the path. A new
 * file fails with EEXIST when one appeared meanwhile. Returns 0; -1 with
 * errno (EINVAL before get_dst, ESTALE when a file moved). A failure after
 * the rename (directory sync, final check) leaves the new file in place. */
KOLT_EXPORT int vn_replace_file_commit(vn_replace_file_t* rf);

/* Releases the record: closes what is open (releasing the lock) and removes
 * a temporary file that was not committed. A null record is accepted.
 * Returns 0. */
KOLT_EXPORT int vn_replace_file_close(vn_replace_file_t* rf);

/* The SHA-1 digest of the whole contents of the open file `fd`, from its
 * first byte whatever its position (the position is not moved), into
 * `digest` (20 bytes). Returns 0, or nonzero when no digest could be made. */
KOLT_EXPORT int vn_sha1_fd(int fd, unsigned char* digest);

KOLT_C_END

#endif /* KOLT_REPLACE_FILE_H */
