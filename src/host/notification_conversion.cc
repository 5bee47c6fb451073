// The notification-settings conversion.
#include "host/notification_conversion.h"

namespace kolt {
namespace {

// A flag of the old file: a boolean (or number); anything else is off.
bool flag(const Value* conditions, const char* key) {
  const Value* value = conditions ? conditions->find(key) : nullptr;
  // Booleans and numbers use their truth value. Strings, other types, a missing key and null
  // conditions all give false.
  return value != nullptr && (value->isBoolean() || value->isNumber()) && value->truthValue();
}

}  // namespace

Value convertNotificationSettings(const Value& old, const std::string* sanName) {
  const Value* conditions = old.find("Conditions");
  // A Conditions entry that is not a dictionary counts as absent, so every flag is off and no
  // threshold is copied.
  if (conditions != nullptr && !conditions->isDictionary()) conditions = nullptr;
  const Value* threshold = conditions ? conditions->find("FreeSpaceThreshold") : nullptr;
  const Value* server = old.find("ServerSettings");
  const std::string* adminEmail = server ? server->findString("EmailAddress") : nullptr;
  const std::string* relayHost = server ? server->findString("ServerAddress") : nullptr;

  Array sms, email;
  if (const Array* addresses = old.findArray("Addresses")) {
    for (const Value& entry : *addresses) {
      // Entries without a string email are skipped. A true page flag puts the address in the sms
      // list; otherwise it goes to the email list.
      const std::string* address = entry.findString("email");
      if (address == nullptr) continue;
      (flag(&entry, "page") ? sms : email).push_back(Value(*address));
    }
  }

  // One old flag drives both quota conditions. FreeSpace is on whenever a threshold value of any
  // type exists.
  const bool quota = flag(conditions, "ExceededSoftQuota");
  const std::pair<const char*, bool> conditionsOn[] = {
      {"Failover", flag(conditions, "ControllerFailover")},
      {"UserQuota", quota},
      {"GroupQuota", quota},
      {"Fibre", flag(conditions, "FibreFailure")},
      {"FreeSpace", threshold != nullptr}};
  Value settings = Value::dictionary();
  if (sanName != nullptr) settings.set("SANName", *sanName);
  if (threshold != nullptr) settings.set("FreeSpaceThreshold", *threshold);
  if (relayHost != nullptr) settings.set("relayHost", *relayHost);
  if (adminEmail != nullptr) settings.set("adminEmail", *adminEmail);
  for (auto& [kind, recipients] :
       {std::pair<std::string, Array*>{"sms", &sms}, {"email", &email}}) {
    const std::string listKey = kind + "Recipients";
    settings.set(listKey, Value(*recipients));
    for (const auto& [condition, on] : conditionsOn) {
      // For example, with ControllerFailover true, smsRecipientsFailover is "${smsRecipients}".
      // Without a threshold, smsRecipientsFreeSpace is "".
      settings.set(listKey + condition, on ? "${" + listKey + "}" : std::string());
    }
  }
  return settings;
}

}  // namespace kolt
