/* The SAN's administrative steps: destroying it, removing its records,
 * moving a controller to a new address, reading and writing the
 * configuration on this machine's directory server or a remote one, and
 * resetting a machine to a bare controller.
 *
 * The C part of this header is valid C99. */
#ifndef KOLT_LIFECYCLE_H
#define KOLT_LIFECYCLE_H

#include "kolt/export.h"

KOLT_C_BEGIN

/* destroySanConfig with NUL-terminated UTF-8 strings (each may be NULL for
 * absent). Returns 0 or the error's code. When `message` is not NULL it
 * receives NULL on success, or on failure a copy of the error's description
 * allocated with strdup, which the caller frees with free(). */
KOLT_EXPORT int destroySanConfigC(const char* nodeName, const char* userName, const char* password,
                                  char** message);

KOLT_C_END

#ifdef __cplusplus

#include <optional>
#include <string>

#include "kolt/error.h"
#include "kolt/plist.h"

namespace kolt {

// Marks this controller's SAN dead in the directory node "/LDAPv3/<nodeName>"
// (destroyVornConfig: no volumes, controllers or name servers, "sanState"
// "dead", a fresh revision). Credentials are set only for a non-empty
// `userName`. The local document is not changed. Returns 0, or the code of
// the error stored in `error`: the errno of an unreadable config.plist
// ("Unable to open config.plist"), 22 "System is not a controller", 504 "San
// name missing" (no "sanName"), or the directory's error.
KOLT_EXPORT int destroySanConfig(const std::string* nodeName, const std::string* userName,
                                 const std::string* password, ErrorSlot* error);
// The same call; `error` receives the very error object of destroySanConfig.
KOLT_EXPORT int destroySanConfigCF(const std::string* nodeName, const std::string* userName,
                                   const std::string* password, ErrorSlot* error);

// Removes both records of the SAN `sanName` from "/LDAPv3/<nodeName>"
// (culVornConfig), whatever this machine's role. Returns 0, or the code of
// the error stored in `error`: 504 "San name missing" for an absent or empty
// name, 501 when a record is missing, or the directory's error.
KOLT_EXPORT int culSanConfig(const std::string* sanName, const std::string* nodeName,
                             const std::string* userName, const std::string* password,
                             ErrorSlot* error);

// Moves this controller from `oldAddress` to `newAddress` (and from
// `oldHostName` to `newHostName` when the old host name is given, which also
// renews "certSetRevision"). Returns 0 when the move is done, or when the
// local "vornAddr" is not `oldAddress` (nothing then concerns this machine
// and nothing is written). Returns 1 with `error` (cleared first) on failure:
// 22 "Invalid address parameters" for a missing or malformed address (a
// strict dotted quad) or host name, before anything is read or written; a
// directory error; or the failure to write config.plist or the name-server
// file. Order of writes: the record on the local directory server (fresh
// revision), then config.plist ("vornAddr", "sanRevision"), then
// "fsnameservers", so a failure leaves every later file as it was.
KOLT_EXPORT int changeVornIPAddr(const std::string* oldAddress, const std::string* newAddress,
                                 const std::string* oldHostName, const std::string* newHostName,
                                 ErrorSlot* error);

// The configuration of the document's SAN on this machine's own directory
// server ("/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi"); nothing, with the error,
// when the node does not open or the record cannot be read.
KOLT_EXPORT std::optional<Value> loadLocalVornConfig(const Value& document, ErrorSlot* error);

// Saves `configuration` as the document's SAN on this machine's own
// directory server, with a fresh "revision" when `newRevision` (set in
// `configuration`). Returns true when the save failed, the node's failure
// to open included, with the error in `error`; false when it was saved.
KOLT_EXPORT bool saveLocalVornConfig(Value& configuration, const Value& document, bool newRevision,
                                     ErrorSlot* error);

// Saves `configuration` as the document's SAN on "/LDAPv3/<nodeName>" after
// setting the credentials `userName` and `password` (always, even for an
// empty name; a refusal logs "Set Cred returned %@" with the error, never
// the password). The revision is kept. Returns true when the save failed
// (node, credentials or save), with the error in `error`; false when saved.
KOLT_EXPORT bool saveRemoteVornConfig(const std::string* nodeName, const std::string* userName,
                                      const std::string* password, Value& configuration,
                                      const Value& document, ErrorSlot* error);

// Returns this machine to a bare controller: unloads and disables the SAN
// daemon's job ("/bin/launchctl unload -w
// /System/Library/LaunchDaemons/com.orvat.vorn.plist", waited for), wipes
// the configuration directory (vornd_wipe_configuration), creates it when
// missing, and writes a config.plist holding "role" "CONTROLLER" and, when
// `address` is given, "vornAddr". `first` is not read. Always returns 0;
// failed steps are logged.
KOLT_EXPORT int resetSanController(const void* first, const std::string* address);

// Does nothing; returns 0.
KOLT_EXPORT int setPrimaryController(const void* unused);

}  // namespace kolt

#endif /* __cplusplus */

#endif /* KOLT_LIFECYCLE_H */
