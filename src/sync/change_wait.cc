// Waiting for the SAN's configuration record to change.
#include "kolt/change_wait.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "config/fetched_configuration.h"
#include "config/generation.h"
#include "kolt/controller_helpers.h"
#include "kolt/directory_records.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/log.h"
#include "kolt/volume_files.h"
#include "sync/directory_login.h"
#include "sync/member_state.h"

namespace kolt {
namespace {

// The stamp to wait from: the recorded one; but when the record now holds
// an older generation than the one applied (a replica that has not yet
// received the latest save, which the check refuses without recording
// anything), the record's own stamp. Otherwise every wait would return at
// once until the replica catches up, and a daemon that checks after each
// wait would spin. The stamp is read before the record: a save in between
// leaves the record newer, and the wait returns at once as it should.
std::optional<std::string> stampToWaitFrom(DirectoryNode& node, const Value& document,
                                           const std::string& sanName) {
  const std::string* recorded = recordedStamp(document);
  std::optional<std::string> from;
  if (recorded != nullptr) from = *recorded;
  const std::optional<Generation> applied = appliedGeneration(document);
  if (!applied) return from;
  const std::optional<std::string> current = FetchedConfiguration::stamp(node, sanName);
  if (!current || current == from) return from;
  ErrorSlot ignored;
  const std::optional<FetchedConfiguration> record =
      FetchedConfiguration::fetch(node, &sanName, &ignored);
  std::optional<Value> globals = record ? record->peekGlobals() : std::nullopt;
  if (!globals) return from;
  Value published;
  published.set("globals", std::move(*globals));
  const std::optional<Generation> offered = publishedGeneration(published);
  if (!offered || !isOlderGeneration(*offered, *applied)) return from;
  log("The directory holds generation %@, older than the applied generation %@; waiting for it to "
      "change",
      std::to_string(offered->number), std::to_string(applied->number));
  return current;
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

  std::vector<std::string> urls = directoryUrls(*document);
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
  const std::optional<std::string> from = stampToWaitFrom(*node, *document, *sanName);
  slot.reset();
  const std::optional<RecordChange> result = node->waitForRecordChange(
      RecordType::kGroups, ldapSanConfNameForName(*sanName), from ? &*from : nullptr,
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
