// The requestSanConfig family: the essentials of a SAN's configuration,
// read from a server's own directory through a proxy session.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kolt/directory.h"
#include "kolt/directory_records.h"
#include "kolt/env.h"
#include "kolt/log.h"
#include "kolt/server_requests.h"
#include "platform/host_name.h"

namespace kolt {
namespace {

// The server's own directory, inside a proxy session to it.
constexpr const char* kServerLocalNode = "/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi";

// A missing or non-string value becomes "", so each of the fixed essentials keys is still present.
std::string stringOrEmpty(const Value& globals, std::string_view key) {
  const std::string* text = globals.findString(key);
  return text != nullptr ? *text : std::string();
}

Value essentialsOf(const Value& globals) {
  Value essentials = Value::dictionary();
  if (const Value* urls = globals.find("sanConfigURLs")) {
    // A single URL string is wrapped in a one-element array; any other value is copied as found.
    if (urls->isString()) {
      essentials.set("sanConfigURLs", Value(Array{*urls}));
    } else {
      essentials.set("sanConfigURLs", *urls);
    }
  }
  for (const char* key : {"sanJoinURL", "sanName", "sanState", "sanUUID", "sharedSecret"}) {
    essentials.set(key, stringOrEmpty(globals, key));
  }
  // The authentication method is fixed, whatever globals holds.
  essentials.set("sanAuthMethod", "auth_secret");
  return essentials;
}

// One server, named by a string.
int requestFromServer(const std::string& server, const std::string& sanName,
                      const std::string& user, const std::string& password,
                      std::optional<Value>* config, ErrorSlot* error) {
  // Takes the scheme, path and port off the server URL, so the proxy session gets a bare host.
  const std::string host = vornHostFromURL(server);
  // A host that is none would reach the resolver or another server.
  if (classifyHost(host) == HostKind::kInvalid) {
    setError(error, Error::posix(kPosixEINVAL, "not a host name or address"));
    return kPosixEINVAL;
  }
  std::unique_ptr<DirectorySession> session =
      currentEnv().openProxySession(host, user, password, error);
  if (!session) return kPosixEHOSTUNREACH;
  std::unique_ptr<DirectoryNode> node = session->openNode(kServerLocalNode, error);
  if (!node) return kPosixEINVAL;
  const std::optional<Value> record = getVornConfig(*node, &sanName, error);
  if (!record) return kPosixENOTSUP;
  const Value* globals = record->find("globals");
  // A record without a globals dictionary is invalid; config is written only on success, so every
  // failure leaves it unchanged.
  if (globals == nullptr || !globals->isDictionary()) return kPosixEINVAL;
  *config = essentialsOf(*globals);
  return 0;
}

}  // namespace

int requestSanConfig(const Value& servers, const std::string& sanName, const std::string& user,
                     const std::string& password, std::optional<Value>* config,
                     ErrorSlot* error) {
  // Dispatches on the type of servers: an array is handed to requestSanConfig1, a string takes the
  // single-server path, and anything else clears error and returns EINVAL.
  if (servers.isArray()) return requestSanConfig1(servers, sanName, user, password, config, error);
  if (config == nullptr) return kPosixEINVAL;
  if (!servers.isString()) {
    if (error != nullptr) error->reset();
    return kPosixEINVAL;
  }
  return requestFromServer(*servers.asString(), sanName, user, password, config, error);
}

// Tries the listed servers in order until one succeeds and otherwise returns the last server's
// code; an empty list returns EINVAL without touching error.
int requestSanConfig1(const Value& servers, const std::string& sanName, const std::string& user,
                      const std::string& password, std::optional<Value>* config,
                      ErrorSlot* error) {
  if (config == nullptr) return kPosixEINVAL;
  // A string is handed back to requestSanConfig, which then takes the single-server path, so the
  // mutual calls stop after one step.
  if (servers.isString()) return requestSanConfig(servers, sanName, user, password, config, error);
  const Array* list = servers.asArray();
  if (list == nullptr) {
    if (error != nullptr) error->reset();
    return kPosixEINVAL;
  }
  int code = kPosixEINVAL;
  for (const Value& server : *list) {
    // One non-string entry aborts the whole list, even after earlier servers were tried.
    if (!server.isString()) {
      log("requestSanConfig1: Passed array of servers with non-string content");
      if (error != nullptr) error->reset();
      return kPosixEINVAL;
    }
    code = requestFromServer(*server.asString(), sanName, user, password, config, error);
    if (code == 0) {
      // The reason an earlier server failed is no longer the outcome.
      if (error != nullptr) error->reset();
      return 0;
    }
  }
  return code;
}

// Forwards unchanged to requestSanConfig.
int requestSanConfigCF(const Value& servers, const std::string& sanName, const std::string& user,
                       const std::string& password, std::optional<Value>* config,
                       ErrorSlot* error) {
  return requestSanConfig(servers, sanName, user, password, config, error);
}

}  // namespace kolt

// C entry point for one server: on success *config is a strdup copy of the essentials as an XML
// property list; both out strings belong to the caller and stay null unless set.
extern "C" int requestSanConfigC(const char* server, const char* sanName, const char* user,
                                 const char* password, char** config, char** errorText) {
  using namespace kolt;
  // Out parameters are cleared first, so every early return leaves them null.
  if (errorText != nullptr) *errorText = nullptr;
  if (config == nullptr) return kPosixEINVAL;
  *config = nullptr;
  if (server == nullptr || sanName == nullptr || user == nullptr || password == nullptr) {
    return kPosixEINVAL;
  }
  std::optional<Value> essentials;
  ErrorSlot error;
  // Value(server) is a string, so this takes the single-server path.
  int code = requestSanConfigCF(Value(server), sanName, user, password, &essentials, &error);
  if (code == 0) {
    std::optional<std::string> xml = writeXmlPropertyList(*essentials, &error);
    // A failed XML write turns success into EINVAL, with the writer's reason in error.
    if (!xml) {
      code = kPosixEINVAL;
    } else if ((*config = ::strdup(xml->c_str())) == nullptr) {
      // When the copy cannot be allocated, the function returns at once without any error text.
      return platformErrno(ENOMEM);
    }
  }
  // Error text is copied only when the failure left a reason in error.
  if (code != 0 && error && errorText != nullptr) {
    *errorText = ::strdup(error->textForCaller().c_str());
  }
  return code;
}
