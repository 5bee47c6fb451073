// Opening and authenticating a directory node by name.
#include "sync/directory_login.h"

#include "kolt/directory_records.h"
#include "kolt/env.h"

namespace kolt {
namespace {

// A failed step that left no error object still fails.
void failWith(ErrorSlot* error, ErrorSlot slot, const char* what) {
  // When the failing step filled no error, EINVAL with `what` as its text is stored instead, so
  // every failure path sets `error`.
  setError(error, slot ? std::move(*slot) : Error::posix(kPosixEINVAL, what));
}

}  // namespace

std::unique_ptr<DirectoryNode> openAuthenticatedNode(const std::string& nodeName,
                                                     const std::string* userName,
                                                     const std::string* password, CredentialUse use,
                                                     ErrorSlot* error, bool* refused) {
  // Cleared first so that a failure to open reports false rather than a stale value.
  if (refused != nullptr) *refused = false;
  ErrorSlot slot;
  std::unique_ptr<DirectoryNode> node =
      currentEnv().openDirectoryNode("/LDAPv3/" + nodeName, &slot);
  if (!node) {
    failWith(error, std::move(slot), "Unable to open the directory node");
    return nullptr;
  }
  const std::string user = userName ? *userName : std::string();
  bool bind = use == CredentialUse::kAlways || !user.empty();
  if (use == CredentialUse::kWhenUserGivenNotLocal && nodeName.compare(0, 6, "ldapi:") == 0)
    bind = false;
  if (bind) {
    // Emptied so that a credential failure that leaves no error of its own cannot pass on anything
    // left over from the open.
    slot.reset();
    if (!node->setCredentials(kRecordTypeUsers, user, password ? *password : "", &slot)) {
      if (refused != nullptr) *refused = true;
      failWith(error, std::move(slot), "Unable to authenticate to the directory");
      return nullptr;
    }
  }
  return node;
}

}  // namespace kolt
