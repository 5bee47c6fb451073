/*
 * Checks and copies the attributes of a record about to be created. Its record name may only
 * restate recordName, a change stamp is refused, and empty lists are dropped. A user given no full
 * name gets its record name as one.
 */
#include "platform/directory/new_record_values.h"

#include <ldap.h>

#include "platform/directory/directory_error.h"

namespace kolt {

std::optional<Error> newRecordValues(RecordType type, const std::string& recordName,
                                     const AttributeValues& attributes, AttributeValues* values) {
  values->clear();
  for (const auto& [attribute, list] : attributes) {
    if (attribute == Attribute::kRecordName) {
      // Like ["alice"] for a record named "alice": accepted, but not stored among the values.
      if (list.size() == 1 && list[0] == recordName) continue;
      return directoryError(LDAP_NOT_SUPPORTED, "records have one name");
    }
    if (attribute == Attribute::kChangeStamp) {
      return directoryError(LDAP_CONSTRAINT_VIOLATION, "the change stamp is the server's");
    }
    if (!list.empty()) (*values)[attribute] = list;
  }
  if (type == RecordType::kUsers && values->count(Attribute::kFullName) == 0) {
    (*values)[Attribute::kFullName] = {recordName};
  }
  return std::nullopt;
}

}  // namespace kolt
