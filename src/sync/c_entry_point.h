// The shape that the C forms of the controller's administrative operations
// share: optional C strings in, the operation's status out, and on failure
// the error's text in `message` as strdup'd text the caller frees.
#ifndef KOLT_SYNC_C_ENTRY_POINT_H
#define KOLT_SYNC_C_ENTRY_POINT_H

#include <cstring>
#include <optional>
#include <string>

#include "kolt/error.h"

namespace kolt {

// Calls `operation(node, user, password, &error)` with each null C string
// passed as a null std::string pointer. `message` (may be null) receives null
// on success or when the operation left no error.
template <typename Operation>
int callWithCStrings(const char* nodeName, const char* userName, const char* password,
                     char** message, Operation operation) {
  std::optional<std::string> node, user, pass;
  if (nodeName) node = nodeName;
  if (userName) user = userName;
  if (password) pass = password;
  ErrorSlot error;
  const int status =
      operation(node ? &*node : nullptr, user ? &*user : nullptr, pass ? &*pass : nullptr, &error);
  if (message != nullptr) {
    *message = status != 0 && error ? ::strdup(error->textForCaller().c_str()) : nullptr;
  }
  return status;
}

}  // namespace kolt

#endif  // KOLT_SYNC_C_ENTRY_POINT_H
