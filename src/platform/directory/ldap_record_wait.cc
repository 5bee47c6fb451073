/*
 * Waits for a change to one LDAP entry over a held connection: first with a refreshAndPersist
 * content synchronization search, and, when the server refuses that, with a persistent search.
 * Both attempts share one deadline computed in waitForLdapEntryChange. waitWith sends a base-scope
 * search with a critical request control and reads its messages one at a time. It stops at a
 * change, a Sync Info idSet, a refresh-required result, an error or the deadline. Changes are
 * judged against knownStamp, the entryCSN or modifyTimestamp the caller last saw, when one is
 * given.
 */
#include "platform/directory/ldap_record_wait.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "platform/directory/directory_error.h"

namespace kolt {
namespace {

using Clock = std::chrono::steady_clock;
using Message = std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)>;

// kSync is tried before kPersistentSearch, in the order waitForLdapEntryChange lists them.
enum class Operation { kSync, kPersistentSearch };

// The entry's change stamp (entryCSN, else modifyTimestamp); empty when it
// shows neither.
std::string entryStamp(LDAP* ld, LDAPMessage* entry) {
  // entryCSN wins when both are present; modifyTimestamp is the fallback for servers without it.
  for (const char* attribute : {"entryCSN", "modifyTimestamp"}) {
    berval** values = ldap_get_values_len(ld, entry, attribute);
    // Only the first value is used, and its length comes from bv_len, so the stamp is not cut at
    // an embedded NUL.
    if (values != nullptr && values[0] != nullptr) {
      std::string stamp(values[0]->bv_val, values[0]->bv_len);
      ldap_value_free_len(values);
      return stamp;
    }
    // Reached when the attribute is absent or has no values; the array is freed before the next
    // attribute is tried.
    ldap_value_free_len(values);
  }
  return {};
}

// The request control of `operation`, or null with the client's code.
LDAPControl* requestControl(LDAP* ld, Operation operation, int* rc) {
  // The caller owns the returned control and frees it with ldap_control_free.
  LDAPControl* control = nullptr;
  if (operation == Operation::kPersistentSearch) {
    // Every change type, changes only, no change notices.
    *rc = ldap_create_persistentsearch_control(ld, 0x0f, 1, 0, 1, &control);
    return *rc == LDAP_SUCCESS ? control : nullptr;
  }
  // Hand-encodes the syncRequestValue as a sequence holding only the mode, so there is no cookie
  // and no reloadHint.
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  berval value{0, nullptr};
  *rc = LDAP_ENCODING_ERROR;
  // ber_flatten2 with alloc 0 points `value` into the BER buffer, so the control must be created
  // before ber_free releases it.
  if (ber != nullptr && ber_printf(ber, "{e}", ber_int_t{LDAP_SYNC_REFRESH_AND_PERSIST}) != -1 &&
      ber_flatten2(ber, &value, 0) == 0) {
    *rc = ldap_control_create(LDAP_CONTROL_SYNC, 1, &value, 1, &control);
  }
  // Freed on every path, including when control creation failed.
  ber_free(ber, 1);
  return *rc == LDAP_SUCCESS ? control : nullptr;
}

// What a Sync Info message says: the refresh is done, or (after it) entries
// were deleted or are all present anew, which counts as a change.
enum class SyncInfo { kOther, kRefreshDone, kIdSet };

// Anything that is not a Sync Info intermediate, or that cannot be decoded, is kOther and is
// ignored by the caller.
SyncInfo parseSyncInfo(LDAP* ld, LDAPMessage* message) {
  char* oid = nullptr;
  berval* data = nullptr;
  SyncInfo info = SyncInfo::kOther;
  // freeit 0 keeps oid and data alive, so both are released at the end whether or not parsing
  // succeeded.
  if (ldap_parse_intermediate(ld, message, &oid, &data, nullptr, 0) == LDAP_SUCCESS &&
      oid != nullptr && std::string_view(oid) == LDAP_SYNC_INFO && data != nullptr) {
    BerElement* ber = ber_init(data);
    ber_len_t length = 0;
    // Only the CHOICE tag is peeked. A newcookie or an unknown tag falls through as kOther.
    const ber_tag_t tag = ber != nullptr ? ber_peek_tag(ber, &length) : LBER_ERROR;
    if (tag == LDAP_TAG_SYNC_ID_SET) {
      info = SyncInfo::kIdSet;
    } else if (tag == LDAP_TAG_SYNC_REFRESH_DELETE || tag == LDAP_TAG_SYNC_REFRESH_PRESENT) {
      ber_int_t done = 1;  // refreshDone DEFAULT TRUE
      // Inside the sequence, the optional cookie is skipped so the optional refreshDone flag can
      // be read. A missing flag keeps the default of true.
      if (ber_scanf(ber, "{") != LBER_ERROR) {
        if (ber_peek_tag(ber, &length) == LDAP_TAG_SYNC_COOKIE) ber_scanf(ber, "x");
        if (ber_peek_tag(ber, &length) == LDAP_TAG_REFRESHDONE) ber_scanf(ber, "b", &done);
      }
      // A refreshDelete or refreshPresent with refreshDone false means the refresh continues, so
      // it stays kOther.
      if (done) info = SyncInfo::kRefreshDone;
    }
    ber_free(ber, 1);
  }
  ldap_memfree(oid);
  ber_bvfree(data);
  return info;
}

// Negative once the deadline has passed. The wait loop treats zero or less as a timeout.
double secondsLeft(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The entry's stamp now, by a plain base search (before a persistent
// search, which reports changes only).
std::optional<std::string> currentStamp(LdapConnection& connection, const std::string& dn,
                                        ErrorSlot* error) {
  // Only the stamp attributes are requested, with a size limit of one, since a base search returns
  // at most the one entry.
  const char* attributes[] = {"entryCSN", "modifyTimestamp", nullptr};
  LDAPMessage* result = nullptr;
  timeval timeout{kLdapOperationTimeoutSeconds, 0};
  const int rc = ldap_search_ext_s(connection.handle(), dn.c_str(), LDAP_SCOPE_BASE,
                                   "(objectClass=*)", const_cast<char**>(attributes), 0, nullptr,
                                   nullptr, &timeout, 1, &result);
  Message message(result, ldap_msgfree);
  // A search error, including a missing entry reported by the server, is returned through
  // connection.error.
  if (rc != LDAP_SUCCESS) return failWithNothing(error, connection.error(rc));
  LDAPMessage* entry = ldap_first_entry(connection.handle(), result);
  if (entry == nullptr) return failWithNothing(error, directoryError(LDAP_NO_SUCH_OBJECT));
  // May be an empty string when the entry carries neither stamp. waitWith then cannot compare and
  // goes on to persist.
  return entryStamp(connection.handle(), entry);
}

// One wait with `operation`. `refused` is set when the server does not
// offer it.
std::optional<RecordChange> waitWith(LdapConnection& connection, Operation operation,
                                     const std::string& dn, const std::string* knownStamp,
                                     Clock::time_point deadline, bool* refused, ErrorSlot* error) {
  *refused = false;
  LDAP* ld = connection.handle();
  // Turns true in sync mode once the refresh is done, after which any entry or idSet counts as a
  // change.
  bool persisting = operation == Operation::kPersistentSearch;
  // A persistent search reports only later changes, so a change that happened before it started is
  // caught here by comparing stamps.
  if (persisting && knownStamp != nullptr) {
    const std::optional<std::string> stamp = currentStamp(connection, dn, error);
    if (!stamp) return std::nullopt;
    if (!stamp->empty() && *stamp != *knownStamp) return RecordChange::kChanged;
  }
  int rc = LDAP_SUCCESS;
  LDAPControl* control = requestControl(ld, operation, &rc);
  // The control's creation code is reported as a directory error, not through the connection.
  if (control == nullptr) return failWithNothing(error, directoryError(rc));
  LDAPControl* controls[] = {control, nullptr};
  const char* attributes[] = {"entryCSN", "modifyTimestamp", nullptr};
  int msgid = 0;
  rc = ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                       const_cast<char**>(attributes), 0, controls, nullptr, nullptr, 0, &msgid);
  // The search has already been sent (or has failed), so the control can be freed here.
  ldap_control_free(control);
  // A send failure is an error, not a refusal, so the persistent search is not tried after it.
  if (rc != LDAP_SUCCESS) return failWithNothing(error, connection.error(rc));
  // The server stops the search when the wait ends either way.
  struct Abandon {
    LDAP* ld;
    int msgid;
    bool active = true;
    // Abandons the search on each exit where it is still active. A connection failure and the
    // server's own final result clear `active` first.
    ~Abandon() {
      if (active) ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    }
  } abandon{ld, msgid};

  // Guards against a sync refresh that ends without the entry, which means the entry does not
  // exist.
  bool sawEntry = false;
  for (;;) {
    const double left = secondsLeft(deadline);
    // Checked before every ldap_result call, so a stream of ignored messages cannot outlast the
    // deadline.
    if (left <= 0) return RecordChange::kTimedOut;
    const double whole = std::floor(left);
    // Splits the remaining seconds into a timeval, for example 2.75 s gives 2 s and 750000 µs.
    timeval timeout{static_cast<time_t>(whole), static_cast<suseconds_t>((left - whole) * 1e6)};
    LDAPMessage* raw = nullptr;
    rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &timeout, &raw);
    // Owns the message on every path, including a timeout, where raw stays null.
    Message message(raw, ldap_msgfree);
    // 0 is ldap_result's timeout. The loop re-checks the deadline and returns kTimedOut once it
    // has passed.
    if (rc == 0) continue;
    if (rc < 0) {
      int code = LDAP_SERVER_DOWN;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
      // After a connection failure the search is not abandoned, since the handle can no longer
      // send.
      abandon.active = false;
      // The handle's last result code is used, and LDAP_SERVER_DOWN stands in when that code is
      // missing or reads as success.
      return failWithNothing(error, connection.error(code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code));
    }
    switch (rc) {
      case LDAP_RES_SEARCH_ENTRY:
        if (persisting) return RecordChange::kChanged;
        // The refresh: the entry as it is now.
        sawEntry = true;
        // In sync mode without knownStamp, the refresh entry is only the baseline and is not a
        // change. With knownStamp, a different stamp (an empty one included) returns kChanged at
        // once.
        if (knownStamp != nullptr && entryStamp(ld, message.get()) != *knownStamp) {
          return RecordChange::kChanged;
        }
        break;
      case LDAP_RES_INTERMEDIATE:
        switch (parseSyncInfo(ld, message.get())) {
          case SyncInfo::kRefreshDone:
            // A persistent search is already persisting, so only a sync refresh can end without
            // having seen the entry.
            if (!persisting && !sawEntry) {
              return failWithNothing(error, directoryError(LDAP_NO_SUCH_OBJECT));
            }
            persisting = true;
            break;
          case SyncInfo::kIdSet:
            // During the refresh an idSet only lists present entries, so it is ignored.
            if (persisting) return RecordChange::kChanged;
            break;
          case SyncInfo::kOther:
            break;
        }
        break;
      case LDAP_RES_SEARCH_RESULT: {
        // The server has ended the search, so there is nothing left to abandon.
        abandon.active = false;
        int code = LDAP_OTHER;
        char* diagnostic = nullptr;
        if (ldap_parse_result(ld, message.get(), &code, nullptr, &diagnostic, nullptr, nullptr,
                              0) != LDAP_SUCCESS) {
          // An unparsable final result is reported as a decoding error.
          code = LDAP_DECODING_ERROR;
        }
        const std::string text = diagnostic ? diagnostic : "";
        ldap_memfree(diagnostic);
        // These codes mean the server does not offer the operation. The caller then tries the next
        // operation within the same deadline.
        if (code == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || code == LDAP_UNWILLING_TO_PERFORM ||
            code == LDAP_PROTOCOL_ERROR) {
          *refused = true;
          return std::nullopt;
        }
        // The server asks for a new refresh: its content changed.
        if (code == LDAP_SYNC_REFRESH_REQUIRED) return RecordChange::kChanged;
        // The wait never finishes successfully on its own, so a successful final result before any
        // change is an error.
        if (code == LDAP_SUCCESS) {
          return failWithNothing(error, directoryError(LDAP_OTHER, "the server ended the wait"));
        }
        return failWithNothing(error, directoryError(code, text));
      }
      default:
        // Other message types, such as search references, are skipped.
        break;
    }
  }
}

}  // namespace

std::optional<RecordChange> waitForLdapEntryChange(LdapConnection& connection,
                                                   const std::string& dn,
                                                   const std::string* knownStamp,
                                                   double timeoutSeconds, bool* unsupported,
                                                   ErrorSlot* error) {
  *unsupported = false;
  // A negative timeout is clamped to zero, so the deadline is now and waitWith returns kTimedOut
  // (after the persistent search's stamp check, if reached).
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  // A refused sync is followed by a persistent search within the time left. Any other outcome,
  // including errors, ends the wait.
  for (Operation operation : {Operation::kSync, Operation::kPersistentSearch}) {
    bool refused = false;
    std::optional<RecordChange> result =
        waitWith(connection, operation, dn, knownStamp, deadline, &refused, error);
    if (!refused) return result;
  }
  *unsupported = true;
  // Both operations were refused. No error is set, so the caller can fall back to polling.
  return std::nullopt;
}

}  // namespace kolt
