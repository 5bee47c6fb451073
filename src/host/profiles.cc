// The configuration's essentials, configuration profiles, and the
// installed-profile check.
#include "kolt/profiles.h"

#include "config/uuid_text.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/volume_files.h"

namespace kolt {
namespace {

constexpr const char* kVornPayloadType = "com.orvat.vorn";

std::string identifierFor(const std::string& uuid) {
  return std::string("com.orvat.vorn.") + uuid;
}

}  // namespace

int GetVornConfigEssentials(Value* essentials) {
  // Only root gets the essentials; any other caller gets 1 and *essentials is left untouched.
  if (currentEnv().effectiveUserId() != 0) return 1;
  Value result = Value::dictionary();
  if (std::optional<Value> local = loadConfigPlist()) {
    for (const char* key :
         {"role", "sanConfigURLs", "sanAuthMethod", "sanName", "sanState", "sanUUID"}) {
      // Keys absent from the local configuration are left out rather than set empty.
      if (const Value* value = local->find(key)) result.set(key, *value);
    }
    // The shared secret is added only when its file can be read.
    if (std::optional<std::string> secret = read_vorn_cfg_file(".auth_secret")) {
      result.set("sharedSecret", *secret);
    }
  } else {
    result.set("Role", "Unconfigured");
  }
  // A null essentials pointer is allowed; the result is then dropped and 0 is still returned.
  if (essentials != nullptr) *essentials = std::move(result);
  return 0;
}

Value vornConfigProfileForPayload(const Value& payload) {
  Env& env = currentEnv();
  // Two fresh UUIDs are made: one names the inner payload and the other the outer profile.
  const std::string payloadUUID = newUUIDString(env);
  const std::string profileUUID = newUUIDString(env);
  Value content = Value::dictionary();
  content.set("PayloadDisplayName", "Vorn Configuration");
  content.set("PayloadEnabled", Value::boolean(true));
  content.set("PayloadIdentifier", identifierFor(payloadUUID));
  content.set("PayloadType", kVornPayloadType);
  content.set("PayloadVersion", Value::integer(1));
  content.set("PayloadUUID", payloadUUID);
  if (const Dictionary* entries = payload.asDictionary()) {
    // The payload's keys are set after the defaults, so a payload key such as PayloadDisplayName
    // replaces the default. A payload that is not a dictionary adds nothing.
    for (const auto& [key, value] : *entries) content.set(key, value);
  }
  Value profile = Value::dictionary();
  profile.set("PayloadContent", Value(Array{std::move(content)}));
  profile.set("PayloadDisplayName", "Vorn Configuration Profile");
  profile.set("PayloadIdentifier", identifierFor(profileUUID));
  profile.set("PayloadRemovalDisallowed", Value::boolean(false));
  profile.set("PayloadScope", "System");
  profile.set("PayloadType", "Configuration");
  profile.set("PayloadVersion", Value::integer(1));
  profile.set("PayloadUUID", profileUUID);
  return profile;
}

bool vornProfileIsInstalled(const Value* payload) {
  std::vector<Array> profiles;
  // When the list of installed profiles cannot be read, the result is false.
  if (!currentEnv().installedProfiles(&profiles)) return false;
  const std::string* identifier = payload ? payload->findString("PayloadIdentifier") : nullptr;
  for (const Array& items : profiles) {
    for (const Value& item : items) {
      if (!item.isDictionary()) continue;
      const std::string* type = item.findString("PayloadType");
      // Only dictionary items whose PayloadType is the Vorn type are considered.
      if (type == nullptr || *type != kVornPayloadType) continue;
      // A payload without an identifier matches any such item.
      if (identifier == nullptr) return true;
      const std::string* other = item.findString("PayloadIdentifier");
      if (other == nullptr || *other != *identifier) return true;
    }
  }
  return false;
}

}  // namespace kolt
