/*
 * Builds the HTTPS POST for a server-management request. castmgrUrl assembles the URL through
 * libcurl's URL API, percentEscape turns the XML request text into the form value, and
 * castmgrHttpsRequest joins both with fixed headers, the time-out and the reply limit. Whenever
 * any piece cannot be built, the result is nothing, so a partial request never leaves here.
 */
#include "comm/castmgr_exchange.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "kolt/server_requests.h"
#include "platform/host_name.h"

namespace kolt {
namespace {

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminating
// NUL, which gives the buffer size. For example, "ab:c" (4 bytes) gets a 9-byte buffer and 8
// characters. The NUL is not copied into the result.
std::string base64(std::string_view bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? n : 0);
}

}  // namespace

std::optional<std::string> castmgrUrl(const std::string& host) {
  const HostKind kind = classifyHost(host);
  if (kind == HostKind::kInvalid) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  // An IPv6 literal is put in brackets so that its colons are not read as the start of a port.
  const std::string urlHost = kind == HostKind::kIPv6 ? "[" + host + "]" : host;
  const std::string port = std::to_string(kCastmgrPort);
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, urlHost.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, kCastmgrPath, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string result = text;
  curl_free(text);
  return result;
}

std::optional<std::string> percentEscape(std::string_view text) {
  // curl_easy_escape takes the length as an int, so longer text is refused rather than cut short
  // by the cast.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return std::nullopt;
  std::string result = escaped;
  curl_free(escaped);
  return result;
}

std::optional<HttpsRequest> castmgrHttpsRequest(const std::string& host, const std::string& user,
                                                const std::string& password,
                                                std::string_view requestText) {
  // Basic credentials travel as "user:password", and the server splits them at the first colon, so
  // a user name holding one would be split wrongly; such a user is refused.
  if (user.find(':') != std::string::npos) return std::nullopt;
  std::optional<std::string> url = castmgrUrl(host);
  std::optional<std::string> escaped = percentEscape(requestText);
  if (!url || !escaped) return std::nullopt;
  HttpsRequest request;
  request.url = std::move(*url);
  request.method = "POST";
  request.timeoutSeconds = kCastmgrTimeoutSeconds;
  request.maxResponseBytes = kCastmgrMaxReplyBytes;
  request.body = "input=" + *escaped;
  request.headers = {
      {"User-Agent", "VNAdminSession"},
      {"Content-Length", std::to_string(request.body.size())},
      {"Content-Type", "text/plist"},
      {"Authorization", "Basic " + base64(user + ":" + password)},
  };
  return request;
}

}  // namespace kolt
