// The controller tables, secret redaction, vorn_controller_from_ip (lookup,
// IPv4-mapped addresses, strlcpy semantics, errno and the logged document),
// and loadControllerCerts: which node it asks for the certificates, its
// failures, and the restart of the directory-service daemon.
#include "kolt/controller_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/memory_directory_env.h"
#include "fixtures/sandbox.h"
#include "kolt/local_config.h"
#include "volumes/controller_host_map.h"

namespace kolt {
namespace {

// Builds one controller entry. A null argument leaves its key out, so entries without an address
// or host name can be built.
Value controller(const char* address, const char* hostName) {
  Dictionary d;
  if (address) d.set("IPAddress", address);
  if (hostName) d.set("hostName", hostName);
  return Value(std::move(d));
}

// Builds one computer entry, keyed by uuid with its address list. A null host name leaves out
// legacyHostName.
Value computer(const char* uuid, Array addresses, const char* hostName) {
  Dictionary d;
  d.set("uuid", uuid);
  d.set("ipAddresses", Value(std::move(addresses)));
  if (hostName) d.set("legacyHostName", hostName);
  return Value(std::move(d));
}

// A value that is not a dictionary maps to nothing. CCCC is set after AAAA, so it takes 10.0.0.1.
TEST(ControllerTables, MapAddressesToUUIDsAndToHostNamesLaterEntriesWinning) {
  EXPECT_TRUE(calculateMachineIPMap(Value("not a table")).empty());
  Dictionary controllers;
  controllers.set("AAAA", controller("10.0.0.1", "a"));
  controllers.set("BBBB", controller("10.0.0.2", "b"));
  controllers.set("CCCC", controller("10.0.0.1", "c"));  // shares A's address
  controllers.set("DDDD", controller(nullptr, "d"));     // no address: passed over
  EXPECT_EQ(calculateMachineIPMap(Value(controllers)),
            Dictionary::fromEntries({{"10.0.0.1", Value("CCCC")}, {"10.0.0.2", Value("BBBB")}}));

  Dictionary hosts;
  for (const Value& entry : {controller("10.0.0.1", "first"), controller("10.0.0.1", "replaced"),
                             controller(nullptr, "no-address"), controller("10.0.0.2", nullptr)}) {
    addControllerToIPMap(entry, &hosts);
  }
  EXPECT_EQ(hosts, Dictionary::fromEntries({{"10.0.0.1", Value("replaced")}}));
}

// A computer is kept only when it has a host name, is not in the aliases, and one of its addresses
// is a name server. The result is keyed by uuid.
TEST(MigrateComputers, KeepsComputersAtNameServerAddresses) {
  Array computers;
  computers.push_back(
      computer("U1", {Value("10.0.0.1"), Value("192.168.1.1"), Value("10.0.0.2")}, "one"));
  computers.push_back(computer("U2", {Value("172.16.0.1")}, "two"));  // no name server
  computers.push_back(computer("U3", {Value("10.0.0.3")}, "three"));  // an alias
  computers.push_back(computer("U4", {Value("10.0.0.4")}, nullptr));  // no host name
  const Array nameServers = {Value("10.0.0.1"), Value("10.0.0.2"), Value("10.0.0.3"),
                             Value("10.0.0.4")};
  const Array aliases = {Value("U3")};
  EXPECT_EQ(migrateComputersToControllers(Value(computers), nameServers, &aliases),
            Dictionary::fromEntries({{"U1", controller("10.0.0.2", "one")}}));  // the later match
  // Without aliases U3 is kept; a dictionary of computers counts its values.
  const Value byKey(Dictionary::fromEntries({{"x", computers[2]}}));
  EXPECT_EQ(migrateComputersToControllers(byKey, nameServers, nullptr),
            Dictionary::fromEntries({{"U3", controller("10.0.0.3", "three")}}));
}

// Both the top-level sharedSecret and the one under globals become asterisks in the returned copy.
// The original stays equal to a fresh build with the real secret.
TEST(RedactSecrets, HidesBothSecretsWithoutTouchingTheDocument) {
  const auto document = [](const char* secret) {
    return Value(Dictionary::fromEntries(
        {{"sanName", Value("SAN")},
         {"sharedSecret", Value(secret)},
         {"globals", Value(Dictionary::fromEntries(
                         {{"sharedSecret", Value(secret)}, {"revision", Value("R")}}))}}));
  };
  const Value original = document("s3cret-Shared-Key");
  EXPECT_EQ(redactVornSecrets(original), document("********"));
  EXPECT_EQ(original, document("s3cret-Shared-Key"));
  Value plain;
  plain.set("globals", Value(Dictionary()));
  // A document with no secret, or a plain string, comes back equal to its input.
  EXPECT_EQ(redactVornSecrets(plain), plain);
  EXPECT_EQ(redactVornSecrets(Value("text")), Value("text"));
}

// The stored map also has a key that starts like an IPv4-mapped address but ends in no dotted
// IPv4.
class ControllerFromIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Value document;
    document.set("sharedSecret", "do-not-log-me");
    Dictionary map;
    map.set("10.0.0.5", "controller-one.example");
    map.set("::ffff:abcd::1", "mapped-looking");
    document.set("controllerIPMap", Value(map));
    ASSERT_TRUE(saveConfigPlist(document));
  }

  // Looks `address` up into a buffer prefilled with 'Z'; the result is the
  // buffer's text up to its first NUL or its end. Nothing lands past `size`.
  std::string lookup(const char* address, std::uint32_t size, int expectedResult,
                     int expectedErrno = 0) {
    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    // A sentinel that differs from every expected value, so the check below proves the call itself
    // set errno, including to 0 on success.
    errno = 12345;
    EXPECT_EQ(vorn_controller_from_ip(address, buffer, size), expectedResult) << address;
    EXPECT_EQ(errno, expectedErrno) << address;
    // Bytes from index size onward must still be 'Z', which bounds any write to size bytes.
    for (std::uint32_t i = size; i < sizeof buffer; ++i)
      EXPECT_EQ(buffer[i], 'Z') << "past the size";
    // strnlen is bounded because an untouched buffer holds no NUL.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
  }

  testing::Sandbox sandbox_;
};

TEST_F(ControllerFromIpTest, CopiesTheHostNameCutToTheBufferOrLeavesTheBufferAloneLoggingNoSecret) {
  const std::string untouched(16, 'Z');
  testing::LogCapture logs;
  // The 22-character host name is cut to 15 characters plus a NUL in 16 bytes.
  EXPECT_EQ(lookup("10.0.0.5", 16, 0), "controller-one.");
  // The document is logged, its secret is not.
  EXPECT_TRUE(logs.contains("controller-one.example"));
  EXPECT_FALSE(logs.contains("do-not-log-me"));
  // The mapped form is reduced to 10.0.0.5. Size 5 gives 4 characters and a NUL.
  EXPECT_EQ(lookup("::ffff:10.0.0.5", 5, 0), "cont");
  EXPECT_EQ(lookup("::ffff:abcd::1", 16, 0), "mapped-looking");  // not of the mapped form
  EXPECT_EQ(lookup("10.0.0.5", 1, 0), "");
  // Size 0 writes nothing, yet still returns 0.
  EXPECT_EQ(lookup("10.0.0.5", 0, 0), untouched);
  // An address absent from the map returns 0 and leaves the buffer as it was.
  EXPECT_EQ(lookup("10.9.9.9", 16, 0), untouched);
  EXPECT_EQ(lookup(nullptr, 16, 1, EINVAL), untouched);
  sandbox_.removeFile(kConfigPlistPath);
  // Without the configuration file the call returns 1 with ENOENT.
  EXPECT_EQ(lookup("10.0.0.5", 16, 1, ENOENT), untouched);
}

using testing::LogCapture;

// The initializers read sandbox_ and directory_, so those must stay declared before faults_, env_
// and scoped_. faultsSleeps records the sleeps it is asked for, and sleeps() reads them back.
class LoadControllerCertsTest : public ::testing::Test {
 protected:
  LoadControllerCertsTest() : faults_(&sandbox_.env()), env_(&faults_, directory_), scoped_(&env_) {
    faults_.fakeSleeps();
  }
  // Injects a "no server" error with code -1 at the nth custom call. With andLater, the calls
  // after it fail too.
  void failCustomCalls(std::size_t nth, bool andLater) {
    directory_->failOperation(DirectoryOperation::kCustomCall, nth,
                              Error(std::string(kDirectoryErrorDomain), -1, "no server"), andLater);
  }
  testing::Sandbox sandbox_;
  std::shared_ptr<MemoryDirectory> directory_ = MemoryDirectory::create();
  testing::FaultEnv faults_;
  testing::MemoryDirectoryEnv env_;
  ScopedEnv scoped_;
  LogCapture logs_;
};

// The URL forms and the TLS fallback are tried against the private slapd.
TEST_F(LoadControllerCertsTest, FailuresAreLoggedAndAClosedNodeGetsNoCall) {
  // A URL this short opens no node at all.
  loadControllerCerts("ldap:");  // too short: nothing at all
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kOpenNode), 0u);
  directory_->setReachable("/LDAPv3/ldap://10.0.0.1", false);
  // An unreachable node gets no custom call; the failure is logged instead.
  loadControllerCerts("ldap://10.0.0.1");
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kCustomCall), 0u);
  EXPECT_TRUE(logs_.contains("ClientAddCACerts returned Error Domain="));
  directory_->setReachable("/LDAPv3/ldap://10.0.0.1", true);
  failCustomCalls(1, true);
  loadControllerCerts("ldaps://10.0.0.1");
  // With every custom call failing, exactly two are made and no server ends up trusted.
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kCustomCall), 2u);
  EXPECT_TRUE(logs_.contains("no server"));
  EXPECT_TRUE(directory_->trustedServers().empty());
}

TEST_F(LoadControllerCertsTest, StopsTheDaemonThroughTheRegistryAndWaitsThreeSeconds) {
  // With no pid file, the failure to stop the daemon is logged and no sleep is requested.
  loadControllerCerts("ldap://10.0.0.1");  // no daemon registered
  EXPECT_TRUE(
      logs_.contains("Unable to kill opendirectoryd. If Vorn profile load fails, try again"));
  EXPECT_TRUE(faults_.sleeps().empty());

  // The child pauses until a signal arrives, standing for the daemon whose pid is written to the
  // pid file below.
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::pause();
    ::_exit(0);
  }
  sandbox_.writeFile("/var/run/com.orvat.opendirectoryd.pid", std::to_string(daemon) + "\n");
  loadControllerCerts("ldap://10.0.0.1");
  int status = 0;
  // This blocks until the child ends, which happens only if it was signalled. It then checks for
  // SIGTERM and a single 3-second sleep.
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(faults_.sleeps(), std::vector<double>{3});
}

}  // namespace
}  // namespace kolt
