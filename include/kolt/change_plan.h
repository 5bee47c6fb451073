/* The dry run of the change check: what a check would do on this machine,
 * without doing any of it.
 *
 * The C part of this header is valid C99. */
#ifndef KOLT_CHANGE_PLAN_H
#define KOLT_CHANGE_PLAN_H

#include <stdint.h>

#include "kolt/export.h"

KOLT_C_BEGIN

/* planSanConfigChange with NUL-terminated UTF-8 strings. `server` (NULL:
 * none) is as for checkSanConfigChangeWithServer; `newConfigXML` (NULL:
 * none) is a new local document as an XML property list. `changeMask`
 * (required) receives the mask the check would produce. `plan` (may be
 * NULL) receives the plan's text (describeSanConfigChangePlan) allocated
 * with strdup, which the caller frees with free(). Returns the result the
 * check would return; 14 without a mask, 22 when `newConfigXML` is not a
 * property-list dictionary (nothing is planned then). When `message` is not
 * NULL it receives NULL, or on 22 for the document the parser's text as
 * strdup'd text. */
KOLT_EXPORT int planSanConfigChangeC(const char* server, const char* newConfigXML,
                                     uint32_t* changeMask, char** plan, char** message);

KOLT_C_END

#ifdef __cplusplus

#include <cstdint>
#include <string>
#include <vector>

#include "kolt/plist.h"

namespace kolt {

// One thing the check would do.
struct SanConfigChangeAction {
  enum class Kind {
    kWriteFile,          // target: a file that would be written whole; mode
    kStoreSecret,        // target: the secret file that would receive the shared secret; mode
    kRemoveFile,         // target: a file that would be removed
    kSetFileDate,        // target: a file whose modification date would be set
    kSetFileMode,        // target: a file whose mode would become `mode`
    kCreateDirectory,    // target: a directory that would be created
    kRemoveDirectory,    // target
    kStartTool,          // target: the tool's path; arguments; waited
    kSignalJob,          // target: the job's label; signal
    kSetRole,            // target: the new role; previousRole (empty: none)
    kTrustCertificates,  // target: the directory node whose certificates would be trusted
    kDirectoryWrite,     // target: a record; arguments: what would be written
    kRefused,            // target: an operation a dry run cannot stand in for
  };
  Kind kind = Kind::kWriteFile;
  std::string target;
  std::vector<std::string> arguments;
  unsigned mode = 0;
  bool waited = false;
  int signal = 0;
  std::string previousRole;
};

// What planSanConfigChange found.
struct SanConfigChangePlan {
  int result = 0;                // what the check would return
  std::uint32_t changeMask = 0;  // the mask it would produce
  std::vector<SanConfigChangeAction> actions;  // in the order the check would take them
};

// Runs the change check's own fetch and decision (the code of
// checkSanConfigChangeWithServer itself) with every change to the host held
// back: no file is written, removed or re-dated, no tool is started, no job
// signalled, no certificate trusted and nothing written to the directory;
// what would have been done is listed instead. Reads (config.plist, side
// files, the directory) are real, and a file the check would write is read
// back as it would be, so the decisions are those the check would take now.
// `newConfig` (null: none) is copied, never changed. The plan holds names,
// modes and arguments, never the shared secret or a file's bytes. Log lines
// are those of the check, between "Dry run of the change check" and "Dry
// run done". Runs on the caller's thread; other threads' calls are not
// affected.
KOLT_EXPORT SanConfigChangePlan planSanConfigChange(const std::string* server,
                                                    const Value* newConfig);

// The plan as text: "result <code> mask 0x<hex>", then one line per action,
// e.g. "write /Library/Preferences/Vorn/fsports (mode 0644)",
// "store the shared secret in /Library/Preferences/Vorn/.auth_secret (mode
// 0600)", "start /System/.../qmadmin -e start Scratch (not waited for)",
// "set role CLIENT (was CONTROLLER)".
KOLT_EXPORT std::string describeSanConfigChangePlan(const SanConfigChangePlan& plan);

}  // namespace kolt

#endif  // __cplusplus

#endif  // KOLT_CHANGE_PLAN_H
