// Waiting for the SAN configuration's change on private slapd servers: the
// replicating pair (content synchronization) and a single server without it
// (polling).
#include "kolt/change_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/sandbox.h"
#include "fixtures/shared_slapd_test.h"
#include "kolt/change_check.h"
#include "unit/sync/change_check_support.h"

namespace kolt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Saves the SAN's record with a new revision (or another SAN's record).
void save(Slapd& server, const char* sanName = kSanName) {
  // Opens an administrator node on the server, and stops the helper if none opens.
  auto node = adminNodeOn(server);
  ASSERT_TRUE(node);
  const std::string name = sanName;
  const std::string secret = kSecret;
  // The SAN's configuration is created with the secret the first time only; later saves update it.
  if (!getVornConfig(*node, &name, nullptr)) {
    ASSERT_EQ(createNewVornConfig(*node, &name, &secret, nullptr), 0);
  }
  Value config = publishedConfig(stringArray({server.ldapUrl()}), kRevision1);
  globalsOf(config).set("sanName", name);
  // newRevision is true, so every save publishes a new revision even though the content is the
  // same, and that new revision is what wakes a waiting member.
  ASSERT_EQ(saveVornConfig(*node, config, &name, /*newRevision=*/true, nullptr), 0);
}

// The result of one wait: its return code, whether a change was seen, how long it took, and the
// error.
struct Outcome {
  int rc = 0;
  bool changed = false;
  double seconds = 0;
  ErrorSlot error;
};

// Waits as the member while `meanwhile` runs on a second thread after a
// moment (so that the wait has begun).
template <class Meanwhile>
Outcome waitWhile(Sandbox& member, double timeout, Meanwhile meanwhile) {
  // The wait runs on this thread inside the member's sandbox environment, and the other thread
  // sleeps 300 ms first so the wait has begun before meanwhile acts.
  ScopedEnv use(&member.env());
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    meanwhile();
  });
  Outcome o;
  const auto start = Clock::now();
  o.rc = waitForSanConfigChange(timeout, &o.changed, &o.error);
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Joining before the return keeps the lambda's captured references valid until meanwhile has
  // finished.
  other.join();
  return o;
}

class WaitChangePairTest : public SharedSlapdPairTest {
 protected:
  void SetUp() override {
    SharedSlapdPairTest::SetUp();
    if (HasFatalFailure()) return;
    // The save runs in a separate administrator sandbox, not in the member's environment.
    Sandbox admin;
    ScopedEnv use(&admin.env());
    save(*a_);
    member_.setHardwareUUID(kMemberUUID);
    // The member is given only a_'s URL, so a save on b_ can reach it only through replication.
    makeMember(member_, stringArray({a_->ldapUrl()}));
  }
  Sandbox member_;
};

TEST_F(WaitChangePairTest, ASaveOnEitherProviderWakesTheMemberAnotherSansDoesNot) {
  // A save to another SAN's record does not wake the member; the wait runs out its 2-second
  // time-out and still returns 0.
  const Outcome other = waitWhile(member_, 2, [&] { save(*a_, "Another SAN"); });
  EXPECT_EQ(other.rc, 0) << printed(other.error);
  EXPECT_FALSE(other.changed);
  EXPECT_GE(other.seconds, 2) << "the time-out ends it";
  for (Slapd* server : {a_, b_}) {
    const Outcome o = waitWhile(member_, 60, [&] { save(*server); });
    EXPECT_EQ(o.rc, 0) << printed(o.error);
    EXPECT_TRUE(o.changed);
    EXPECT_LT(o.seconds, 30) << "woken by the save, not the time-out";
  }
  // A save since the last check counts at once.
  {
    ScopedEnv use(&member_.env());
    // qmadmin is installed in the member's sandbox for the check that follows.
    member_.installTool("qmadmin");
    std::uint32_t mask = 0;
    // The check takes note of the current state, so the save after it is a change since the last
    // check.
    ASSERT_EQ(checkSanConfigChange(&mask, nullptr), 0);
  }
  save(*a_);
  // meanwhile does nothing here: the save came before the wait, and the wait still reports it
  // quickly.
  const Outcome o = waitWhile(member_, 60, [] {});
  EXPECT_EQ(o.rc, 0) << printed(o.error);
  EXPECT_TRUE(o.changed);
  EXPECT_LT(o.seconds, 30);
}

TEST_F(WaitChangePairTest, AStoppedServerEndsTheWaitWithAnError) {
  // Stopping a_ drops the member's connection, which gives a nonzero return well before the
  // 120-second time-out.
  const Outcome o = waitWhile(member_, 120, [&] { a_->stop(); });
  EXPECT_NE(o.rc, 0);
  EXPECT_FALSE(o.changed);
  EXPECT_LT(o.seconds, 60) << "the lost connection ends the wait";
}

TEST(WaitChangeTest, AServerWithoutChangeNotificationIsPolled) {
  std::string error;
  // One server started with no options, and no replication partner, so the member has to poll it.
  std::unique_ptr<Slapd> server = Slapd::start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  {
    Sandbox admin;
    ScopedEnv use(&admin.env());
    save(*server);
  }
  Sandbox member;
  member.setHardwareUUID(kMemberUUID);
  makeMember(member, stringArray({server->ldapUrl()}));
  const Outcome o = waitWhile(member, 60, [&] { save(*server); });
  EXPECT_EQ(o.rc, 0) << printed(o.error);
  EXPECT_TRUE(o.changed);
  EXPECT_LT(o.seconds, 30);

  Sandbox nobody;
  ScopedEnv use(&nobody.env());
  bool changed = true;
  // With no config.plist the wait returns 505, a negative time-out gives 22, and a null result
  // pointer gives 14.
  EXPECT_EQ(waitForSanConfigChange(1, &changed), 505) << "no config.plist";
  EXPECT_EQ(waitForSanConfigChange(-1, &changed), 22);
  EXPECT_EQ(waitForSanConfigChange(1, nullptr), 14);
}

}  // namespace
}  // namespace kolt::testing
