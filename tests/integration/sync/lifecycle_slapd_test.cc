// The lifecycle steps against a private slapd, reached over the ldapi socket
// inside each test's sandbox root (a link to the suite's server socket).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "kolt/build.h"
#include "kolt/directory_records.h"
#include "kolt/lifecycle.h"
#include "kolt/local_config.h"

namespace kolt::testing {
namespace {

constexpr const char* kUUID = "A0A0A0A0-1111-4222-8333-444444444444";
constexpr const char* kSecret = "Lifecycle-S3cret-77q";
constexpr const char* kLocalNode = "ldapi://%2Fvar%2Frun%2Fldapi";
const std::string kVorn = "/Library/Preferences/Vorn/";

class LifecycleTest : public SharedSlapdTest {
 protected:
  void SetUp() override {
    SharedSlapdTest::SetUp();
    std::filesystem::create_symlink(server_->ldapiSocketPath(), box_.hostPath("/var/run/ldapi"));
    box_.setHardwareUUID(kUUID);
    san_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    san_ = san_.substr(0, san_.find('/'));
    Value doc;
    doc.set("role", "CONTROLLER");
    doc.set("sanName", san_);
    doc.set("sanUUID", "8C1D2E3F-0000-4000-8000-00000000A11C");
    doc.set("vornAddr", "10.1.2.3");
    writeLocal(doc);
    box_.writeFile(kVorn + ".auth_secret", kSecret, 0600);
    box_.writeFile(kVorn + "fsnameservers", "10.1.2.3\n");
    ErrorSlot error;
    const std::string node = kLocalNode;
    ASSERT_EQ(buildSanConfig(&node, nullptr, nullptr, &error), 0) << error->printed();
  }
  void TearDown() override {
    for (const std::string& line : log_.texts()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find(server_->adminPassword()), std::string::npos) << line;
    }
  }
  void writeLocal(const Value& doc) { box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc)); }
  Value record() {
    ErrorSlot error;
    std::optional<Value> r = loadLocalVornConfig(*loadConfigPlist(), &error);
    EXPECT_TRUE(r) << (error ? error->printed() : "");
    return r.value_or(Value());
  }
  std::string ldapRecord() {
    std::string out;
    EXPECT_EQ(server_->search({"-b", Slapd::kBaseDn, "cn=" + ldapSanConfNameForName(san_)}, &out), 0);
    return out;
  }
  std::map<std::string, std::optional<std::string>> files() {
    std::map<std::string, std::optional<std::string>> out;
    for (const char* f : {"config.plist", "fsnameservers", ".auth_secret"}) out[f] = box_.readFile(kVorn + f);
    return out;
  }
  Sandbox box_;
  LogCapture log_;
  std::string san_;
};

TEST_F(LifecycleTest, DestroyMarksTheSanDeadOnlyFromAController) {
  const std::string node = kLocalNode;
  const std::string before = *box_.readFile(kVorn + "config.plist");
  const std::string revision = *record().find("globals")->findString("revision");
  ErrorSlot error;
  ASSERT_EQ(destroySanConfig(&node, nullptr, nullptr, &error), 0);
  EXPECT_FALSE(error);
  const Value globals = *record().find("globals");
  EXPECT_EQ(*globals.findString("sanState"), "dead");
  EXPECT_EQ(*globals.findString("primaryZombie"), kUUID);
  EXPECT_NE(*globals.findString("revision"), revision);
  EXPECT_EQ(*box_.readFile(kVorn + "config.plist"), before);

  struct Case { const char* name; std::optional<std::string> sanName, role; int code; const char* text; };
  const Case cases[] = {{"client", san_, "CLIENT", 22, "System is not a controller"},
                        {"no sanName", std::nullopt, "CONTROLLER", 504, "San name missing"},
                        {"no config.plist", san_, std::nullopt, 2, "Unable to open config.plist"}};
  for (const Case& c : cases) {
    const std::string published = ldapRecord();
    Value doc;
    if (c.sanName) doc.set("sanName", *c.sanName);
    if (c.role) doc.set("role", *c.role), writeLocal(doc);
    else box_.removeFile(kVorn + "config.plist");
    error.reset();
    EXPECT_EQ(destroySanConfig(&node, nullptr, nullptr, &error), c.code) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->description(), c.text) << c.name;
    EXPECT_EQ(ldapRecord(), published) << c.name;
  }
}

TEST_F(LifecycleTest, DestroyCReportsABadPasswordAsTextTheCallerFrees) {
  char* message = reinterpret_cast<char*>(1);
  const std::string admin = server_->adminName();
  EXPECT_EQ(destroySanConfigC(server_->ldapUrl().c_str(), admin.c_str(), "wrong", &message), 49);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("nvalid credentials"), std::string::npos) << message;
  std::free(message);
  EXPECT_EQ(destroySanConfigC(kLocalNode, nullptr, nullptr, nullptr), 0);
}

TEST_F(LifecycleTest, CulWithAPatternNameLeavesTheOtherSanWhole) {
  const std::string pattern = san_.substr(0, 4) + "*", node = kLocalNode;
  ErrorSlot error;
  EXPECT_EQ(culSanConfig(&pattern, &node, nullptr, nullptr, &error), 501);
  EXPECT_TRUE(record().find("globals"));
  const std::string empty;
  EXPECT_EQ(culSanConfig(&empty, &node, nullptr, nullptr, &error), 504);
  EXPECT_EQ(culSanConfig(&san_, &node, nullptr, nullptr, &error), 0);
  EXPECT_EQ(ldapRecord(), "");
}

TEST_F(LifecycleTest, AddressMoveKeepsDirectoryDocumentAndNameServersInStep) {
  for (bool withHostNames : {false, true}) {
    const Value old = *record().find("globals");
    const std::string from = withHostNames ? "10.1.2.4" : "10.1.2.3";
    const std::string to = withHostNames ? "10.1.2.5" : "10.1.2.4", oldHost = "old", newHost = "new-host";
    ErrorSlot error;
    ASSERT_EQ(changeVornIPAddr(&from, &to, withHostNames ? &oldHost : nullptr,
                               withHostNames ? &newHost : nullptr, &error), 0)
        << (error ? error->printed() : "");
    const Value globals = *record().find("globals");
    const Value& entry = *globals.find("controllers")->find(kUUID);
    EXPECT_EQ(*entry.findString("IPAddress"), to);
    EXPECT_EQ(*entry.findString("hostName") == newHost, withHostNames);
    EXPECT_EQ(*globals.find("certSetRevision") == *old.find("certSetRevision"), !withHostNames);
    EXPECT_NE(*globals.findString("revision"), *old.findString("revision"));
    const Value local = *loadConfigPlist();
    EXPECT_EQ(*local.findString("sanRevision"), *globals.findString("revision"));
    EXPECT_EQ(*local.findString("vornAddr"), to);
    EXPECT_EQ(*box_.readFile(kVorn + "fsnameservers"), to + "\n");
  }
}

TEST_F(LifecycleTest, AFailedAddressMoveLeavesEveryFileAsItWas) {
  const std::string from = "10.1.2.3", host = "old";
  const auto before = files();
  for (const char* hostile : {"10.1.2.9\n10.6.6.6", "1.2", "010.1.2.9", "10.1.2.256", ""}) {
    const std::string to = hostile;
    ErrorSlot error;
    EXPECT_EQ(changeVornIPAddr(&from, &to, nullptr, nullptr, &error), 1) << hostile;
    EXPECT_EQ(error->status(), 22);
  }
  const std::string to = "10.1.2.9", badHost = "x</string><key>role</key>";
  ErrorSlot error;
  EXPECT_EQ(changeVornIPAddr(&from, &to, &host, &badHost, &error), 1);
  EXPECT_EQ(changeVornIPAddr(&from, &to, &host, nullptr, &error), 1);

  FaultEnv faults(&box_.env());
  {
    ScopedEnv use(&faults);
    faults.failNth(FaultOp::kRename, 1, EIO);
    EXPECT_EQ(changeVornIPAddr(&from, &to, nullptr, nullptr, &error), 1);
  }
  box_.removeFile("/var/run/ldapi");
  EXPECT_EQ(changeVornIPAddr(&from, &to, nullptr, nullptr, &error), 1);
  EXPECT_EQ(files(), before);
}

TEST_F(LifecycleTest, RemoteSaveReportsRefusedCredentials) {
  Value configuration = record();
  const Value document = *loadConfigPlist();
  const std::string node = server_->ldapUrl(), admin = server_->adminName(), empty, bad = "bad-pw";
  for (auto [user, password] : {std::pair{&empty, &bad}, {&admin, &bad}}) {
    ErrorSlot error;
    EXPECT_TRUE(saveRemoteVornConfig(&node, user, password, configuration, document, &error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(log_.contains(bad));
  }
  ErrorSlot error;
  EXPECT_FALSE(saveRemoteVornConfig(&node, &admin, &server_->adminPassword(), configuration, document, &error));
  box_.removeFile("/var/run/ldapi");
  EXPECT_TRUE(saveLocalVornConfig(configuration, document, true, &error));
  EXPECT_TRUE(error);
}

TEST_F(LifecycleTest, ResetLeavesABareControllerThatPublishesAgain) {
  box_.installTool("launchctl", "/bin/");
  box_.writeFile(kVorn + "sub/Projects.cfgp", "x");
  EXPECT_EQ(resetSanController(nullptr, nullptr), 0);
  EXPECT_EQ(box_.listNames(kVorn), std::vector<std::string>{"config.plist"});
  EXPECT_EQ(box_.toolCalls("launchctl").at(0).arguments,
            (std::vector<std::string>{"unload", "-w", "/System/Library/LaunchDaemons/com.orvat.vorn.plist"}));
  EXPECT_TRUE(*loadConfigPlist() == Value(Dictionary::fromEntries({{"role", Value("CONTROLLER")}})));

  std::filesystem::remove_all(box_.hostPath(kVorn));
  const std::string address = "10.1.2.3";
  EXPECT_EQ(resetSanController(nullptr, &address), 0);
  Value doc = *loadConfigPlist();
  EXPECT_EQ(*doc.findString("vornAddr"), address);
  doc.set("sanName", san_ + "-again");
  doc.set("sanUUID", "8C1D2E3F-0000-4000-8000-00000000A11D");
  writeLocal(doc);
  const std::string node = kLocalNode;
  ErrorSlot error;
  EXPECT_EQ(buildSanConfig(&node, nullptr, nullptr, &error), 0) << (error ? error->printed() : "");
  EXPECT_TRUE(record().find("globals")->find("controllers")->find(kUUID));
}

}  // namespace
}  // namespace kolt::testing
