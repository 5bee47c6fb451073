// The requestSanConfig family against a real directory server, reached
// through proxy sessions to the hosts named in the server lists.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/https_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "kolt/directory_records.h"
#include "kolt/server_requests.h"

namespace kolt::testing {
namespace {

constexpr const char* kGood = "ldaps://127.0.0.1:636";  // reduced to its host
constexpr const char* kDown = "127.0.0.2";              // nothing listens there

class SanConfigRequestTest : public SharedSlapdTest {
 protected:
  static void SetUpTestSuite() {
    SharedSlapdTest::SetUpTestSuite();
    if (!server_) return;
    Value globals = Value::dictionary();
    globals.set("sanConfigURLs", "ldap://mdc1.example.com");
    globals.set("sanName", "Alpha");
    globals.set("sharedSecret", "s3cr3t-value");
    Value config = Value::dictionary();
    config.set("globals", globals);
    // A record that cannot be added fails every test instead of leaving them
    // to find out.
    if (!server_->addGroup(ldapSanConfNameForName("Alpha"), *writeXmlPropertyList(config), {},
                           &startError_) ||
        !server_->addGroup(ldapSanConfNameForName("Bare"),
                           *writeXmlPropertyList(Value::dictionary()), {}, &startError_)) {
      server_.reset();
    }
  }
  void SetUp() override {
    SharedSlapdTest::SetUp();
    if (HasFatalFailure()) return;
    routing_.routeProxySession("127.0.0.1", server_->ldapPort());
  }
  int fetch(const Value& servers, const std::string& san, std::optional<Value>* config,
            ErrorSlot* error, const std::string& password = "") {
    return requestSanConfig(servers, san, server_->adminName(),
                            password.empty() ? server_->adminPassword() : password, config, error);
  }

  Sandbox sandbox_;
  RoutingEnv routing_{&sandbox_.env()};
  ScopedEnv scoped_{&routing_};
  std::optional<Value> config_;
  ErrorSlot error_;
};

TEST_F(SanConfigRequestTest, FetchesTheEssentialsInEachFormAndLogsNoSecret) {
  LogCapture logs;
  ASSERT_EQ(fetch(Value(kGood), "Alpha", &config_, &error_), 0);
  Value expected = Value::dictionary();
  expected.set("sanConfigURLs", Value(Array{Value("ldap://mdc1.example.com")}));
  for (const char* key : {"sanJoinURL", "sanState", "sanUUID"}) expected.set(key, "");
  expected.set("sanName", "Alpha");
  expected.set("sharedSecret", "s3cr3t-value");
  expected.set("sanAuthMethod", "auth_secret");
  EXPECT_EQ(config_, expected);
  // The C form hands out XML and the error text.
  char* config = nullptr;
  char* text = nullptr;
  const std::string user = server_->adminName();
  ASSERT_EQ(requestSanConfigC(kGood, "Alpha", user.c_str(), server_->adminPassword().c_str(), &config, &text), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(*parsePropertyList(config)->findString("sanName"), "Alpha");
  std::free(config);
  EXPECT_EQ(requestSanConfigC(kGood, "Alpha", user.c_str(), "wrong", &config, &text), 65);
  EXPECT_EQ(config, nullptr);
  EXPECT_NE(text, nullptr);
  std::free(text);
  EXPECT_FALSE(logs.contains("s3cr3t-value"));
  EXPECT_FALSE(logs.contains(server_->adminPassword()));
}

TEST_F(SanConfigRequestTest, EachFailingStepHasItsCode) {
  // Missing outputs contact nothing.
  EXPECT_EQ(fetch(Value(kGood), "Alpha", nullptr, nullptr), 22);
  EXPECT_EQ(requestSanConfig1(Value(Array{Value(kGood)}), "Alpha", "u", "p", nullptr, nullptr), 22);
  EXPECT_EQ(requestSanConfigC(kGood, "Alpha", "u", "p", nullptr, nullptr), 22);
  EXPECT_TRUE(routing_.proxySessionHosts().empty());
  EXPECT_EQ(fetch(Value(kGood), "Alpha", &config_, &error_, "wrong-password"), 65);
  EXPECT_EQ(error_->code(), 49);
  EXPECT_EQ(fetch(Value(kGood), "Nobody", &config_, &error_), 45);
  EXPECT_EQ(fetch(Value(kGood), "Bare", &config_, &error_), 22);
  EXPECT_EQ(fetch(Value("a@b"), "Alpha", &config_, &error_), 22);  // never reaches a resolver
  EXPECT_EQ(routing_.proxySessionHosts().size(), 3u);
  EXPECT_FALSE(config_.has_value());
}

TEST_F(SanConfigRequestTest, ServerListsStopAtTheFirstSuccessOrAtANonString) {
  const Value withNumber(Array{Value(kDown), Value::integer(42), Value(kGood)});
  EXPECT_EQ(fetch(withNumber, "Alpha", &config_, &error_), 22);
  EXPECT_FALSE(error_.has_value());
  EXPECT_EQ(routing_.proxySessionHosts(), std::vector<std::string>{kDown});
  EXPECT_EQ(fetch(Value(Array{Value(kDown), Value(kGood), Value(kDown)}), "Alpha", &config_, &error_), 0);
  EXPECT_FALSE(error_.has_value());  // the down server's error is not the outcome
  EXPECT_EQ(routing_.proxySessionHosts(), (std::vector<std::string>{kDown, kDown, "127.0.0.1"}));
}

}  // namespace
}  // namespace kolt::testing
