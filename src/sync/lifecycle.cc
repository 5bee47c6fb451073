// The SAN's lifecycle steps over the directory: destroy, cul, the local and
// remote saves, and the controller reset.
#include "kolt/lifecycle.h"

#include <cerrno>
#include <cstring>

#include "kolt/directory_records.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/log.h"
#include "kolt/profiles.h"
#include "sync/c_entry_point.h"
#include "sync/directory_login.h"

namespace kolt {
namespace {

// Used by resetSanController to unload the daemon job, with -w, before the configuration is wiped.
constexpr const char* kLaunchctlPath = "/bin/launchctl";
constexpr const char* kDaemonJobPath = "/System/Library/LaunchDaemons/com.orvat.vorn.plist";

// The code a failed step reports: its error's, or 504 when the step named no
// SAN and so failed without one.
int fail(ErrorSlot slot, ErrorSlot* error) {
  // The returned code is the status of the very error stored in `error`, so callers see the same
  // value both ways.
  Error e = slot ? std::move(*slot) : Error::vorn(kVornSanNameMissing);
  const int code = e.status();
  setError(error, std::move(e));
  return code;
}

// A null pointer and an empty string both count as no name.
bool hasName(const std::string* name) {
  return name != nullptr && !name->empty();
}

}  // namespace

int destroySanConfig(const std::string* nodeName, const std::string* userName,
                     const std::string* password, ErrorSlot* error) {
  std::optional<Value> local = loadConfigPlist();
  if (!local) {
    // errno is read right after the load; when the load left it at zero, EINVAL is reported.
    const int e = errno != 0 ? errno : EINVAL;
    return fail(Error::fromErrno(e, "Unable to open config.plist"), error);
  }
  // A config.plist with any role other than controller stops here, before the directory is opened.
  if (!configPlistIsController(*local)) {
    return fail(Error::posix(kPosixEINVAL, "System is not a controller"), error);
  }
  const std::string* sanName = local->findString("sanName");
  if (!hasName(sanName)) return fail(std::nullopt, error);
  ErrorSlot slot;
  // A null node name opens the bare "/LDAPv3/" path; credentials are set only for a non-empty user
  // name.
  std::unique_ptr<DirectoryNode> node =
      openAuthenticatedNode(nodeName ? *nodeName : std::string(), userName, password,
                            CredentialUse::kWhenUserGiven, &slot);
  if (!node) return fail(std::move(slot), error);
  // Zero from destroyVornConfig is success; any other result reports what it left in `slot`, or
  // 504 when it left nothing.
  if (destroyVornConfig(*node, sanName, &slot) == 0) return 0;
  return fail(std::move(slot), error);
}

int destroySanConfigCF(const std::string* nodeName, const std::string* userName,
                       const std::string* password, ErrorSlot* error) {
  return destroySanConfig(nodeName, userName, password, error);
}

int culSanConfig(const std::string* sanName, const std::string* nodeName,
                 const std::string* userName, const std::string* password, ErrorSlot* error) {
  // Unlike destroySanConfig, the SAN name comes from the caller, and config.plist is neither read
  // nor checked.
  if (!hasName(sanName)) return fail(std::nullopt, error);
  ErrorSlot slot;
  std::unique_ptr<DirectoryNode> node =
      openAuthenticatedNode(nodeName ? *nodeName : std::string(), userName, password,
                            CredentialUse::kWhenUserGiven, &slot);
  if (!node) return fail(std::move(slot), error);
  if (culVornConfig(*node, sanName, &slot) == 0) return 0;
  return fail(std::move(slot), error);
}

std::optional<Value> loadLocalVornConfig(const Value& document, ErrorSlot* error) {
  // The local node is opened without a user, so no credentials are set, and an open failure's
  // error goes straight to `error`.
  std::unique_ptr<DirectoryNode> node = openAuthenticatedNode(kLocalDirectoryURL, nullptr, nullptr,
                                                              CredentialUse::kWhenUserGiven, error);
  if (!node) return std::nullopt;
  return getVornConfigForConfig(*node, document, error);
}

bool saveLocalVornConfig(Value& configuration, const Value& document, bool newRevision,
                         ErrorSlot* error) {
  std::unique_ptr<DirectoryNode> node = openAuthenticatedNode(kLocalDirectoryURL, nullptr, nullptr,
                                                              CredentialUse::kWhenUserGiven, error);
  if (!node) return true;
  return saveVornConfig(*node, configuration, document.findString("sanName"), newRevision, error) !=
         0;
}

bool saveRemoteVornConfig(const std::string* nodeName, const std::string* userName,
                          const std::string* password, Value& configuration, const Value& document,
                          ErrorSlot* error) {
  ErrorSlot slot;
  bool refused = false;
  // kAlways sets credentials even for an empty user, and `refused` tells a refused bind apart from
  // a failed open.
  std::unique_ptr<DirectoryNode> node =
      openAuthenticatedNode(nodeName ? *nodeName : std::string(), userName, password,
                            CredentialUse::kAlways, &slot, &refused);
  if (!node) {
    // On every failure openAuthenticatedNode has filled `slot`, so dereferencing it here finds an
    // error; only the refused case is logged.
    if (refused) log("Set Cred returned %@", *slot);
    setError(error, std::move(*slot));
    return true;
  }
  return saveVornConfig(*node, configuration, document.findString("sanName"), false, error) != 0;
}

int resetSanController(const void*, const std::string* address) {
  Env& env = currentEnv();
  // The daemon goes first: the wipe assumes nothing writes meanwhile.
  ProcessSpec unload{kLaunchctlPath, {"unload", "-w", kDaemonJobPath}, {}, {}, {}, {}};
  ProcessResult result;
  // A failed unload is logged and the reset goes on.
  if (const int rc = env.runProcess(unload, /*wait=*/true, &result); rc != 0) {
    log("resetSanController: unable to run %s: %s", kLaunchctlPath, std::strerror(rc));
  }
  vornd_wipe_configuration();
  // The directory is made again after the wipe, with mode 0755, before the new config.plist is
  // written.
  if (const int rc = env.makeDirectories(kVornDirectory, 0, 0, 0755, nullptr); rc != 0) {
    log("resetSanController: unable to create %s: %s", kVornDirectory, std::strerror(rc));
  }
  // The fresh document names only the controller role and, when one is given, the address; every
  // failure above is only logged, and the result is always 0.
  Value document = Value::dictionary();
  document.set("role", "CONTROLLER");
  if (address != nullptr) document.set("vornAddr", *address);
  if (!saveConfigPlist(document)) log("resetSanController: unable to write config.plist");
  return 0;
}

int setPrimaryController(const void*) {
  return 0;
}

}  // namespace kolt

KOLT_C_BEGIN

int destroySanConfigC(const char* nodeName, const char* userName, const char* password,
                      char** message) {
  // The three C strings and `message` go to callWithCStrings, whose lambda forwards whatever it is
  // handed to destroySanConfig.
  return kolt::callWithCStrings(nodeName, userName, password, message,
                                [](auto... args) { return kolt::destroySanConfig(args...); });
}

KOLT_C_END
