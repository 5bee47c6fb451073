// Waiting for the SAN's configuration record to change.
#include "kolt/change_wait.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "kolt/controller_helpers.h"
#include "kolt/directory_records.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/log.h"
#include "kolt/volume_files.h"
#include "sync/directory_login.h"

namespace kolt {
namespace {

// "sanConfigURLs" as a list: an array's strings, or one string (as the
// change check reads it).
std::vector<std::string> urlList(const Value* urls) {
  std::vector<std::string> out;
  if (urls == nullptr) return out;
  if (const std::string* one = urls->asString()) {
    out.push_back(*one);
  } else if (const Array* many = urls->asArray()) {
    for (const Value& u : *many) {
      if (const std::string* s = u.asString()) out.push_back(*s);
    }
  }
  return out;
}

// The stamp the last check recorded, when it goes with the applied revision
// (the change check's rule for "sanRecordStamp").
const std::string* recordedStamp(const Value& document) {
  const Value* entry = document.find("sanRecordStamp");
  const std::string* applied = document.findString("sanRevision");
  if (entry == nullptr || applied == nullptr) return nullptr;
  const std::string* revision = entry->findString("revision");
  return revision != nullptr && *revision == *applied ? entry->findString("stamp") : nullptr;
}

int fail(ErrorSlot* error, Error e) {
  const int status = e.status();
  setError(error, std::move(e));
  return status;
}

}  // namespace

int waitForSanConfigChange(double timeoutSeconds, bool* changed, ErrorSlot* error) {
  if (changed == nullptr) return fail(error, Error::posix(kPosixEFAULT));
  *changed = false;
  if (std::isnan(timeoutSeconds) || timeoutSeconds < 0) {
    return fail(error, Error::posix(kPosixEINVAL, "The time-out must not be negative"));
  }
  const std::optional<Value> document = loadConfigPlist();
  if (!document || document->find("sanConfigURLs") == nullptr) {
    return fail(error, Error::vorn(kVornSanServerMissing));
  }
  const std::string* sanName = document->findString("sanName");
  if (sanName == nullptr) return fail(error, Error::vorn(kVornSanNameMissing));

  std::vector<std::string> urls = urlList(document->find("sanConfigURLs"));
  if (configPlistIsController(*document)) urls.insert(urls.begin(), kLocalDirectoryURL);
  const std::string user = ldapSanUserNameForName(*sanName);
  const std::string secret = read_vorn_cfg_file(".auth_secret").value_or(std::string());

  ErrorSlot slot;
  std::unique_ptr<DirectoryNode> node;
  for (const std::string& url : urls) {
    slot.reset();
    bool refused = false;
    node = openAuthenticatedNode(url, &user, &secret, CredentialUse::kAlways, &slot, &refused);
    if (node) break;
    log(refused ? "Set Cred returned %@" : "Unable to contact node %@",
        refused ? slot->printed() : url);
  }
  if (!node) {
    log("No directory node to wait on");
    return fail(error, slot ? std::move(*slot) : Error::vorn(kVornSanServerMissing));
  }
  log("Waiting for a change of the SAN configuration on %@", node->nodeName());
  slot.reset();
  const std::optional<RecordChange> result = node->waitForRecordChange(
      RecordType::kGroups, ldapSanConfNameForName(*sanName), recordedStamp(*document),
      timeoutSeconds, &slot);
  if (!result) {
    return fail(error, slot ? std::move(*slot) : Error::posix(kPosixEINVAL, "The wait failed"));
  }
  *changed = *result == RecordChange::kChanged;
  return 0;
}

}  // namespace kolt

extern "C" int waitForSanConfigChangeC(double timeoutSeconds, int* changed, char** message) {
  kolt::ErrorSlot error;
  bool result = false;
  const int status = kolt::waitForSanConfigChange(timeoutSeconds, changed ? &result : nullptr,
                                                  &error);
  if (changed != nullptr) *changed = result ? 1 : 0;
  if (message != nullptr) {
    *message = status != 0 && error ? ::strdup(error->textForCaller().c_str()) : nullptr;
  }
  return status;
}
