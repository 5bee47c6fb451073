// The single-value files: reading, writing, removing, and the secret's mode.
// copyValue and update_from_file are exercised through the build and the
// change check, whose publish decisions depend on their changed flag.
#include "volumes/key_operations.h"

#include <gtest/gtest.h>

#include "fixtures/fault_env.h"
#include "fixtures/sandbox.h"
#include "kolt/volume_files.h"
#include "fixtures/recording_envs.h"

namespace kolt {
namespace {

using testing::CreationModeEnv;
using testing::FaultEnv;
using testing::FaultOp;
using testing::Sandbox;

constexpr const char* kSecretPath = "/Library/Preferences/Vorn/.auth_secret";

TEST(UpdateFromConfig, WritesRemovesAndLeavesEqualFilesAloneAndTheReaderReadsThemBack) {
  Sandbox sandbox;
  Dictionary globals;
  globals.set("fsports", "ports\n");
  update_from_config(globals, "fsports", "fsports", 0644);
  EXPECT_EQ(sandbox.readFile("/Library/Preferences/Vorn/fsports"), "ports\n");
  EXPECT_EQ(sandbox.fileMode("/Library/Preferences/Vorn/fsports"), 0644u);
  EXPECT_EQ(read_vorn_cfg_file("fsports"), "ports\n");

  // Equal text: not rewritten (its date stays).
  sandbox.setModificationTime("/Library/Preferences/Vorn/fsports", 1000);
  update_from_config(globals, "fsports", "fsports", 0644);
  EXPECT_EQ(sandbox.modificationTime("/Library/Preferences/Vorn/fsports"), 1000);

  // A value that is not text leaves the file alone.
  globals.set("fsports", Value::integer(3));
  update_from_config(globals, "fsports", "fsports", 0644);
  EXPECT_EQ(sandbox.readFile("/Library/Preferences/Vorn/fsports"), "ports\n");

  globals.erase("fsports");
  EXPECT_TRUE(update_from_config(globals, "fsports", "fsports", 0644));
  EXPECT_FALSE(sandbox.exists("/Library/Preferences/Vorn/fsports"));
  EXPECT_TRUE(update_from_config(globals, "fsports", "fsports", 0644));  // nothing to remove
  EXPECT_EQ(sandbox.listNames("/Library/Preferences/Vorn"), std::vector<std::string>{});
  EXPECT_EQ(read_vorn_cfg_file("fsports"), std::nullopt);
  sandbox.writeFile("/Library/Preferences/Vorn/binary", "\xFF\xFE");
  EXPECT_EQ(read_vorn_cfg_file("binary"), std::nullopt);
}

TEST(UpdateFromConfig, TheSecretIsNeverReadableByOthersNorLostToAFailedWrite) {
  Sandbox sandbox;
  CreationModeEnv env(&sandbox.env());
  ScopedEnv scoped(&env);
  // An equal secret in a file others can read is narrowed in place.
  sandbox.writeFile(kSecretPath, "first secret", 0644);
  Dictionary globals;
  globals.set("sharedSecret", "first secret");
  update_from_config(globals, ".auth_secret", "sharedSecret", 0600);
  EXPECT_EQ(sandbox.fileMode(kSecretPath), 0600u);
  EXPECT_EQ(sandbox.readFile(kSecretPath), "first secret");
  env.permissionChanges.clear();
  globals.set("sharedSecret", "second secret");
  update_from_config(globals, ".auth_secret", "sharedSecret", 0600);
  globals.set("sharedSecret", "third secret");
  update_from_config(globals, ".auth_secret", "sharedSecret", 0600);

  EXPECT_EQ(sandbox.readFile(kSecretPath), "third secret");
  EXPECT_EQ(sandbox.fileMode(kSecretPath), 0600u);
  // Every file that ever held it had mode 0600 before its first byte.
  ASSERT_EQ(env.modesAtCreation.size(), 2u);
  for (const auto& [path, mode] : env.modesAtCreation) {
    EXPECT_EQ(path.rfind(kSecretPath, 0), 0u) << path;
    EXPECT_EQ(mode, 0600u) << path;
  }
  EXPECT_TRUE(env.permissionChanges.empty());

  // A failed write is reported and keeps the old secret; the writer's own
  // failures are tested with the atomic writer.
  FaultEnv faults(&env);
  ScopedEnv failing(&faults);
  faults.failNth(FaultOp::kRename, 1, EIO);
  globals.set("sharedSecret", "fourth secret");
  EXPECT_FALSE(update_from_config(globals, ".auth_secret", "sharedSecret", 0600));
  EXPECT_EQ(sandbox.readFile(kSecretPath), "third secret");
}

}  // namespace
}  // namespace kolt
