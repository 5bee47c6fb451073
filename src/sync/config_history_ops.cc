// The administrator's view of the configuration history: listing, the
// roll-back and the depth, for this controller's SAN.
#include <cerrno>
#include <cstring>

#include "config/config_history.h"
#include "kolt/config_history.h"
#include "kolt/local_config.h"
#include "plist/calendar.h"
#include "sync/c_entry_point.h"
#include "sync/directory_login.h"

namespace kolt {
namespace {

// An opened node and the SAN it concerns, or the code of the failure.
struct SanNode {
  // Null when the SAN could not be opened; code then holds the failure's status.
  std::unique_ptr<DirectoryNode> node;
  std::string sanName;
  int code = 0;
};

int fail(ErrorSlot* error, Error e) {
  // A recorded error whose status is 0 is reported as 1, so a failure never reads as success.
  const int code = e.status() != 0 ? e.status() : 1;
  setError(error, std::move(e));
  return code;
}

// The local document's SAN, on a node opened as destroySanConfig opens it.
SanNode openSanNode(const std::string* nodeName, const std::string* userName,
                    const std::string* password, ErrorSlot* error) {
  SanNode result;
  // The order matters: config.plist must load, describe a controller and name its SAN before any
  // directory node is opened.
  std::optional<Value> local = loadConfigPlist();
  if (!local) {
    // Uses errno from the failed load when it is set, else EINVAL, so the code is never 0.
    const int e = errno != 0 ? errno : EINVAL;
    result.code = fail(error, Error::fromErrno(e, "Unable to open config.plist"));
    return result;
  }
  if (!configPlistIsController(*local)) {
    result.code = fail(error, Error::posix(kPosixEINVAL, "System is not a controller"));
    return result;
  }
  const std::string* sanName = local->findString("sanName");
  // An empty name counts as missing.
  if (sanName == nullptr || sanName->empty()) {
    result.code = fail(error, Error::vorn(kVornSanNameMissing));
    return result;
  }
  result.sanName = *sanName;
  ErrorSlot slot;
  // A null node name is passed on as an empty string.
  result.node = openAuthenticatedNode(nodeName ? *nodeName : std::string(), userName, password,
                                      CredentialUse::kWhenUserGiven, &slot);
  if (!result.node) result.code = fail(error, std::move(*slot));
  return result;
}

// The code of a node-level step that returned 1.
int failedStep(ErrorSlot slot, ErrorSlot* error) {
  // When the step left no error, a generic one is recorded so the caller still gets a message and
  // a nonzero code.
  return fail(error, slot ? std::move(*slot) : Error::posix(kPosixEINVAL, "History step failed"));
}

}  // namespace

std::optional<std::vector<SanConfigHistoryEntry>> listSanConfigHistory(
    const std::string* nodeName, const std::string* userName, const std::string* password,
    ErrorSlot* error) {
  SanNode san = openSanNode(nodeName, userName, password, error);
  // The optional carries no code; on failure the status is read from the error that openSanNode or
  // listConfigHistory recorded.
  if (!san.node) return std::nullopt;
  return listConfigHistory(*san.node, san.sanName, error);
}

int rollbackSanConfig(const std::string* nodeName, const std::string* userName,
                      const std::string* password, const std::string& revision, ErrorSlot* error,
                      std::string* newRevision) {
  SanNode san = openSanNode(nodeName, userName, password, error);
  if (!san.node) return san.code;
  ErrorSlot slot;
  // The step's error is collected in a local slot and then passed through fail, so a 0 status in
  // it still comes back as 1.
  if (rollbackConfigHistory(*san.node, san.sanName, revision, &slot, newRevision) == 0) return 0;
  return failedStep(std::move(slot), error);
}

int setSanConfigHistoryDepth(const std::string* nodeName, const std::string* userName,
                             const std::string* password, int depth, ErrorSlot* error) {
  SanNode san = openSanNode(nodeName, userName, password, error);
  if (!san.node) return san.code;
  ErrorSlot slot;
  // The depth is passed on as given.
  if (setConfigHistoryDepth(*san.node, san.sanName, depth, &slot) == 0) return 0;
  return failedStep(std::move(slot), error);
}

}  // namespace kolt

KOLT_C_BEGIN

using kolt::ErrorSlot;

// On success the list holds one line per entry: sequence, revision and ISO 8601 publish time
// separated by tabs, with the generation as a fourth field when present.
int listSanConfigHistoryC(const char* nodeName, const char* userName, const char* password,
                          char** list, char** message) {
  std::string text;
  const int status = kolt::callWithCStrings(
      nodeName, userName, password, message,
      [&](const std::string* node, const std::string* user, const std::string* pass,
          ErrorSlot* error) {
        auto entries = kolt::listSanConfigHistory(node, user, pass, error);
        // Same rule as fail: without an error or with a 0 status the call reports 1.
        if (!entries) return *error && (*error)->status() != 0 ? (*error)->status() : 1;
        for (const kolt::SanConfigHistoryEntry& e : *entries) {
          text += std::to_string(e.sequence) + "\t" + e.revision + "\t" +
                  kolt::calendar::formatIso8601(e.published);
          if (e.generation) text += "\t" + std::to_string(*e.generation);
          text += "\n";
        }
        return 0;
      });
  // The list is only set on success; otherwise it is null.
  if (list != nullptr) *list = status == 0 ? ::strdup(text.c_str()) : nullptr;
  return status;
}

int rollbackSanConfigC(const char* nodeName, const char* userName, const char* password,
                       const char* revision, char** newRevision, char** message) {
  std::string published;
  // A null revision is passed on as an empty string.
  const std::string wanted = revision ? revision : "";
  const int status = kolt::callWithCStrings(
      nodeName, userName, password, message,
      [&](const std::string* node, const std::string* user, const std::string* pass,
          ErrorSlot* error) {
        return kolt::rollbackSanConfig(node, user, pass, wanted, error, &published);
      });
  // The new revision is only set on success; otherwise it is null.
  if (newRevision != nullptr) *newRevision = status == 0 ? ::strdup(published.c_str()) : nullptr;
  return status;
}

int setSanConfigHistoryDepthC(const char* nodeName, const char* userName, const char* password,
                              int depth, char** message) {
  // The depth is passed through unchanged; status and message come from callWithCStrings as in the
  // other entry points.
  return kolt::callWithCStrings(
      nodeName, userName, password, message,
      [&](const std::string* node, const std::string* user, const std::string* pass,
          ErrorSlot* error) { return kolt::setSanConfigHistoryDepth(node, user, pass, depth, error); });
}

KOLT_C_END
