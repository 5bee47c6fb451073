// The one atomic writer under injected failures, power loss and a writer
// killed half-way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/fault_env.h"
#include "fixtures/sandbox.h"
#include "kolt/env.h"

namespace kolt {
namespace {

using testing::FaultEnv;
using testing::Sandbox;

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
