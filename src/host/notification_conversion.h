// The conversion of the old notification settings ("notifications.plist")
// into the newer notification file ("notifications3.plist").
#ifndef KOLT_HOST_NOTIFICATION_CONVERSION_H
#define KOLT_HOST_NOTIFICATION_CONVERSION_H

#include <string>

#include "kolt/plist.h"

namespace kolt {

// The new settings for the old dictionary `old`: "SANName" (`sanName`, left
// out when null), "FreeSpaceThreshold", "relayHost" and "adminEmail" (when
// the old file has them), the "smsRecipients" and "emailRecipients" lists
// and, for each kind, the five condition keys ("${<kind>Recipients}" when the
// condition is on, else ""). Entries of a type other than expected count as
// absent. Pure.
Value convertNotificationSettings(const Value& old, const std::string* sanName);

}  // namespace kolt

#endif  // KOLT_HOST_NOTIFICATION_CONVERSION_H
