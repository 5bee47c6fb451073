// Opening a directory node by name and authenticating to it: the one flow
// that the build and the lifecycle operations share.
#ifndef KOLT_SYNC_DIRECTORY_LOGIN_H
#define KOLT_SYNC_DIRECTORY_LOGIN_H

#include <memory>
#include <string>

#include "kolt/directory.h"
#include "kolt/error.h"

namespace kolt {

// This machine's own directory server, as a node name below "/LDAPv3/".
inline constexpr const char* kLocalDirectoryURL = "ldapi://%2Fvar%2Frun%2Fldapi";

// When the administrator's credentials are set on the opened node.
enum class CredentialUse {
  kWhenUserGiven,          // only for a non-empty user name
  kWhenUserGivenNotLocal,  // the same, but never on an "ldapi:" node (the local
                           // superuser binds by SASL EXTERNAL there)
  kAlways,                 // even for an empty user name
};

// Opens "/LDAPv3/<nodeName>" in the current Env and sets the credentials
// (record type Users) as `use` says; a null user or password counts as empty.
// Null on failure, with the directory's error in `error`, or POSIX 22 when
// the step failed without one. `refused` (may be null) tells whether the
// node opened but refused the credentials.
std::unique_ptr<DirectoryNode> openAuthenticatedNode(const std::string& nodeName,
                                                     const std::string* userName,
                                                     const std::string* password, CredentialUse use,
                                                     ErrorSlot* error, bool* refused = nullptr);

}  // namespace kolt

#endif  // KOLT_SYNC_DIRECTORY_LOGIN_H
