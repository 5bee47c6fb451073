// The dry run of the change check: the check itself, on a recording Env.
#include "kolt/change_plan.h"

#include <cstdio>
#include <cstring>

#include "kolt/change_check.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/log.h"
#include "platform/recording_env.h"
#include "platform/thread_env.h"

namespace kolt {
namespace {

using Kind = SanConfigChangeAction::Kind;

// Each recorded change is compared with this path to learn whether the check saved the document;
// only then is the role read back and compared.
constexpr const char* kConfigPlist = "/Library/Preferences/Vorn/config.plist";
// A write to this path is reported as storing the shared secret instead of as a plain file write.
constexpr const char* kSecretFile = "/Library/Preferences/Vorn/.auth_secret";

// Copies target, arguments, mode, waited and signal for every kind, whether or not that kind uses
// them, so describeSanConfigChangePlan can pick what it needs.
SanConfigChangeAction actionFor(const RecordedChange& change) {
  SanConfigChangeAction action;
  action.target = change.path;
  action.arguments = change.arguments;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, e.g.
  // 0100644 becomes 0644.
  action.mode = change.mode & 07777;
  action.waited = change.waited;
  action.signal = change.signal;
  // Each recorded kind maps one to one except writes, which split on the path; kSetRole has no
  // recorded counterpart and is added by planSanConfigChange.
  switch (change.kind) {
    case RecordedChange::Kind::kWriteFile:
      action.kind = change.path == kSecretFile ? Kind::kStoreSecret : Kind::kWriteFile;
      break;
    case RecordedChange::Kind::kRemoveFile: action.kind = Kind::kRemoveFile; break;
    case RecordedChange::Kind::kSetDate: action.kind = Kind::kSetFileDate; break;
    case RecordedChange::Kind::kSetMode: action.kind = Kind::kSetFileMode; break;
    case RecordedChange::Kind::kCreateDirectory: action.kind = Kind::kCreateDirectory; break;
    case RecordedChange::Kind::kRemoveDirectory: action.kind = Kind::kRemoveDirectory; break;
    case RecordedChange::Kind::kStartProcess: action.kind = Kind::kStartTool; break;
    case RecordedChange::Kind::kSignalJob: action.kind = Kind::kSignalJob; break;
    case RecordedChange::Kind::kTrustServer: action.kind = Kind::kTrustCertificates; break;
    case RecordedChange::Kind::kDirectoryWrite: action.kind = Kind::kDirectoryWrite; break;
    case RecordedChange::Kind::kRefused: action.kind = Kind::kRefused; break;
  }
  return action;
}

// Empty when there is no document or it holds no "role" string; the description prints an empty
// previous role as "none".
std::string roleIn(const std::optional<Value>& document) {
  const std::string* role = document ? document->findString("role") : nullptr;
  return role != nullptr ? *role : std::string();
}

// Zero-padded to at least four octal digits, e.g. 0644 gives "0644" and 0755 gives "0755".
std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace

// The scope is built before anything is read or run, so the role read, the check and the read-back
// all go through the recording for this thread.
SanConfigChangePlan planSanConfigChange(const std::string* server, const Value* newConfig) {
  SanConfigChangePlan plan;
  RecordingEnv recording(&currentEnv());
  ThreadEnvScope scope(&recording);
  log("Dry run of the change check: nothing below is carried out");
  // Read before the check runs, so it gives the role as it stood before any recorded write.
  const std::string before = roleIn(loadConfigPlist());
  std::optional<Value> copy;
  // The check writes into the document it is handed (it sets "configIsNew" and copies keys from
  // the loaded one), so it gets a copy and the caller's const document is left as it was.
  if (newConfig != nullptr) copy = *newConfig;
  // The result code is kept whatever it is; the changes recorded before a failure still become
  // actions.
  plan.result = checkSanConfigChangeWithServer(server, &plan.changeMask, copy ? &*copy : nullptr);
  bool savedDocument = false;
  for (const RecordedChange& change : recording.changes()) {
    plan.actions.push_back(actionFor(change));
    savedDocument |= change.kind == RecordedChange::Kind::kWriteFile && change.path == kConfigPlist;
  }
  // Without a save of config.plist the role cannot have changed, so no role action is added.
  if (savedDocument) {
    const std::string after = roleIn(loadConfigPlist());  // read back from the recording
    if (after != before) {
      SanConfigChangeAction role;
      role.kind = Kind::kSetRole;
      role.target = after;
      role.previousRole = before;
      // Appended after every recorded action, so a role change is always the last line of the
      // plan.
      plan.actions.push_back(std::move(role));
    }
  }
  log("Dry run done");
  return plan;
}

std::string describeSanConfigChangePlan(const SanConfigChangePlan& plan) {
  char head[64];
  // For example, result 0 and mask 5 give "result 0 mask 0x05".
  std::snprintf(head, sizeof head, "result %d mask 0x%02x\n", plan.result,
                static_cast<unsigned>(plan.changeMask));
  std::string text = head;
  for (const SanConfigChangeAction& a : plan.actions) {
    std::string line;
    switch (a.kind) {
      case Kind::kWriteFile: line = "write " + a.target + " (mode " + octal(a.mode) + ")"; break;
      case Kind::kStoreSecret:
        line = "store the shared secret in " + a.target + " (mode " + octal(a.mode) + ")";
        break;
      case Kind::kRemoveFile: line = "remove " + a.target; break;
      case Kind::kSetFileDate: line = "set the modification date of " + a.target; break;
      case Kind::kSetFileMode: line = "set the mode of " + a.target + " to " + octal(a.mode); break;
      case Kind::kCreateDirectory: line = "create directory " + a.target; break;
      case Kind::kRemoveDirectory: line = "remove directory " + a.target; break;
      case Kind::kStartTool:
        line = "start " + a.target;
        for (const std::string& argument : a.arguments) line += " " + argument;
        line += a.waited ? " (waited for)" : " (not waited for)";
        break;
      case Kind::kSignalJob:
        line = "signal job " + a.target + " with " + std::to_string(a.signal);
        break;
      case Kind::kSetRole:
        line = "set role " + a.target + " (was " +
               (a.previousRole.empty() ? std::string("none") : a.previousRole) + ")";
        break;
      case Kind::kTrustCertificates: line = "trust the server certificates of " + a.target; break;
      case Kind::kDirectoryWrite:
        // The first argument names the directory operation; with no arguments the line reads
        // "directory: write <target>".
        line = "directory: " + (a.arguments.empty() ? std::string("write") : a.arguments[0]) +
               " " + a.target;
        break;
      case Kind::kRefused: line = "refused in a dry run: " + a.target; break;
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace kolt

extern "C" int planSanConfigChangeC(const char* server, const char* newConfigXML,
                                    uint32_t* changeMask, char** plan, char** message) {
  using namespace kolt;
  // Both outputs are cleared first, so every return leaves them null or set to memory from strdup
  // that the caller releases with free.
  if (plan != nullptr) *plan = nullptr;
  if (message != nullptr) *message = nullptr;
  if (changeMask == nullptr) return Error::posix(kPosixEFAULT).status();
  *changeMask = 0;
  std::optional<Value> document;
  if (newConfigXML != nullptr) {
    ErrorSlot error;
    document = parsePropertyList(newConfigXML, &error);
    // A parse that succeeds but yields something other than a dictionary is rejected too; the
    // message then falls back to "not a dictionary" unless the parser left an error.
    if (!document || !document->isDictionary()) {
      const Error e = error ? *error : Error::posix(kPosixEINVAL, "not a dictionary");
      if (message != nullptr) *message = ::strdup(e.textForCaller().c_str());
      return Error::posix(kPosixEINVAL).status();
    }
  }
  // A null server stays null, so no server is placed in front of the directory URLs.
  const std::optional<std::string> serverName =
      server ? std::optional<std::string>(server) : std::nullopt;
  const SanConfigChangePlan result =
      planSanConfigChange(serverName ? &*serverName : nullptr, document ? &*document : nullptr);
  *changeMask = result.changeMask;
  if (plan != nullptr) *plan = ::strdup(describeSanConfigChangePlan(result).c_str());
  // The plan text is handed back whatever the result, and the mask is set from the plan even when
  // the check failed.
  return result.result;
}
