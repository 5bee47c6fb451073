// Moving a controller to a new metadata address (and host name).
#include <cctype>
#include <cerrno>

#include "config/generation.h"
#include "config/uuid_text.h"
#include "kolt/controller_helpers.h"
#include "kolt/env.h"
#include "kolt/lifecycle.h"
#include "kolt/local_config.h"
#include "volumes/inet_address.h"
#include "volumes/nameservers.h"

namespace kolt {
namespace {

// Exactly four decimal parts in their shortest form: the text that the
// name-server file and the controller map carry.
bool isDottedQuad(const std::string& text) {
  const std::optional<std::uint32_t> address = parseInetAddress(text);
  return address && formatInetAddress(*address) == text;
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, at most 253
// bytes in all: nothing a configuration reader could take for markup.
bool isHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t length = i - labelStart;
      if (length == 0 || length > 63 || text[labelStart] == '-' || text[i - 1] == '-') return false;
      labelStart = i + 1;
    } else if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '-') {
      return false;
    }
  }
  return true;
}

int failed(ErrorSlot* error, Error e) {
  setError(error, std::move(e));
  return 1;
}

}  // namespace

int changeVornIPAddr(const std::string* oldAddress, const std::string* newAddress,
                     const std::string* oldHostName, const std::string* newHostName,
                     ErrorSlot* error) {
  const std::string ourUUID = getOurUUID();
  if (error != nullptr) error->reset();
  // Everything is checked before anything is read or written.
  if (oldAddress == nullptr || newAddress == nullptr || !isDottedQuad(*newAddress) ||
      (oldHostName != nullptr && (newHostName == nullptr || !isHostName(*newHostName)))) {
    return failed(error, Error::posix(kPosixEINVAL, "Invalid address parameters"));
  }
  std::optional<Value> local = loadConfigPlist();
  const std::string* vornAddr = local ? local->findString("vornAddr") : nullptr;
  if (vornAddr == nullptr || *vornAddr != *oldAddress) return 0;
  local->set("vornAddr", *newAddress);

  ErrorSlot slot;
  std::optional<Value> configuration = loadLocalVornConfig(*local, &slot);
  if (!configuration) {
    return failed(error, slot ? std::move(*slot) : Error::vorn(kVornNoConfiguration));
  }
  Value* globals = configuration->find("globals");
  Value* controllers = globals ? globals->find("controllers") : nullptr;
  Value* entry = controllers ? controllers->find(ourUUID) : nullptr;
  if (entry == nullptr || !entry->isDictionary()) {
    return failed(error, Error::posix(kPosixEINVAL, "This controller is not in the configuration"));
  }
  entry->set("IPAddress", *newAddress);
  if (oldHostName != nullptr) {
    entry->set("hostName", *newHostName);
    globals->set("certSetRevision", newUUIDString(currentEnv()));
  }
  // This controller's name-server entry follows; the file is written only
  // once the directory and config.plist hold the new address.
  std::optional<Array> nameservers;
  if (Array* list = globals->findArray("fsnameservers")) {
    for (Value& server : *list) {
      const std::string* uuid = server.isDictionary() ? server.findString("uuid") : nullptr;
      if (uuid != nullptr && *uuid == ourUUID) {
        server.set("addr", *newAddress);
        nameservers = *list;
        break;
      }
    }
  }

  if (saveLocalVornConfig(*configuration, *local, /*newRevision=*/true, &slot) || slot) {
    return failed(error, slot ? std::move(*slot) : Error::vorn(kVornNoConfiguration));
  }
  recordAppliedRevision(&*local, *configuration);
  if (!saveConfigPlist(*local)) {
    return failed(error, Error::fromErrno(EIO, "Unable to save config.plist"));
  }
  if (nameservers && !write_fsnameservers(*nameservers)) {
    return failed(error, Error::fromErrno(EIO, "Unable to write fsnameservers"));
  }
  return 0;
}

}  // namespace kolt
