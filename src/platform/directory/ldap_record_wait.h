// Waiting for an LDAP entry's change: the content synchronization operation
// (RFC 4533, refreshAndPersist), else a persistent search.
#ifndef KOLT_PLATFORM_DIRECTORY_LDAP_RECORD_WAIT_H
#define KOLT_PLATFORM_DIRECTORY_LDAP_RECORD_WAIT_H

#include <optional>
#include <string>

#include "kolt/directory.h"
#include "platform/directory/ldap_connection.h"

namespace kolt {

// DirectoryNode::waitForRecordChange over `connection` (held in use by the
// caller) for the entry `dn`. When the server offers neither operation,
// returns nothing with `unsupported` set and no error; the caller then polls.
std::optional<RecordChange> waitForLdapEntryChange(LdapConnection& connection,
                                                   const std::string& dn,
                                                   const std::string* knownStamp,
                                                   double timeoutSeconds, bool* unsupported,
                                                   ErrorSlot* error);

}  // namespace kolt

#endif  // KOLT_PLATFORM_DIRECTORY_LDAP_RECORD_WAIT_H
