// send_castmgr_request against a real TLS HTTP server: what goes on the
// wire, how replies are judged, and what is refused before anything is sent.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fixtures/https_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "kolt/server_requests.h"
#include "platform/directory/trust_store.h"

namespace kolt::testing {
namespace {

using Mode = HttpsServer::Mode;

std::string plist(const Value& value) { return *writeXmlPropertyList(value); }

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
    sandbox_.removeFile(std::string(kTrustStoreDirectory) + "/test-ca.pem");
    if (trusted) sandbox_.writeFile(std::string(kTrustStoreDirectory) + "/test-ca.pem", server_->caCertificate());
  }
  int send(const std::string& host, std::optional<Value>* reply, ErrorSlot* error,
           const std::string& user = "admin") {
    return send_castmgr_request(host, user, "pa55word", request_, reply, error);
  }

  static inline std::unique_ptr<HttpsServer> server_;
  static inline std::string startError_;
  Sandbox sandbox_;
  RoutingEnv routing_{&sandbox_.env()};
  ScopedEnv scoped_{&routing_};
  Value request_ = Value::dictionary();
};

TEST_F(CastmgrRequestTest, PostsTheEscapedRequestWithItsHeadersToEachHostForm) {
  request_.set("command", "get&set+a/b(c)");
  request_.set("count", Value::integer(3));
  server_->setReply(200, plist(Value::dictionary()));
  for (const auto& [host, hostHeader] :
       std::vector<std::pair<std::string, std::string>>{{"vorn-server.test", "vorn-server.test:311"},
                                                        {"127.0.0.1", "127.0.0.1:311"},
                                                        {"::1", "[::1]:311"}}) {
    server_->clearRequests();
    std::optional<Value> reply;
    ASSERT_EQ(send(host, &reply, nullptr), 0) << host;
    const std::vector<RecordedRequest> seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/commands/castmgr_san");
    EXPECT_EQ(r.header("Host"), hostHeader);
    EXPECT_EQ(r.header("User-Agent"), "VNAdminSession");
    EXPECT_EQ(r.header("Content-Type"), "text/plist");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Authorization"), "Basic YWRtaW46cGE1NXdvcmQ=");  // admin:pa55word
    ASSERT_EQ(r.body.rfind("input=", 0), 0u);
    const std::string value = r.body.substr(6);
    EXPECT_EQ(value.find_first_of("&+/()<>= \n"), std::string::npos) << value;
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length);
    EXPECT_EQ(parsePropertyList(std::string(decoded, length)), request_);
    curl_free(decoded);
  }
}

TEST_F(CastmgrRequestTest, JudgesEachKindOfReply) {
  Value good = Value::dictionary();
  good.set("result", "done");
  Value refused = Value::dictionary();
  refused.set("error", "CSERROR_NOT_AUTHORIZED");
  Value failed = Value::dictionary();
  failed.set("error", "busy");
  struct Row {
    int status;
    std::string body;
    int code;
  };
  const std::vector<Row> rows = {
      {401, "", 80},
      {200, "", 22},
      {500, "", 22},
      {401, plist(good), 0},  // a 401 with a body is judged by its body
      {200, "<HTML><HEAD><TITLE>401 Authorization Required</TITLE></HEAD></HTML>", 80},
      {200, "<HTML><BODY>Service unavailable</BODY></HTML>", 22},
      {200, "garbage that is no property list", 22},
      {200, plist(refused), 80},
      {200, plist(failed), 22},
      {200, plist(Value(Array{Value("x")})), 13},
  };
  for (const Row& row : rows) {
    server_->setReply(row.status, row.body);
    std::optional<Value> reply = Value("before");
    ErrorSlot error = Error::posix(2);
    EXPECT_EQ(send("vorn-server.test", &reply, &error), row.code) << row.body;
    if (row.code == 0) {
      EXPECT_EQ(reply, good);
      EXPECT_FALSE(error.has_value());
    } else if (row.code == 13) {
      EXPECT_EQ(reply, Value("before"));
      EXPECT_EQ(error, Error::posix(2));
    } else {
      EXPECT_FALSE(reply.has_value()) << row.body;
      EXPECT_EQ(error, Error::posix(row.code)) << row.body;
    }
  }
}

TEST_F(CastmgrRequestTest, VerifiesTheServerAndItsNameBeforeSendingCredentials) {
  server_->setReply(200, plist(Value::dictionary()));
  std::optional<Value> reply;
  trust(false);
  EXPECT_EQ(send("vorn-server.test", &reply, nullptr), 22);
  trust(true);
  EXPECT_EQ(send("other-server.test", &reply, nullptr), 22);  // not a name of the certificate
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(send("vorn-server.test", &reply, nullptr), 0);
}

TEST_F(CastmgrRequestTest, HugeStalledAndCutRepliesAreFailures) {
  routing_.setHttpsTimeout(1);
  const std::string body = plist(Value::dictionary());
  std::string bigRequest(1 << 20, 'x');
  for (const auto& [mode, status] : std::vector<std::pair<Mode, int>>{
           {Mode::kHuge, 200}, {Mode::kStall, 200}, {Mode::kReset, 200}, {Mode::kResetEarly, 200}}) {
    server_->setReply(status, body, mode);
    if (mode == Mode::kResetEarly) request_.set("padding", bigRequest);  // still being written
    std::optional<Value> reply;
    EXPECT_EQ(send("vorn-server.test", &reply, nullptr), 22) << static_cast<int>(mode);
  }
  // The transfer itself stops at the limit, not only the reader.
  server_->setReply(2, "", Mode::kHuge);
  HttpsRequest get{"https://vorn-server.test:311/", "GET", {}, "", 5, 1 << 20, {}};
  HttpsResponse response;
  EXPECT_EQ(currentEnv().httpsRequest(get, &response), EFBIG);
  EXPECT_TRUE(response.body.empty());
}

TEST_F(CastmgrRequestTest, RefusesWhatCannotBeSentSafelyWithoutSending) {
  std::optional<Value> reply;
  for (const std::string host : {"evil/x?", "a@b", "[::1]", "host:311", "", "a b", "1.2.3"}) {
    EXPECT_EQ(send(host, &reply, nullptr), 22) << host;
  }
  EXPECT_EQ(send("vorn-server.test", &reply, nullptr, "ad:min"), 22);
  EXPECT_EQ(send("vorn-server.test", nullptr, nullptr), 22);
  EXPECT_EQ(send_castmgr_request("vorn-server.test", "admin", "pw", Value("no dictionary"),
                                 &reply, nullptr),
            22);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CastmgrRequestTest, LogsNeitherTheSecretNorThePassword) {
  Value inner = Value::dictionary();
  inner.set("sharedSecret", "s3cr3t-value");
  Value san = Value::dictionary();
  san.set("san", inner);
  Value reply = Value::dictionary();
  reply.set("status", Value(Array{san}));
  reply.set("echo", Value(Array{Value("pa55word")}));
  server_->setReply(200, plist(reply));
  LogCapture logs;
  std::optional<Value> received;
  ASSERT_EQ(send("vorn-server.test", &received, nullptr), 0);
  EXPECT_EQ(received, reply);
  ASSERT_TRUE(logs.contains("send_s_r: good returning"));
  EXPECT_FALSE(logs.contains("s3cr3t-value"));
  EXPECT_FALSE(logs.contains("pa55word"));
}

}  // namespace
}  // namespace kolt::testing
