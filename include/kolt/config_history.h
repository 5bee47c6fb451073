/* The history of a SAN's published configurations, and the roll-back to one
 * of them.
 *
 * Every save that gives the configuration a fresh revision (a build, a
 * destroy, an address move, a roll-back) first records that configuration in
 * the SAN's history in the directory: the newest `depth` of them are kept
 * (10 unless the administrator sets another depth). The history is readable
 * by the administrator only, and never holds the shared secret: a roll-back
 * publishes the chosen configuration with the secret the record holds at
 * that moment. Members never read the history; a roll-back reaches them as
 * an ordinary new revision. A later build publishes what the controller's
 * local files say again, so a lasting roll-back also needs those files put
 * back.
 *
 * The C part of this header is valid C99. */
#ifndef KOLT_CONFIG_HISTORY_H
#define KOLT_CONFIG_HISTORY_H

#include "kolt/export.h"

KOLT_C_BEGIN

/* listSanConfigHistory with NUL-terminated UTF-8 strings (each may be NULL
 * for absent). Returns 0 or the error's code. On success `list` (may be
 * NULL) receives strdup'd text, one line per entry, newest first:
 * "<sequence>\t<revision>\t<published, YYYY-MM-DDTHH:MM:SSZ>" and, when the
 * configuration carried one, "\t<generation>", each line ending in "\n"
 * (an empty history is ""). On failure `list` receives NULL and `message`
 * (may be NULL) a strdup'd copy of the error's description; NULL on success.
 * The caller frees both with free(). */
KOLT_EXPORT int listSanConfigHistoryC(const char* nodeName, const char* userName,
                                      const char* password, char** list, char** message);

/* rollbackSanConfig with C strings. On success `newRevision` (may be NULL)
 * receives the strdup'd revision it published, else NULL; `message` as
 * above. */
KOLT_EXPORT int rollbackSanConfigC(const char* nodeName, const char* userName,
                                   const char* password, const char* revision, char** newRevision,
                                   char** message);

/* setSanConfigHistoryDepth with C strings; `message` as above. */
KOLT_EXPORT int setSanConfigHistoryDepthC(const char* nodeName, const char* userName,
                                          const char* password, int depth, char** message);

KOLT_C_END

#ifdef __cplusplus

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kolt/error.h"

namespace kolt {

// The depth a history keeps until the administrator sets another, and the
// largest depth that may be set.
inline constexpr int kDefaultConfigHistoryDepth = 10;
inline constexpr int kMaxConfigHistoryDepth = 1000;

// One published configuration in the history.
struct SanConfigHistoryEntry {
  std::string revision;                   // its "revision", upper-case UUID text
  std::int64_t sequence = 0;              // 1 for the first recorded, then rising by one
  double published = 0;                   // when it was recorded, seconds since 2001
  std::optional<std::int64_t> generation;  // its globals' "generation", when it had one
};

// The history of this controller's SAN (the local document's "sanName") in
// "/LDAPv3/<nodeName>", newest first, at most the history's depth entries.
// Credentials (the administrator's) are set only for a non-empty
// `userName`; without them an "ldapi:" node binds as the local superuser.
// Reads only. Nothing on failure, with `error`: the errno of an unreadable
// config.plist, 22 "System is not a controller", 504 "San name missing",
// 22 when the stored history is unreadable, or the directory's error. A SAN
// without history gives an empty list; a session that may not read the
// history sees it empty too (the directory hides what a user may not read).
KOLT_EXPORT std::optional<std::vector<SanConfigHistoryEntry>> listSanConfigHistory(
    const std::string* nodeName, const std::string* userName, const std::string* password,
    ErrorSlot* error);

// Publishes the configuration of `revision` (either letter case) from this
// controller's SAN's history again: the record gets that configuration with
// the shared secret the record holds now, a fresh revision and the
// generation after the record's present one (so members that refuse older
// generations apply it), and the history a new entry. The local
// document is not changed. Returns 0, with the published revision in
// `newRevision` (may be null), or the code of the error stored in `error`,
// with nothing written: those of listSanConfigHistory, 22 "Not a revision"
// for text that is no UUID, 2 when the history holds no such revision, 503
// "San UUID mismatch" when the entry belongs to another SAN of that name,
// 501 when the SAN has no record, or the error of the save.
KOLT_EXPORT int rollbackSanConfig(const std::string* nodeName, const std::string* userName,
                                  const std::string* password, const std::string& revision,
                                  ErrorSlot* error, std::string* newRevision = nullptr);

// Sets how many configurations this controller's SAN's history keeps
// (1 to kMaxConfigHistoryDepth) and drops the oldest beyond it at once.
// Returns 0, or the code of the error in `error`: those of
// listSanConfigHistory, 22 for a depth out of range (nothing written), 501
// when the SAN has no record, or the directory's error.
KOLT_EXPORT int setSanConfigHistoryDepth(const std::string* nodeName, const std::string* userName,
                                         const std::string* password, int depth, ErrorSlot* error);

}  // namespace kolt

#endif /* __cplusplus */

#endif /* KOLT_CONFIG_HISTORY_H */
