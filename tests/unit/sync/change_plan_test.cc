// The dry run's text and its C form. That the plan changes nothing and lists
// what the check then does is asserted by every change-check test, whose
// check() runs the dry run first (memory_member_test.h).
#include "kolt/change_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "unit/sync/change_check_support.h"
#include "unit/sync/memory_member_test.h"

namespace kolt::testing {
namespace {

class ChangePlanTest : public MemoryMemberTest {};

TEST_F(ChangePlanTest, TheCFormHandsOutThePlansText) {
  joinMember("CLIENT");
  machine_.sandbox().writeFile(vornFile("fsports"), "old ports\n");
  Value config = publishedConfig(stringArray({kUrl1, kUrl2}), kRevision2);
  globalsOf(config).findDictionary("controllers")->set(kMemberUUID, controllerEntry("m", "10.0.0.60"));
  publishConfig(config);
  std::uint32_t mask = 0;
  char* plan = nullptr;
  char* message = nullptr;
  EXPECT_EQ(planSanConfigChangeC(nullptr, nullptr, &mask, &plan, &message), 0);
  ASSERT_NE(plan, nullptr);
  const std::string text = plan;
  std::free(plan);
  EXPECT_EQ(mask, std::uint32_t(kChangeApplied | kChangeRole));
  EXPECT_NE(text.find("result 0 mask 0x03\n"), std::string::npos) << text;
  EXPECT_NE(text.find("set role CONTROLLER (was CLIENT)"), std::string::npos) << text;
  EXPECT_NE(text.find("write /Library/Preferences/Vorn/fsports (mode 0644)"), std::string::npos);
  EXPECT_EQ(message, nullptr);

  EXPECT_EQ(planSanConfigChangeC(nullptr, "<plist><dict>", &mask, &plan, &message), 22);
  EXPECT_EQ(plan, nullptr);
  ASSERT_NE(message, nullptr);
  std::free(message);
  EXPECT_EQ(planSanConfigChangeC(nullptr, nullptr, nullptr, nullptr, nullptr), 14);
}

}  // namespace
}  // namespace kolt::testing
