// Configuration profiles and the wipe: the configuration's essentials, a
// payload wrapped into a configuration profile, the installed-profile check,
// and the removal of every file of the configuration directory.
#ifndef KOLT_PROFILES_H
#define KOLT_PROFILES_H

#include "kolt/export.h"
#include "kolt/plist.h"

namespace kolt {

// When the calling process's effective user id is 0: stores into
// `essentials` (may be null) the local document's "role", "sanConfigURLs",
// "sanAuthMethod", "sanName", "sanState" and "sanUUID" (those present) and
// "sharedSecret", the text of ".auth_secret" (left out without the file), or
// {"Role": "Unconfigured"} without a local document, and returns 0. Returns
// 1 for any other caller, leaving `essentials` alone. The result holds the
// secret in clear text: never log it.
KOLT_EXPORT int GetVornConfigEssentials(Value* essentials);

// A configuration profile around `payload`: "PayloadContent" holds one
// payload made of the defaults ("PayloadDisplayName" "Vorn Configuration",
// "PayloadEnabled" true, "PayloadIdentifier" "com.orvat.vorn.<UUID>",
// "PayloadType" "com.orvat.vorn", "PayloadVersion" 1, "PayloadUUID") with
// every entry of `payload` over them; the profile adds "PayloadDisplayName"
// "Vorn Configuration Profile", "PayloadIdentifier", "PayloadRemovalDisallowed"
// false, "PayloadScope" "System", "PayloadType" "Configuration",
// "PayloadVersion" 1 and "PayloadUUID". Both UUIDs are fresh for each call,
// upper case. A `payload` that is not a dictionary adds nothing.
KOLT_EXPORT Value vornConfigProfileForPayload(const Value& payload);

// Asks the profile manager (the Env's; none on Linux: false). With a null
// `payload` (or one without a string "PayloadIdentifier"): true when any
// installed configuration item has "PayloadType" "com.orvat.vorn". With an
// identifier: true when such an item has another (or no) identifier.
// Items that are not dictionaries and fields that are not strings are
// skipped.
KOLT_EXPORT bool vornProfileIsInstalled(const Value* payload);

// Removes everything below "/Library/Preferences/Vorn", bottom-up; the
// directory itself stays. Symbolic links are removed themselves, never
// followed; only real directories are entered. Each entry that cannot be
// removed is logged once ("Unable to remove '%s'", error priority), and the
// rest is still removed. A configuration directory that is itself a link is
// left alone. Temporary files of the atomic writer (which may hold a copy of
// the secret) go with everything else.
KOLT_EXPORT void vornd_wipe_configuration();

}  // namespace kolt

#endif  // KOLT_PROFILES_H
