// The lifecycle steps against a private slapd, reached over the ldapi socket
// inside each test's sandbox root (a link to the suite's server socket).
#include <gtest/gtest.h>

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
// kVorn is the local configuration directory inside the sandbox; kNode reaches the server through
// the ldapi link that SetUp makes.
const std::string kNode = "ldapi://%2Fvar%2Frun%2Fldapi", kVorn = "/Library/Preferences/Vorn/";

// Each test runs as a controller of its own SAN, named after the test and already published once,
// with the log captured so TearDown can look through it.
class LifecycleTest : public SharedSlapdTest {
 protected:
  // A controller of its own SAN (named after the test), built once.
  void SetUp() override {
    SharedSlapdTest::SetUp();
    // If the shared server failed to start, the rest of setup is skipped, and TearDown skips its
    // checks because server_ is null.
    if (HasFatalFailure()) return;
    std::filesystem::create_symlink(server_->ldapiSocketPath(), box_.hostPath("/var/run/ldapi"));
    box_.setHardwareUUID(kUUID);
    san_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    writeLocal(san_, "CONTROLLER");
    box_.writeFile(kVorn + ".auth_secret", kSecret, 0600);
    box_.writeFile(kVorn + "fsnameservers", "10.1.2.3\n");
    ErrorSlot error;
    // Building in SetUp gives every test a published configuration and a revision to compare
    // against; a failed build stops the test.
    ASSERT_EQ(buildSanConfig(&kNode, nullptr, nullptr, &error), 0) << error->printed();
  }
  void TearDown() override {
    if (!server_) return;
    // No captured log line may contain the SAN secret or the administrator's password, whatever
    // the test did.
    for (const std::string& line : log_.texts()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find(server_->adminPassword()), std::string::npos) << line;
    }
  }
  void writeLocal(std::optional<std::string> san, const std::string& role) {
    Value doc;
    // With no SAN, sanName and sanUUID are both left out; the comma operator keeps the two sets
    // under the one if. The destroy test uses this for "San name missing".
    if (san) doc.set("sanName", *san), doc.set("sanUUID", "8C1D2E3F-0000-4000-8000-00000000A11C");
    doc.set("role", role);
    doc.set("vornAddr", "10.1.2.3");
    box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc));
  }
  Value globals() {
    ErrorSlot error;
    // An empty Value is returned when the local configuration cannot be loaded, so callers'
    // lookups on it find nothing.
    std::optional<Value> r = loadLocalVornConfig(*loadConfigPlist(), &error);
    EXPECT_TRUE(r) << (error ? error->printed() : "");
    return r ? *r->find("globals") : Value();
  }
  std::string ldapRecord() {
    std::string out;
    // The search is by the record's cn under the base DN, and the output is empty once the record
    // is gone.
    EXPECT_EQ(server_->search({"-b", Slapd::kBaseDn, "cn=" + ldapSanConfNameForName(san_)}, &out),
              0);
    return out;
  }
  std::vector<std::optional<std::string>> files() {
    // Snapshot of the two local files, where nullopt stands for a missing file, so tests can check
    // whether a step changed either one.
    return {box_.readFile(kVorn + "config.plist"), box_.readFile(kVorn + "fsnameservers")};
  }
  Sandbox box_;
  LogCapture log_;
  std::string san_;
};

TEST_F(LifecycleTest, DestroyMarksTheSanDeadOnlyFromAControllerAndCulRemovesIt) {
  const auto before = files();
  const std::string revision = *globals().findString("revision");
  // The C form may be given a null message pointer.
  ASSERT_EQ(destroySanConfigC(kNode.c_str(), nullptr, nullptr, nullptr), 0);
  const Value dead = globals();
  EXPECT_EQ(*dead.findString("sanState"), "dead");
  // The zombie recorded is this controller's hardware UUID.
  EXPECT_EQ(*dead.findString("primaryZombie"), kUUID);
  // Marking the SAN dead publishes a new revision.
  EXPECT_NE(*dead.findString("revision"), revision);
  // Destroy changes only the directory; both local files stay as they were.
  EXPECT_EQ(files(), before);

  struct Case {
    std::optional<std::string> san;
    const char* role;
    int code;
    const char* text;
  };
  ErrorSlot error;
  // Each case breaks the local setup in one way (a client role gives 22, a missing SAN name 504, a
  // missing config.plist 2) and expects the exact error text, with the published record left
  // alone.
  for (const Case& c : {Case{san_, "CLIENT", 22, "System is not a controller"},
                        Case{std::nullopt, "CONTROLLER", 504, "San name missing"},
                        Case{san_, nullptr, 2, "Unable to open config.plist"}}) {
    const std::string published = ldapRecord();
    // A null role stands for removing config.plist instead of writing it.
    c.role ? writeLocal(c.san, c.role) : box_.removeFile(kVorn + "config.plist");
    // The slot is cleared so that a description left from the previous case cannot satisfy this
    // one.
    error.reset();
    EXPECT_EQ(destroySanConfig(&kNode, nullptr, nullptr, &error), c.code);
    EXPECT_EQ(error->description(), c.text);
    EXPECT_EQ(ldapRecord(), published);
  }
  writeLocal(san_, "CONTROLLER");
  char* message = nullptr;
  const std::string admin = server_->adminName();
  EXPECT_EQ(destroySanConfigC(server_->ldapUrl().c_str(), admin.c_str(), "wrong", &message), 49);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("nvalid credentials"), std::string::npos) << message;
  std::free(message);

  // A pattern never matches this SAN's records.
  const std::string pattern = san_.substr(0, 4) + "*", empty;
  EXPECT_EQ(culSanConfig(&pattern, &kNode, nullptr, nullptr, &error), 501);
  EXPECT_EQ(culSanConfig(&empty, &kNode, nullptr, nullptr, &error), 504);
  // After both refusals, sanState is still found.
  EXPECT_TRUE(globals().find("sanState"));
  EXPECT_EQ(culSanConfig(&san_, &kNode, nullptr, nullptr, &error), 0);
  EXPECT_EQ(ldapRecord(), "");
}

// A move that fails leaves every file as it was; one that succeeds keeps the
// directory, the document and the name servers in step.
TEST_F(LifecycleTest, AnAddressMoveChangesEveryFileInStepOrNone) {
  auto before = files();
  // badHost carries markup, which the move must refuse as a host name.
  const std::string start = "10.1.2.3", end = "10.1.2.9", host = "old", badHost = "x</string>";
  ErrorSlot error;
  // Each of these is refused with 1: two lines, too few parts, a leading zero, an octet above 255,
  // and the empty string.
  for (const std::string bad : {"10.1.2.9\n10.6.6.6", "1.2", "010.1.2.9", "10.1.2.256", ""}) {
    EXPECT_EQ(changeVornIPAddr(&start, &bad, nullptr, nullptr, &error), 1) << bad;
  }
  // A malformed new host is refused even with a good address.
  EXPECT_EQ(changeVornIPAddr(&start, &end, &host, &badHost, &error), 1);
  // An old host name with no new one is refused too, with the error text checked below.
  EXPECT_EQ(changeVornIPAddr(&start, &end, &host, nullptr, &error), 1);
  EXPECT_EQ(error->description(), "Invalid address parameters");
  {
    FaultEnv faults(&box_.env());
    ScopedEnv use(&faults);
    // The first rename fails with EIO (per the comment, the one for config.plist), so the move has
    // to back out whatever it did before it.
    faults.failNth(FaultOp::kRename, 1, EIO);  // config.plist
    EXPECT_EQ(changeVornIPAddr(&start, &end, nullptr, nullptr, &error), 1);
  }
  // None of the failed moves changed either file.
  EXPECT_EQ(files(), before);

  const std::string newHost = "new-host";
  // The first pass moves .3 to .4 with no host names; the second moves .4 to .5 and also renames
  // the host.
  for (bool hosts : {false, true}) {
    const Value old = globals();
    const std::string from = hosts ? "10.1.2.4" : "10.1.2.3", to = hosts ? "10.1.2.5" : "10.1.2.4";
    ASSERT_EQ(changeVornIPAddr(&from, &to, hosts ? &host : nullptr, hosts ? &newHost : nullptr,
                               &error),
              0);
    const Value now = globals();
    const Value& entry = *now.find("controllers")->find(kUUID);
    EXPECT_EQ(*entry.findString("IPAddress"), to);
    EXPECT_EQ(*entry.findString("hostName") == newHost, hosts);
    // certSetRevision changes only when the host name changes.
    EXPECT_EQ(*now.find("certSetRevision") == *old.find("certSetRevision"), !hosts);
    EXPECT_NE(*now.findString("revision"), *old.findString("revision"));
    const Value local = *loadConfigPlist();
    // The local document's sanRevision follows the revision the move published.
    EXPECT_EQ(*local.findString("sanRevision"), *now.findString("revision"));
    EXPECT_EQ(*local.findString("vornAddr"), to);
    // fsnameservers is rewritten to hold only the new address.
    EXPECT_EQ(*box_.readFile(kVorn + "fsnameservers"), to + "\n");
  }
  before = files();
  // With the socket link removed the directory cannot be reached, so the move fails and both files
  // must match the snapshot.
  box_.removeFile("/var/run/ldapi");
  const std::string moved = "10.1.2.5";
  EXPECT_EQ(changeVornIPAddr(&moved, &end, nullptr, nullptr, &error), 1);
  EXPECT_EQ(files(), before);
}

TEST_F(LifecycleTest, SavesReportWhatKeptThemFromTheDirectory) {
  Value configuration = *loadLocalVornConfig(*loadConfigPlist(), nullptr);
  const Value document = *loadConfigPlist();
  const std::string node = server_->ldapUrl(), admin = server_->adminName(), empty, bad = "bad-pw";
  for (const std::string* user : {&empty, &admin}) {
    ErrorSlot error;
    // For both an empty user and the administrator with a wrong password, the returned value tests
    // true on failure and the error slot is filled.
    EXPECT_TRUE(saveRemoteVornConfig(&node, user, &bad, configuration, document, &error));
    EXPECT_TRUE(error);
  }
  // The wrong password must not show up in any log line.
  EXPECT_FALSE(log_.contains(bad));
  // With the right password the save returns a value that tests false.
  EXPECT_FALSE(saveRemoteVornConfig(&node, &admin, &server_->adminPassword(), configuration,
                                    document, nullptr));
  // Without the socket the local save cannot reach the directory, and it reports this the same
  // way.
  box_.removeFile("/var/run/ldapi");
  ErrorSlot error;
  EXPECT_TRUE(saveLocalVornConfig(configuration, document, true, &error));
  EXPECT_TRUE(error);
}

TEST_F(LifecycleTest, ResetLeavesABareControllerThatPublishesAgain) {
  // launchctl is installed as a recording tool, so the reset's call to it can be inspected.
  box_.installTool("launchctl", "/bin/");
  // A file nested in a subdirectory checks that the reset clears subdirectories as well.
  box_.writeFile(kVorn + "sub/Projects.cfgp", "x");
  // After a reset the directory holds only config.plist, with just the CONTROLLER role, and the
  // daemon has been unloaded with -w.
  EXPECT_EQ(resetSanController(nullptr, nullptr), 0);
  EXPECT_EQ(box_.listNames(kVorn), std::vector<std::string>{"config.plist"});
  EXPECT_EQ(box_.toolCalls("launchctl").at(0).arguments,
            (std::vector<std::string>{"unload", "-w",
                                      "/System/Library/LaunchDaemons/com.orvat.vorn.plist"}));
  EXPECT_TRUE(*loadConfigPlist() ==
              Value(Dictionary::fromEntries({{"role", Value("CONTROLLER")}})));

  // With the directory removed entirely, the reset recreates it, and a given address becomes
  // vornAddr.
  std::filesystem::remove_all(box_.hostPath(kVorn));
  const std::string address = "10.1.2.3";
  EXPECT_EQ(resetSanController(nullptr, &address), 0);
  Value doc = *loadConfigPlist();
  EXPECT_EQ(*doc.findString("vornAddr"), address);
  // A new SAN name and UUID let the bare controller build and publish a fresh SAN, in which it
  // lists itself among the controllers.
  doc.set("sanName", san_ + "-again");
  doc.set("sanUUID", "8C1D2E3F-0000-4000-8000-00000000A11D");
  box_.writeFile(kVorn + "config.plist", *writeXmlPropertyList(doc));
  ErrorSlot error;
  EXPECT_EQ(buildSanConfig(&kNode, nullptr, nullptr, &error), 0);
  EXPECT_TRUE(globals().find("controllers")->find(kUUID));
}

}  // namespace
}  // namespace kolt::testing
