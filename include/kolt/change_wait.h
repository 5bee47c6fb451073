/* Waiting for the SAN's configuration to change in the directory, so that a
 * member checks when a controller saved rather than at its next poll.
 *
 * The C part of this header is valid C99. */
#ifndef KOLT_CHANGE_WAIT_H
#define KOLT_CHANGE_WAIT_H

#include "kolt/export.h"

KOLT_C_BEGIN

/* waitForSanConfigChange. `changed` (required) receives 1 for a change, 0
 * for the time-out. Returns 0 or the error's code; when `message` is not
 * NULL it receives NULL on success, or on failure a copy of the error's
 * description allocated with strdup, which the caller frees with free(). */
KOLT_EXPORT int waitForSanConfigChangeC(double timeoutSeconds, int* changed, char** message);

KOLT_C_END

#ifdef __cplusplus

#include "kolt/error.h"

namespace kolt {

// Blocks the calling thread (kolt starts no thread) until the SAN's
// configuration record changes in the directory or `timeoutSeconds` pass;
// `changed` (required) tells which. It applies nothing: the caller runs the
// change check when it returns (after a time-out too, as its poll).
//
// It logs in as the change check does: as the SAN's directory user with the
// secret of ".auth_secret", trying the local directory first on a controller
// and then "sanConfigURLs" in their order, on the first node that accepts
// the user. There it waits with the directory's change notification (LDAP
// content synchronization, else a persistent search, else polling the
// record's change stamp every second). A record whose change stamp already
// differs from the one the last check recorded ("sanRecordStamp" with the
// applied revision) counts as changed at once, so that a save between that
// check and this wait is not missed; a check that failed leaves the old
// stamp, so a caller should pause after a failed check before waiting. A
// record of an older generation than the applied one (which the check
// refuses; see checkSanConfigChangeWithServer) is waited on from its own
// stamp instead: the wait returns when that replica's record changes.
//
// Returns 0; 14 without `changed`; 22 for a negative or not-a-number
// time-out; 505 "San server missing" when config.plist names no directory
// URLs (or is absent); 504 "San name missing" without "sanName"; otherwise
// the directory's code (stored in `error` when given): the last node's
// when none accepts the user, 32 when the record cannot be read, -1 "Can't
// contact LDAP server" as soon as the connection is lost while waiting
// (another node is not tried then).
KOLT_EXPORT int waitForSanConfigChange(double timeoutSeconds, bool* changed,
                                       ErrorSlot* error = nullptr);

}  // namespace kolt

#endif  // __cplusplus

#endif  // KOLT_CHANGE_WAIT_H
