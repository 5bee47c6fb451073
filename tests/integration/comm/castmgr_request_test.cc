// send_castmgr_request against a real TLS HTTP server: what goes on the
// wire, how replies are judged, and what is refused before anything is sent.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "comm/compat_encoding.h"
#include "fixtures/https_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "kolt/archivable.h"
#include "kolt/server_requests.h"
#include "platform/directory/trust_store.h"

namespace kolt::testing {
namespace {

std::string plist(const Value& value) { return *writeXmlPropertyList(value); }

// A reply as the service encodes it: archivable objects as archives.
std::string encoded(const Value& value) {
  return *writeXmlPropertyList(Value(propertyListDictionary(*value.asDictionary())));
}

const Value kSet(SetObject::create({Value("vol1"), Value("vol2")}));

Value dictionary(const std::string& key, Value value) {
  Value d = Value::dictionary();
  d.set(key, std::move(value));
  return d;
}

class CastmgrRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = HttpsServer::start(&startError_); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << startError_;
    server_->clearRequests();
    routing_.routeHttpsTo(server_->port());
    trust(true);
  }
  void trust(bool trusted) {
    const std::string path = std::string(kTrustStoreDirectory) + "/test-ca.pem";
    trusted ? sandbox_.writeFile(path, server_->caCertificate()) : sandbox_.removeFile(path);
  }
  int send(const std::string& host, std::optional<Value>* reply, ErrorSlot* error = nullptr,
           const std::string& user = "admin") {
    return send_castmgr_request(host, user, "pa55word", request_, reply, error);
  }

  static inline std::unique_ptr<HttpsServer> server_;
  static inline std::string startError_;
  Sandbox sandbox_;
  RoutingEnv routing_{&sandbox_.env()};
  ScopedEnv scoped_{&routing_};
  Value request_ = dictionary("command", "get&set+a/b(c)");
};

TEST_F(CastmgrRequestTest, PostsTheEscapedRequestWithItsHeadersToEachHostForm) {
  request_.set("volumes", kSet);
  server_->setReply(200, plist(Value::dictionary()));
  for (const auto& [host, hostHeader] : std::vector<std::pair<std::string, std::string>>{
           {"vorn-server.test", "vorn-server.test:311"}, {"127.0.0.1", "127.0.0.1:311"},
           {"::1", "[::1]:311"}}) {
    server_->clearRequests();
    std::optional<Value> reply;
    ASSERT_EQ(send(host, &reply), 0) << host;
    const std::vector<Value> seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    const Value& headers = *seen[0].find("headers");
    const std::string& body = seen[0].find("body")->asData()->bytes;
    EXPECT_EQ(*seen[0].findString("method"), "POST");
    EXPECT_EQ(*seen[0].findString("path"), "/commands/castmgr_san");
    EXPECT_EQ(*headers.findString("host"), hostHeader);
    EXPECT_EQ(*headers.findString("user-agent"), "VNAdminSession");
    EXPECT_EQ(*headers.findString("content-type"), "text/plist");
    EXPECT_EQ(*headers.findString("content-length"), std::to_string(body.size()));
    EXPECT_EQ(*headers.findString("authorization"), "Basic YWRtaW46cGE1NXdvcmQ=");  // admin:pa55word
    ASSERT_EQ(body.rfind("input=", 0), 0u);
    EXPECT_EQ(body.find_first_of("&+/()<>= \n", 6), std::string::npos) << body;
    int length = 0;
    char* text = curl_easy_unescape(nullptr, body.data() + 6, static_cast<int>(body.size() - 6), &length);
    const std::optional<Value> sent = parsePropertyList(std::string(text, length));
    EXPECT_EQ(Value(*dictionaryWithPropertyListDictionary(*sent->asDictionary())), request_);
    curl_free(text);
  }
}

TEST_F(CastmgrRequestTest, JudgesEachKindOfReply) {
  const Value good = dictionary("result", kSet);  // archived objects restored
  const std::vector<std::tuple<int, std::string, int>> rows = {
      {401, "", 80},
      {200, "", 22},
      {401, encoded(good), 0},  // a 401 with a body is judged by its body
      {200, "<HTML><HEAD><TITLE>401 Authorization Required</TITLE></HEAD></HTML>", 80},
      {200, "<HTML><BODY>Service unavailable</BODY></HTML>", 22},
      {200, "garbage that is no property list", 22},
      {200, plist(dictionary("error", "CSERROR_NOT_AUTHORIZED")), 80},
      {200, plist(dictionary("error", "busy")), 22},
      {200, plist(Value(Array{Value("x")})), 13},
      {200, plist(dictionary(kArchivedKeysMarker, "no archive")), 13},
  };
  for (const auto& [status, body, code] : rows) {
    server_->setReply(status, body);
    std::optional<Value> reply = Value("before");
    ErrorSlot error = Error::posix(2);
    EXPECT_EQ(send("vorn-server.test", &reply, &error), code) << body;
    const bool untouched = code == 13;
    EXPECT_EQ(reply, untouched ? Value("before") : code == 0 ? std::optional(good) : std::nullopt) << body;
    EXPECT_EQ(error, untouched ? Error::posix(2) : code == 0 ? ErrorSlot() : Error::posix(code)) << body;
  }
}

TEST_F(CastmgrRequestTest, VerifiesTheServerAndRefusesWhatCannotBeSentSafelyBeforeSending) {
  server_->setReply(200, plist(Value::dictionary()));
  std::optional<Value> reply;
  trust(false);
  EXPECT_EQ(send("vorn-server.test", &reply), 22);
  trust(true);
  EXPECT_EQ(send("other-server.test", &reply), 22);  // not a name of the certificate
  // Nor is what cannot be sent safely.
  EXPECT_EQ(send("evil/x?", &reply), 22);  // every refused host form: the URL tests
  EXPECT_EQ(send("vorn-server.test", &reply, nullptr, "ad:min"), 22);
  EXPECT_EQ(send("vorn-server.test", nullptr), 22);
  request_.set("text", "\x01 cannot stand in XML");  // nothing to send
  EXPECT_EQ(send("vorn-server.test", &reply), 22);
  EXPECT_TRUE(server_->requests().empty());
  request_.erase("text");
  EXPECT_EQ(send("vorn-server.test", &reply), 0);
}

TEST_F(CastmgrRequestTest, HugeStalledAndCutRepliesAreFailures) {
  routing_.setHttpsTimeout(1);
  for (const char* mode : {"huge", "stall", "reset", "reset-early"}) {
    server_->setReply(200, plist(Value::dictionary()), mode);
    // A reset while a large request is still being written: no SIGPIPE.
    if (mode == std::string("reset-early")) request_.set("padding", std::string(1 << 20, 'x'));
    std::optional<Value> reply;
    EXPECT_EQ(send("vorn-server.test", &reply), 22) << mode;
  }
  // The transfer itself stops at the limit, not only the reader.
  server_->setReply(2, "", "huge");
  HttpsRequest get{"https://vorn-server.test:311/", "GET", {}, "", 5, 1 << 20, {}};
  HttpsResponse response;
  EXPECT_EQ(currentEnv().httpsRequest(get, &response), EFBIG);
  EXPECT_TRUE(response.body.empty());
}

TEST_F(CastmgrRequestTest, LogsNeitherTheSecretNorThePassword) {
  Value reply = dictionary("status", Value(Array{dictionary("san", dictionary("sharedSecret", "s3cr3t"))}));
  reply.set("echo", "pa55word");
  server_->setReply(200, plist(reply));
  LogCapture logs;
  std::optional<Value> received;
  ASSERT_EQ(send("vorn-server.test", &received), 0);
  EXPECT_EQ(received, reply);
  ASSERT_TRUE(logs.contains("send_s_r: good returning"));
  EXPECT_FALSE(logs.contains("s3cr3t"));
  EXPECT_FALSE(logs.contains("pa55word"));
}

}  // namespace
}  // namespace kolt::testing
