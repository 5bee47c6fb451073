/*
 * Runs one HTTPS exchange through libcurl. The caller's headers and connect-to entries become curl
 * lists, and kolt's PEM certificates are read through the Env before the transfer. addTrustStore
 * adds them to the TLS context, and collect appends the body to the response up to the caller's
 * byte limit. Afterwards the libcurl code, the overflow flag and libcurl's error text decide the
 * errno value and the failure text.
 */
#include "platform/https_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/directory/ldap_connection.h"
#include "platform/directory/trust_store.h"

namespace kolt {
namespace {

// Handed to collect through CURLOPT_WRITEDATA. overLimit lets a stop caused by the limit be told
// apart from other write errors.
struct Transfer {
  HttpsResponse* response;
  std::size_t limit;
  bool overLimit = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t n = size * count;
  // Checked before appending, so the body never passes the limit. With a limit of 10 and 8 bytes
  // held, a 3-byte chunk is refused and none of it is kept.
  if (transfer->response->body.size() + n > transfer->limit) {
    transfer->overLimit = true;
    return 0;  // makes libcurl stop with a write error
  }
  transfer->response->body.append(data, n);
  return n;
}

// kolt's trusted certificates as PEM texts; a store that is missing or
// unreadable adds nothing (the system bundle still applies).
std::vector<std::string> readTrustStore(Env& env) {
  std::vector<std::string> pems;
  std::vector<DirectoryEntry> entries;
  const std::string dir(kTrustStoreDirectory);
  if (env.listDirectory(dir, &entries) != 0) return pems;
  for (const DirectoryEntry& entry : entries) {
    // Only entries named "<something>.pem" are read. "x.pem" passes, while ".pem" (4 characters)
    // is skipped.
    if (entry.isDirectory || entry.name.size() < 5 ||
        entry.name.compare(entry.name.size() - 4, 4, ".pem") != 0) {
      continue;
    }
    std::string text;
    if (env.readFile(dir + "/" + entry.name, &text) == 0) pems.push_back(std::move(text));
  }
  return pems;
}

// Adds kolt's certificates to the connection's verification store.
CURLcode addTrustStore(CURL*, void* sslContext, void* context) {
  const auto* pems = static_cast<const std::vector<std::string>*>(context);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const std::string& pem : *pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return CURLE_OUT_OF_MEMORY;
    // A PEM text may hold several certificates, and each is read in turn until none is left. The
    // store keeps its own reference, so the local one is freed.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate of a system CA is harmless
      X509_free(cert);
    }
  }
  return CURLE_OK;
}

// The one mapper from libcurl's codes to errno values.
int errnoForCurl(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return EACCES;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    case CURLE_COULDNT_CONNECT:
      return ECONNREFUSED;
    case CURLE_COULDNT_RESOLVE_HOST:
      return EHOSTUNREACH;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return EINVAL;
    case CURLE_OUT_OF_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool append(List* list, const std::string& line) {
  // On failure the old list is left as it was and still owned by `list`.
  curl_slist* next = curl_slist_append(list->get(), line.c_str());
  if (next == nullptr) return false;
  // The list is released before the reset because `next` is usually the same head, and reset would
  // otherwise free the list it is handed.
  list->release();
  list->reset(next);
  return true;
}

}  // namespace

int performHttpsRequest(Env& env, const HttpsRequest& request, HttpsResponse* response) {
  *response = HttpsResponse{};
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!(request.timeoutSeconds > 0) || !std::isfinite(request.timeoutSeconds)) {
    response->failure = "no time-out";
    return EINVAL;
  }
  Handle curl(curl_easy_init(), curl_easy_cleanup);
  List headers(nullptr, curl_slist_free_all);
  List connectTo(nullptr, curl_slist_free_all);
  if (!curl) {
    response->failure = "libcurl could not start";
    return ENOMEM;
  }
  // curl's own defaults that the caller did not ask for are left out.
  bool listed = append(&headers, "Accept:") && append(&headers, "Expect:");
  // Once an append fails, `listed` stays false and the remaining appends are skipped.
  for (const auto& [name, value] : request.headers) {
    listed = listed && append(&headers, name + ": " + value);
  }
  for (const std::string& entry : request.connectTo) listed = listed && append(&connectTo, entry);
  if (!listed) {
    response->failure = "out of memory";
    return ENOMEM;
  }
  // Must live until curl_easy_perform returns, since the TLS callback reads it through
  // CURLOPT_SSL_CTX_DATA.
  const std::vector<std::string> trusted = readTrustStore(env);
  Transfer transfer{response, request.maxResponseBytes};
  char errorText[CURL_ERROR_SIZE] = {0};
  // 30 seconds gives 30000 ms. Huge values are capped at 2.0e9 ms so the cast fits a 32-bit long.
  const long timeoutMs = static_cast<long>(std::min(request.timeoutSeconds * 1000.0, 2.0e9));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The bundle is only named when it is readable; otherwise libcurl keeps its built-in default.
  if (::access(std::string(kSystemTrustBundle).c_str(), R_OK) == 0) {
    curl_easy_setopt(h, CURLOPT_CAINFO, std::string(kSystemTrustBundle).c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addTrustStore);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trusted);
  // Together with FORBID_REUSE, each call opens its own connection and leaves none behind.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    response->failure = "unsupported method";
    return EINVAL;
  }
  CURLcode code;
  {
    SigpipeBlock noSigpipe;
    code = curl_easy_perform(h);
  }
  long status = 0;
  // Read even after a failure, so a transfer cut after the headers still reports its status; it is
  // 0 when no response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response->status = status;
  if (code == CURLE_OK) return 0;
  // A cut transfer is no response: nothing of it may be judged.
  response->body.clear();
  // Tested first because the stop from collect surfaces as a write error, which errnoForCurl would
  // report as EIO.
  if (transfer.overLimit) {
    response->failure = "response larger than " + std::to_string(request.maxResponseBytes) + " bytes";
    return EFBIG;
  }
  // libcurl's detailed message is preferred, and the generic text for the code is used when none
  // was written.
  response->failure = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  return errnoForCurl(code);
}

}  // namespace kolt
