// PosixEnv: path mapping below the root, exact modes, dates, listings, link
// resolution, the job-signal registry, the host identity, and child
// processes driven through the recording stand-in. The one atomic writer
// under injected failures, power loss and a writer killed half-way.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/uuid_text.h"
#include "fixtures/fault_env.h"
#include "fixtures/recording_envs.h"
#include "fixtures/sandbox.h"
#include "kolt/env.h"
#include "platform/env_wrapper.h"

namespace kolt {
namespace {

using testing::FaultEnv;
using testing::kToolDirectory;
using testing::Sandbox;
using testing::ToolCall;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(PosixEnvPaths, SystemPathsMapBelowTheRootAndNeverEscapeIt) {
  Sandbox box;
  Env& env = box.env();
  const std::string& root = box.root();
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/fstab", "/etc/fstab"},
      {"/Library/Preferences/Vorn/", "/Library/Preferences/Vorn/"},
      {"/", ""},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/Library/Preferences/Vorn/../../../../../x.cfgp", "/x.cfgp"},
      {"//var/./run//a", "/var/run/a"},
      {"relative/../../..", ""},
  };
  for (const auto& [path, below] : cases) EXPECT_EQ(env.hostPath(path), root + below) << path;
  EXPECT_EQ(newPosixEnv("/")->hostPath("/etc/fstab"), "/etc/fstab");
  EXPECT_EQ(newPosixEnv("")->hostPath("/var/run/x.pid"), "/var/run/x.pid");
  EXPECT_EQ(newPosixEnv("/tmp/r///")->hostPath("/etc/fstab"), "/tmp/r/etc/fstab");
  // A file named through ".." lands inside the root, not beside it.
  const std::string outsideName = "kolt-escape-" + std::to_string(::getpid());
  ASSERT_EQ(writeFileAtomically(env, "/../../" + outsideName, "x", 0644), 0);
  EXPECT_TRUE(box.exists("/" + outsideName));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root).parent_path() / outsideName));
}

TEST(PosixEnvFiles, NulsFifosAndDirectoriesAreRefusedAtOnce) {
  Sandbox box;
  box.writeFile("/etc/fstab", "real");
  // An embedded NUL would name a shorter path.
  const std::string withNul("/etc/fstab\0.cfgp", 16);
  std::string contents;
  EXPECT_EQ(box.env().readFile(withNul, &contents), EINVAL);
  EXPECT_EQ(writeFileAtomically(box.env(), withNul, "clobbered", 0644), EINVAL);
  EXPECT_EQ(box.env().removeFile(withNul), EINVAL);
  EXPECT_EQ(box.readFile("/etc/fstab"), "real");
  // A FIFO at a document's path must not hang the reader.
  ASSERT_EQ(::mkfifo(box.hostPath("/etc/fifo").c_str(), 0644), 0);
  EXPECT_EQ(box.env().readFile("/etc/fifo", &contents), EINVAL);
  EXPECT_EQ(box.env().readFile("/etc", &contents), EISDIR);
  EXPECT_EQ(box.env().readFile("/etc/missing", &contents), ENOENT);
  box.writeFile("/var/db/file", "x");
  EXPECT_EQ(box.env().createDirectories("/var/db/file", 0755), ENOTDIR);
  EXPECT_NE(box.env().createDirectories("/var/db/file/sub", 0755), 0);
  EXPECT_EQ(box.env().createDirectories("/var/db/dir/", 0755), 0);
  EXPECT_EQ(box.env().createDirectories("/var/db/dir", 0755), 0);  // already there
}

TEST(PosixEnvFiles, ModesAreExactFromTheFirstByteWhateverTheUmask) {
  Sandbox box;
  const std::string secret = "/Library/Preferences/Vorn/.auth_secret";
  {
    const ScopedUmask loose(0);  // a umask that narrows nothing
    testing::CreationModeEnv watcher(&box.env());
    box.writeFile(secret, "old secret", 0644);
    ASSERT_EQ(writeFileAtomically(watcher, secret, "s3cret", 0600), 0);
    ASSERT_EQ(watcher.modesAtCreation.size(), 1u);
    const auto& [temporary, mode] = *watcher.modesAtCreation.begin();
    EXPECT_EQ(parentDirectory(temporary), "/Library/Preferences/Vorn");
    EXPECT_NE(temporary, secret);
    EXPECT_EQ(mode, 0600u);
    // The secret replaces a wider file and takes its own mode with it.
    EXPECT_EQ(box.fileMode(secret), 0600u);
    EXPECT_EQ(box.readFile(secret), "s3cret");
  }
  const ScopedUmask strict(0077);
  ASSERT_EQ(writeFileAtomically(box.env(), "/Library/Preferences/Vorn/fsports", "p", 0644), 0);
  EXPECT_EQ(box.fileMode("/Library/Preferences/Vorn/fsports"), 0644u);
  ASSERT_EQ(box.env().createDirectories("/Library/Logs/Vorn/data", 0755), 0);
  EXPECT_EQ(box.fileMode("/Library/Logs/Vorn/data"), 0755u);
  EXPECT_EQ(box.fileMode("/Library/Logs/Vorn"), 0755u);
  ASSERT_EQ(box.env().setPermissions("/Library/Preferences/Vorn/fsports", 0640), 0);
  FileInfo info;
  ASSERT_EQ(box.env().fileInfo("/Library/Preferences/Vorn/fsports", &info), 0);
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_EQ(info.size, 1u);
}

TEST(PosixEnvFiles, DatesAndListingsSurviveFractionsOldDatesAndADanglingLink) {
  Sandbox box;
  const std::string dir = "/Library/Preferences/Vorn";
  box.writeFile(dir + "/vol1.cfg", "1");
  box.makeDirectory(dir + "/sub");
  ASSERT_EQ(::symlink("/nowhere/at/all", box.hostPath(dir + "/dangling").c_str()), 0);
  Env& env = box.env();
  FileInfo info;
  for (const double when : {700000000.25, 0.0, -31622400.5, 4102444800.0, 600000000.0}) {
    ASSERT_EQ(env.setModificationTime(dir + "/vol1.cfg", when), 0) << when;
    ASSERT_EQ(env.fileInfo(dir + "/vol1.cfg", &info), 0);
    EXPECT_NEAR(info.modificationTime, when, 1e-6);
  }
  EXPECT_EQ(env.setModificationTime(dir + "/vol1.cfg", NAN), EINVAL);
  EXPECT_EQ(env.setModificationTime(dir + "/missing", 1.0), ENOENT);
  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(env.listDirectory(dir, &entries), 0);
  std::map<std::string, DirectoryEntry> byName;
  for (const auto& e : entries) byName[e.name] = e;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["vol1.cfg"].modificationTime, 600000000);
  EXPECT_FALSE(byName["vol1.cfg"].isDirectory);
  EXPECT_TRUE(byName["sub"].isDirectory);
  EXPECT_TRUE(byName.count("dangling"));
  EXPECT_EQ(env.listDirectory("/no/such/dir", &entries), ENOENT);
  EXPECT_TRUE(entries.empty());
}

TEST(PosixEnvFiles, ResolvePathFollowsLinksAndRefusesOnesLeadingOutOfTheRoot) {
  Sandbox box;
  Env& env = box.env();
  box.writeFile("/Volumes/data/file", "x");
  const std::pair<const char*, const char*> links[] = {
      {"/etc/absolute-inside", "/Volumes/data"},  // a host path: the host's /Volumes
      {"/etc/relative", "../Volumes/data"},
      {"/etc/climbing", "../../../../../../../../tmp"},
      {"/etc/outside", "/tmp"}};
  for (const auto& [link, target] : links) {
    ASSERT_EQ(::symlink(target, box.hostPath(link).c_str()), 0);
  }
  std::string resolved;
  EXPECT_EQ(env.resolvePath("/etc/absolute-inside", &resolved), ENOENT);
  ASSERT_EQ(env.resolvePath("/etc/relative/file", &resolved), 0);
  EXPECT_EQ(resolved, "/Volumes/data/file");
  ASSERT_EQ(env.resolvePath("/", &resolved), 0);
  EXPECT_EQ(resolved, "/");
  EXPECT_EQ(env.resolvePath("/etc/climbing", &resolved), EXDEV);
  EXPECT_EQ(env.resolvePath("/etc/outside", &resolved), EXDEV);
  EXPECT_EQ(env.resolvePath("/etc/missing", &resolved), ENOENT);
}

// A live job signalled through its PID file, and one whose file is older
// than it: the controller-certificate and upgrade tests.
TEST(PosixEnvServices, SignalJobRefusesWhatIsNotAPidOrNoJobsLabel) {
  Sandbox box;
  Env& env = box.env();
  EXPECT_EQ(env.signalJob("com.orvat.absent", SIGTERM), ENOENT);
  for (const char* text : {"", "0", "1", "-1", "12abc", " ", "99999999999999"}) {
    box.writeFile("/var/run/bad.pid", text);
    EXPECT_EQ(env.signalJob("bad", 0), ESRCH) << '"' << text << '"';
  }
  box.writeFile("/etc/evil.pid", std::to_string(::getpid()));
  for (const char* label : {"", "../../etc/evil", "a/b", ".hidden"}) {
    EXPECT_EQ(env.signalJob(label, 0), EINVAL) << label;
  }
}

// One identity per host, whoever asks: derived from the machine ID (which
// stays unpublished), product_uuid only without one, ENOENT without both.
TEST(PosixEnvIdentity, TheHardwareUUIDIsTheMachineIdsApplicationSpecificForm) {
  Sandbox box;
  const auto identity = [&box] {
    std::array<std::uint8_t, 16> uuid{};
    const int rc = box.env().hardwareUUID(&uuid);
    return rc == 0 ? formatUUID(uuid) : "error " + std::to_string(rc);
  };
  EXPECT_EQ(identity(), "error " + std::to_string(ENOENT));
  box.setHardwareUUID("4C4C4544-0042-3510-8052-B3C04F4E3232");
  EXPECT_EQ(identity(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
  box.writeFile("/etc/machine-id", "not a machine id\n");
  EXPECT_EQ(identity(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
  // Values from an independent HMAC-SHA256 (Python's hmac): a changed
  // derivation would give every installed host a new identity.
  box.writeFile("/etc/machine-id", "00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(identity(), "513238CB-10A4-401B-A4F7-14853AD3A607");
  box.removeFile("/sys/class/dmi/id/product_uuid");  // as a non-root caller sees it
  EXPECT_EQ(identity(), "513238CB-10A4-401B-A4F7-14853AD3A607");
  box.setHostName("mdc-1.example\n");
  std::string name;
  ASSERT_EQ(box.env().hostName(&name), 0);
  EXPECT_EQ(name, "mdc-1.example");
}

std::string bigText(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 7) % 61);
  return text;
}

ProcessSpec specFor(const std::string& executable, std::vector<std::string> arguments = {}) {
  ProcessSpec spec;
  spec.executable = executable;
  spec.arguments = std::move(arguments);
  return spec;
}

// `spec` with both outputs read back through pipes.
ProcessSpec piped(ProcessSpec spec) {
  spec.standardOutput = StreamSpec::pipe();
  spec.standardError = StreamSpec::pipe();
  return spec;
}

// `spec` fed `input` through a pipe.
ProcessSpec fed(ProcessSpec spec, std::string input) {
  spec.standardInput = StreamSpec::pipe();
  spec.input = std::move(input);
  return spec;
}

ProcessResult ran(Sandbox& box, const ProcessSpec& spec, bool wait = true) {
  ProcessResult result;
  EXPECT_EQ(box.env().runProcess(spec, wait, &result), 0);
  return result;
}

// A sandbox whose /bin/sh is the host's.
struct ShellBox : Sandbox {
  ShellBox() {
    makeDirectory("/bin");
    EXPECT_EQ(::symlink("/bin/sh", hostPath("/bin/sh").c_str()), 0);
  }
};

ProcessSpec shell(const std::string& script) {
  return specFor("/bin/sh", {"-c", script});
}

TEST(PosixEnvProcess, WaitedChildGetsItsArgumentsAndInputAndReportsStatusAndBothOutputs) {
  Sandbox box;
  const std::string tool = box.installTool("qmadmin");
  // More than a pipe holds on both streams at once: a reader that drains one
  // stream before the other deadlocks here.
  const std::string out = bigText(1 << 20, 'a');
  const std::string err = bigText((1 << 20) + 17, 'A');
  box.setToolOutput("qmadmin", out, err);
  box.setToolExitStatus("qmadmin", 3);

  const ProcessSpec spec =
      specFor(tool, {"-s", "start vol1", "", "tab\there", "line\nfeed", "back\\slash"});
  const ProcessResult result = ran(box, piped(spec));
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_GT(result.pid, 0);
  EXPECT_TRUE(result.output == out);
  EXPECT_TRUE(result.errorOutput == err);

  EXPECT_EQ(box.toolCalls(), (std::vector<ToolCall>{{"qmadmin", spec.arguments, "", result.pid}}));

  // Large input is fed while the output is drained.
  const std::string echo = box.installTool("pdcfgconvert");
  box.echoToolInput("pdcfgconvert");  // writes as it reads: needs both at once
  const ProcessSpec echoSpec = piped(fed(specFor(echo), bigText(3 << 20, '0')));
  const ProcessResult echoed = ran(box, echoSpec);
  EXPECT_EQ(echoed.exitStatus, 0);
  EXPECT_TRUE(echoed.output == echoSpec.input);
  EXPECT_TRUE(box.toolCalls("pdcfgconvert") ==
              (std::vector<ToolCall>{{"pdcfgconvert", {}, echoSpec.input, echoed.pid}}));
}

TEST(PosixEnvProcess, AWaitedChildEndsWhenItStopsReadingDiesOfASignalOrLeavesADaemon) {
  ShellBox box;
  // No SIGPIPE reaches us.
  EXPECT_EQ(ran(box, fed(shell("exit 4"), bigText(4 << 20, 'x'))).exitStatus, 4);
  EXPECT_EQ(ran(box, shell("kill -TERM $$")).exitStatus, 128 + SIGTERM);
  // The background job keeps both output pipes open long after its parent
  // has exited.
  const ProcessResult result =
      ran(box, piped(shell("sleep 1000 & echo $!; echo started >&2; exit 6")));
  const pid_t daemon = static_cast<pid_t>(std::atol(result.output.c_str()));
  if (daemon > 1) ::kill(daemon, SIGKILL);
  EXPECT_GT(daemon, 1);
  EXPECT_EQ(result.errorOutput, "started\n");
  EXPECT_EQ(result.exitStatus, 6);
}

TEST(PosixEnvProcess, ChildSeesOnlyItsStandardStreamsAndTheSandboxRoot) {
  ShellBox box;
  // A descriptor that someone opened without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  ::setenv("KOLT_ROOT", "/somewhere/else", 1);
  const ProcessResult result = ran(box, piped(shell("echo \"$KOLT_ROOT\"; ls /proc/$$/fd")));
  ::unsetenv("KOLT_ROOT");
  ::close(77);
  ::close(leaked);
  std::istringstream lines(result.output);
  std::string rootLine;
  std::getline(lines, rootLine);
  EXPECT_EQ(rootLine, box.root());
  std::set<int> fds;
  for (std::string fd; lines >> fd;) fds.insert(std::atoi(fd.c_str()));
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
}

TEST(PosixEnvProcess, ChildNotWaitedForRunsOnAndNeitherItNorAFailedStartBecomesOurZombie) {
  Sandbox box;
  const std::string tool = box.installTool("vornctl");
  box.holdTool("vornctl");
  // More input than a pipe holds.
  const ProcessSpec spec = piped(fed(specFor(tool, {"unloadProfile"}), bigText(200000, 'k')));
  const ProcessResult result = ran(box, spec, /*wait=*/false);
  ASSERT_GT(result.pid, 0);
  EXPECT_EQ(result.exitStatus, -1);

  EXPECT_TRUE(box.waitForToolCalls(1) ==
              (std::vector<ToolCall>{{"vornctl", spec.arguments, spec.input, result.pid}}));
  // A failed exec is the start's error, waited for or not.
  const std::string notExecutable = std::string(kToolDirectory) + "not-executable";
  box.writeFile(notExecutable, "#!/bin/sh\n", 0644);
  for (const bool wait : {true, false}) {
    ProcessResult failed;
    EXPECT_EQ(box.env().runProcess(specFor("/System/missing-tool"), wait, &failed), ENOENT);
    EXPECT_EQ(box.env().runProcess(specFor(notExecutable), wait, &failed), EACCES);
    EXPECT_EQ(box.env().runProcess(specFor("/etc"), wait, &failed), EACCES);
  }
  // The held tool still runs, and is not our child (nor is the one that
  // started it); the failed starts left nothing behind either.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  box.releaseTool("vornctl");
}

TEST(PosixEnvProcess, OutputAppendsToAnExistingFileButNeverCreatesOne) {
  Sandbox box;
  const std::string tool = box.installTool("launchctl", "/bin/");
  box.setToolOutput("launchctl", "out line\n", "err line\n");
  box.writeFile("/var/log/tool.log", "before\n", 0640);

  ProcessSpec spec = specFor(tool, {"load"});
  spec.standardOutput = StreamSpec::appendTo("/var/log/tool.log");
  spec.standardError = StreamSpec::appendTo("/var/log/tool.log");
  ran(box, spec);
  EXPECT_EQ(box.readFile("/var/log/tool.log"), "before\nout line\nerr line\n");
  EXPECT_EQ(box.fileMode("/var/log/tool.log"), 0640u);

  spec.standardOutput = StreamSpec::appendTo("/var/log/missing.log");
  spec.standardError = StreamSpec::null();
  EXPECT_EQ(ran(box, spec).exitStatus, 0);
  EXPECT_FALSE(box.exists("/var/log/missing.log"));
  EXPECT_EQ(box.toolCalls("launchctl").size(), 2u);
}

constexpr const char* kDir = "/Library/Preferences/Vorn";
constexpr const char* kTarget = "/Library/Preferences/Vorn/config.plist";
const std::string kOld = "the old document, whole\n";
const std::string kNew = std::string(100000, 'n') + "the new document, whole\n";

// What the directory holds besides the target: temporary files left behind.
std::vector<std::string> leftovers(const Sandbox& box) {
  std::vector<std::string> names = box.listNames(kDir);
  std::erase(names, "config.plist");
  return names;
}

int stepsOfOneWrite() {
  Sandbox probe;
  FaultEnv counter(&probe.env());
  EXPECT_EQ(writeFileAtomically(counter, kTarget, kNew, 0600), 0);
  return counter.steps();
}

TEST(AtomicWrite, AFailureAtEveryStepLeavesTheOldFileOrTheWholeNewOne) {
  const int steps = stepsOfOneWrite();
  for (const bool oldExists : {true, false}) {
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("failing step " + std::to_string(k) + (oldExists ? " over a file" : ""));
      Sandbox box;
      if (oldExists) box.writeFile(kTarget, kOld);
      FaultEnv env(&box.env());
      env.failStep(k, EIO);
      EXPECT_EQ(writeFileAtomically(env, kTarget, kNew, 0600), EIO);
      const auto contents = box.readFile(kTarget);
      // Only the last step, the directory sync, comes after the rename.
      if (k == steps) {
        EXPECT_EQ(contents, kNew);
        EXPECT_EQ(box.fileMode(kTarget), 0600u);
      } else {
        EXPECT_EQ(contents, oldExists ? std::optional(kOld) : std::nullopt);
      }
      EXPECT_TRUE(leftovers(box).empty());
    }
  }
}

TEST(AtomicWrite, PowerLossAtAnyPointLeavesTheOldOrTheNewFileNeverATornOne) {
  const int steps = stepsOfOneWrite();
  int sawOld = 0, sawNew = 0;
  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE("power lost after step " + std::to_string(k));
    Sandbox box;
    box.writeFile(kTarget, kOld);
    FaultEnv env(&box.env());
    env.crashAfterSteps(k);
    EXPECT_EQ(writeFileAtomically(env, kTarget, kNew, 0644) == 0, k == steps);
    ASSERT_EQ(env.crash(), 0);
    const auto contents = box.readFile(kTarget);
    ASSERT_TRUE(contents.has_value());
    EXPECT_TRUE(*contents == kOld || *contents == kNew) << contents->size() << " bytes";
    sawOld += *contents == kOld;
    sawNew += *contents == kNew;
    EXPECT_TRUE(leftovers(box).empty());
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_EQ(sawNew, 1);  // only once the directory sync is done
}

// A writer killed in the middle of its writes leaves its temporary file; a
// later write of the same file removes it once no live writer can hold it,
// and leaves other files' temporary files alone.
TEST(AtomicWrite, ALaterWriteRemovesTheTemporaryFilesOfAKilledWriter) {
  Sandbox box;
  box.writeFile(kTarget, kOld);
  const std::string big(8 << 20, 'b');
  for (int attempt = 0; attempt < 50 && leftovers(box).empty(); ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) writeFileAtomically(box.env(), kTarget, big, 0600);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + attempt));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  const std::vector<std::string> killed = leftovers(box);
  ASSERT_FALSE(killed.empty()) << "no write was caught half-way";
  box.writeFile(std::string(kDir) + "/fsports.kolt-tmp-0123456789abcdef", "another file's");

  // Young, it may still be a live writer's.
  ASSERT_EQ(writeFileAtomically(box.env(), kTarget, kNew, 0600), 0);
  EXPECT_EQ(leftovers(box).size(), killed.size() + 1);
  // A quarter of an hour later, one more write leaves none of the target's.
  FaultEnv later(&box.env());
  later.fakeClock(box.env().now() + 16 * 60);
  ASSERT_EQ(writeFileAtomically(later, kTarget, kNew, 0600), 0);
  EXPECT_EQ(leftovers(box), std::vector<std::string>{"fsports.kolt-tmp-0123456789abcdef"});
  EXPECT_EQ(box.readFile(kTarget), kNew);
}

}  // namespace
}  // namespace kolt
