// PosixEnv's child processes, driven through the recording stand-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "kolt/env.h"

namespace kolt {
namespace {

using testing::kToolDirectory;
using testing::Sandbox;
using testing::ToolCall;

// Builds text that repeats every 61 bytes, with each byte depending on its position. With seed
// 'a', bytes 0, 1 and 2 are 'a', 'h' and 'o', and byte 9 is 'a' + 63 % 61 = 'c'. A shift by
// anything other than a multiple of 61 fails the comparison.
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

// If runProcess fails, the EXPECT records the failure and a default result is returned, so the
// caller's checks still run.
ProcessResult ran(Sandbox& box, const ProcessSpec& spec, bool wait = true) {
  ProcessResult result;
  EXPECT_EQ(box.env().runProcess(spec, wait, &result), 0);
  return result;
}

// A sandbox whose /bin/sh is the host's.
struct ShellBox : Sandbox {
  // The sandbox's /bin/sh is an absolute link to the host's shell, so shell() specs reach a real
  // shell through the root.
  ShellBox() {
    makeDirectory("/bin");
    EXPECT_EQ(::symlink("/bin/sh", hostPath("/bin/sh").c_str()), 0);
  }
};

ProcessSpec shell(const std::string& script) {
  return specFor("/bin/sh", {"-c", script});
}

// The parent pid of a live process, from /proc.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix, and atol after the five characters skips the
    // whitespace before the number. The function returns -1 if the process is gone or has no such
    // line.
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  }
  return -1;
}

TEST(PosixEnvProcess, WaitedChildGetsItsArgumentsAndReportsStatusAndBothOutputs) {
  Sandbox box;
  const std::string tool = box.installTool("qmadmin");
  // More than a pipe holds on both streams at once: a reader that drains one
  // stream before the other deadlocks here.
  const std::string out = bigText(1 << 20, 'a');
  // The extra 17 bytes make the two streams differ in size, so swapped outputs fail.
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

  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "qmadmin");
  // The tool recorded its own pid, which must match the pid reported for the run.
  EXPECT_EQ(calls[0].pid, result.pid);
  EXPECT_EQ(calls[0].arguments, spec.arguments);
}

TEST(PosixEnvProcess, LargeInputIsFedWhileOutputIsDrained) {
  Sandbox box;
  const std::string tool = box.installTool("pdcfgconvert");
  box.echoToolInput("pdcfgconvert");  // writes as it reads: needs both at once
  const ProcessSpec spec = piped(fed(specFor(tool), bigText(3 << 20, '0')));
  const ProcessResult result = ran(box, spec);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.output == spec.input);
  ASSERT_EQ(box.toolCalls().size(), 1u);
  EXPECT_TRUE(box.toolCalls()[0].input == spec.input);
}

TEST(PosixEnvProcess, AWaitedChildEndsWhenItStopsReadingDiesOfASignalOrLeavesADaemon) {
  ShellBox box;
  // No SIGPIPE reaches us.
  EXPECT_EQ(ran(box, fed(shell("exit 4"), bigText(4 << 20, 'x'))).exitStatus, 4);
  // A child killed by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(ran(box, shell("kill -TERM $$")).exitStatus, 128 + SIGTERM);
  // The background job keeps both output pipes open long after its parent
  // has exited.
  const ProcessResult result =
      ran(box, piped(shell("sleep 1000 & echo $!; echo started >&2; exit 6")));
  const pid_t daemon = static_cast<pid_t>(std::atol(result.output.c_str()));
  // The guard keeps kill away from 0, -1 and 1 if the output did not parse, since kill(0) would
  // signal this test's own process group. atol stops at the newline after the pid.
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
  // Fd 77 is open in the parent without close-on-exec. The child's listing below must not show it.
  ASSERT_EQ(::dup2(leaked, 77), 77);
  ::setenv("KOLT_ROOT", "/somewhere/else", 1);
  // KOLT_ROOT set in the parent must not reach the child, which sees the sandbox root instead. $$
  // is the shell's pid, so ls lists the shell's own descriptors.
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

TEST(PosixEnvProcess, ChildNotWaitedForRunsOnAndNeverBecomesOurZombie) {
  Sandbox box;
  const std::string tool = box.installTool("vornctl");
  box.holdTool("vornctl");
  // More input than a pipe holds.
  const ProcessSpec spec = piped(fed(specFor(tool, {"unloadProfile"}), bigText(200000, 'k')));
  const ProcessResult result = ran(box, spec, /*wait=*/false);
  ASSERT_GT(result.pid, 0);
  // A child that is not waited for reports an exit status of -1.
  EXPECT_EQ(result.exitStatus, -1);

  const std::vector<ToolCall> calls = box.waitForToolCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].pid, result.pid);
  EXPECT_EQ(calls[0].arguments, spec.arguments);
  EXPECT_TRUE(calls[0].input == spec.input);
  // Held, so still running: and not our child.
  EXPECT_NE(parentOf(result.pid), ::getpid());
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  box.releaseTool("vornctl");
}

TEST(PosixEnvProcess, ExecFailureIsTheStartsError) {
  Sandbox box;
  // The file starts with a shebang but has no execute bit, so exec fails with EACCES, as it does
  // for a directory.
  box.writeFile(std::string(kToolDirectory) + "not-executable", "#!/bin/sh\n", 0644);
  for (const bool wait : {true, false}) {
    ProcessResult result;
    EXPECT_EQ(box.env().runProcess(specFor("/System/missing-tool"), wait, &result), ENOENT);
    EXPECT_EQ(box.env().runProcess(specFor(std::string(kToolDirectory) + "not-executable"), wait,
                                   &result),
              EACCES);
    EXPECT_EQ(box.env().runProcess(specFor("/etc"), wait, &result), EACCES);
  }
  int status = 0;
  // Neither wait mode left a child or a zombie behind after a failed start.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left behind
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
  // Both streams append in the order written, and the file keeps its 0640 mode.
  EXPECT_EQ(box.readFile("/var/log/tool.log"), "before\nout line\nerr line\n");
  EXPECT_EQ(box.fileMode("/var/log/tool.log"), 0640u);

  spec.standardOutput = StreamSpec::appendTo("/var/log/missing.log");
  spec.standardError = StreamSpec::null();
  EXPECT_EQ(ran(box, spec).exitStatus, 0);
  // Appending to a missing file does not create it, and the tool still runs and exits 0.
  EXPECT_FALSE(box.exists("/var/log/missing.log"));
  EXPECT_EQ(box.toolCalls("launchctl").size(), 2u);
}

}  // namespace
}  // namespace kolt
