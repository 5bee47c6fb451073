// send_castmgr_request: one POST to a server's management service and the
// judgement of its reply.
#include <string>
#include <string_view>

#include "comm/castmgr_encoding.h"
#include "comm/castmgr_exchange.h"
#include "kolt/env.h"
#include "kolt/log.h"
#include "kolt/server_requests.h"

namespace kolt {
namespace {

constexpr const char* kRedacted = "********";

// A copy fit for the log: every "sharedSecret" value, at any depth, and
// every string equal to the password read "********".
Value redactForLog(const Value& value, const std::string& password) {
  if (const std::string* text = value.asString()) {
    return !password.empty() && *text == password ? Value(kRedacted) : value;
  }
  if (const Array* array = value.asArray()) {
    Array copy;
    for (const Value& element : *array) copy.push_back(redactForLog(element, password));
    return Value(std::move(copy));
  }
  if (const Dictionary* dictionary = value.asDictionary()) {
    Value copy = Value(Dictionary{});
    for (const auto& [key, element] : *dictionary) {
      copy.set(key, key == "sharedSecret" ? Value(kRedacted) : redactForLog(element, password));
    }
    return copy;
  }
  return value;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The code a reply that is no success gives; 0 for a success, with the
// decoded dictionary in `decoded`, and 13 for a reply that parsed but could
// not be decoded.
int judgeReply(const HttpsResponse& response, std::optional<Value>* decoded) {
  const std::string& body = response.body;
  if (body.empty()) return response.status == 401 ? kPosixEAUTH : kPosixEINVAL;
  if (contains(body, "<TITLE>401 Authorization Required</TITLE>")) return kPosixEAUTH;
  if (contains(body, "<HTML>")) return kPosixEINVAL;
  ParseLimits limits;
  limits.maxBytes = kCastmgrMaxReplyBytes;
  std::optional<Value> parsed = parsePropertyList(body, nullptr, limits);
  if (!parsed) return kPosixEINVAL;
  *decoded = castmgrReplyObjects(*parsed);
  if (!*decoded) return kPosixEACCES;
  if (!(*decoded)->isDictionary()) return kPosixEINVAL;
  if (const Value* error = (*decoded)->find("error")) {
    const std::string* text = error->asString();
    return text != nullptr && contains(*text, "NOT_AUTHORIZED") ? kPosixEAUTH : kPosixEINVAL;
  }
  return 0;
}

int fail(int code, std::optional<Value>* reply, ErrorSlot* error) {
  const Error e = Error::posix(code);
  setError(error, e);
  if (reply != nullptr) reply->reset();
  log("send_s_r: error returning %@", e);
  return code;
}

}  // namespace

int send_castmgr_request(const std::string& host, const std::string& user,
                         const std::string& password, const Value& request,
                         std::optional<Value>* reply, ErrorSlot* error) {
  if (reply == nullptr) return fail(kPosixEINVAL, reply, error);
  // Nothing to send, or nowhere safe to send it: no connection at all.
  const std::optional<std::string> text = castmgrRequestText(request);
  if (!text) return fail(kPosixEINVAL, reply, error);
  const std::optional<HttpsRequest> exchange = castmgrHttpsRequest(host, user, password, *text);
  if (!exchange) return fail(kPosixEINVAL, reply, error);

  HttpsResponse response;
  // A transfer that did not end well (refused certificate, time-out, cut or
  // reset, over the limit) is never judged as a reply.
  if (currentEnv().httpsRequest(*exchange, &response) != 0) {
    return fail(kPosixEINVAL, reply, error);
  }
  std::optional<Value> decoded;
  const int code = judgeReply(response, &decoded);
  if (code == kPosixEACCES) return code;
  if (code != 0) return fail(code, reply, error);
  log("send_s_r: good returning %@", redactForLog(*decoded, password));
  if (error != nullptr) error->reset();
  *reply = std::move(decoded);
  return 0;
}

}  // namespace kolt
