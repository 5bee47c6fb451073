// loadControllerCerts: which node it asks for the certificates, its failures,
// and the restart of the directory-service daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/memory_directory_env.h"
#include "fixtures/sandbox.h"
#include "kolt/controller_helpers.h"

namespace kolt {
namespace {

using testing::LogCapture;
using Servers = std::set<std::string>;

// Each test gets a sandboxed filesystem, a fault-injecting env over it and an in-memory directory,
// with the directory env installed through ScopedEnv for as long as the fixture lives.
class LoadControllerCertsTest : public ::testing::Test {
 protected:
  // Fields are built in declaration order, so sandbox_ and directory_ already exist when faults_
  // and env_ take pointers to them, and env_ exists before scoped_ installs it; reordering the
  // fields would hand out pointers to unbuilt objects.
  LoadControllerCertsTest() : faults_(&sandbox_.env()), env_(&faults_, directory_), scoped_(&env_) {
    // Sleeps are recorded instead of taken, so the daemon-restart wait is checked through sleeps()
    // without the test waiting for it.
    faults_.fakeSleeps();
  }
  // Makes the nth custom directory call fail with a directory-domain "no server" error; andLater
  // makes every later call fail too.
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

TEST_F(LoadControllerCertsTest, AsksTheHostOfTheUrlOrTheTextAsHostOverTlsIfStartTlsIsRefused) {
  // A URL contributes its host and port, and a plain "host:port" text is taken as the host itself;
  // both are asked over plain ldap first.
  loadControllerCerts("ldaps://10.1.2.3:636/base");
  loadControllerCerts("ctl2.example:389");
  loadControllerCerts("ldap:");  // too short: nothing at all
  EXPECT_EQ(directory_->trustedServers(),
            (Servers{"ldap://10.1.2.3:636", "ldap://ctl2.example:389"}));
  // Only the two usable inputs open a node; "ldap:" opens none and adds no trusted server.
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kOpenNode), 2u);
  // An ldaps server refusing StartTLS is asked over TLS.
  failCustomCalls(1, false);
  // Only the first custom call fails, so the StartTLS attempt is refused and the retry over TLS
  // succeeds, trusting the ldaps URL.
  loadControllerCerts("ldaps://10.1.2.4:636/base");
  EXPECT_EQ(directory_->trustedServers(),
            (Servers{"ldap://10.1.2.3:636", "ldap://ctl2.example:389", "ldaps://10.1.2.4:636"}));
  // A failure that the TLS retry recovers from leaves no failure message in the log.
  EXPECT_FALSE(logs_.contains("ClientAddCACerts returned"));
}

TEST_F(LoadControllerCertsTest, FailuresAreLoggedAndAClosedNodeGetsNoCall) {
  // With the node unreachable, loadControllerCerts never gets to a custom call and logs the
  // error's printed form instead.
  directory_->setReachable("/LDAPv3/ldap://10.0.0.1", false);
  loadControllerCerts("ldap://10.0.0.1");
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kCustomCall), 0u);
  EXPECT_TRUE(logs_.contains("ClientAddCACerts returned Error Domain="));
  directory_->setReachable("/LDAPv3/ldap://10.0.0.1", true);
  // Every custom call now fails, so the ldaps input makes two calls, StartTLS and then TLS, and
  // both fail, leaving no server trusted.
  failCustomCalls(1, true);
  loadControllerCerts("ldaps://10.0.0.1");
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kCustomCall), 2u);
  EXPECT_TRUE(logs_.contains("no server"));
  EXPECT_TRUE(directory_->trustedServers().empty());
}

TEST_F(LoadControllerCertsTest, StopsTheDaemonThroughTheRegistryAndWaitsThreeSeconds) {
  // Without a pid file there is no daemon to signal, so a warning is logged and no wait is
  // recorded.
  loadControllerCerts("ldap://10.0.0.1");  // no daemon registered
  EXPECT_TRUE(
      logs_.contains("Unable to kill opendirectoryd. If Vorn profile load fails, try again"));
  EXPECT_TRUE(faults_.sleeps().empty());

  // The child blocks in pause() until a signal arrives, so its exit status shows which signal
  // loadControllerCerts sent.
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::pause();
    ::_exit(0);
  }
  // The pid is written with a trailing newline, which the reader must tolerate to find the
  // process.
  sandbox_.writeFile("/var/run/com.orvat.opendirectoryd.pid", std::to_string(daemon) + "\n");
  loadControllerCerts("ldap://10.0.0.1");
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // After the SIGTERM exactly one wait of three seconds is recorded.
  EXPECT_EQ(faults_.sleeps(), std::vector<double>{3});
}

}  // namespace
}  // namespace kolt
