// The upgrade of an older installation, and the directories kolt writes into.
#include "kolt/upgrade.h"

#include <signal.h>

#include <cstring>

#include "config/tool_paths.h"
#include "host/notification_conversion.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/log.h"

namespace kolt {
namespace {

constexpr const char* kOldNotificationsPath = "/Library/Preferences/Vorn/notifications.plist";
constexpr const char* kNotificationsPath = "/Library/Preferences/Vorn/notifications3.plist";
constexpr const char* kEventMonitorLabel = "com.orvat.emond";
constexpr int kCurrentLevel = 2;

std::int64_t levelOf(const Value& document) {
  const Value* level = document.find("migratedVersion");
  if (level == nullptr) return 0;
  if (const Integer* i = level->asInteger()) return i->isUnsigned ? kCurrentLevel : i->bits;
  if (const double* d = level->asReal()) return static_cast<std::int64_t>(*d);
  return 0;
}

// Converts the old notification settings; an old file that does not parse
// counts as absent and stays where it is.
void convertOldNotifications(Env& env, const Value& local) {
  std::string bytes;
  if (env.readFile(kOldNotificationsPath, &bytes) != 0) return;
  std::optional<Value> old = parsePropertyList(bytes);
  if (!old || !old->isDictionary()) {
    log("vornd_migrate_23: ignoring unreadable %@", kOldNotificationsPath);
    return;
  }
  const std::optional<std::string> xml =
      writeXmlPropertyList(convertNotificationSettings(*old, local.findString("sanName")));
  if (!xml || writeFileAtomically(env, kNotificationsPath, *xml, 0644) != 0) {
    log("vornd_migrate_23: error writing %@", kNotificationsPath);
    return;
  }
  // No job, or no process behind it: nothing to tell.
  env.signalJob(kEventMonitorLabel, SIGHUP);
  if (const int rc = env.removeFile(kOldNotificationsPath); rc != 0) {
    log("vornd_migrate_23: unable to delete migrated old configuration %@, error %s",
        kOldNotificationsPath, std::strerror(rc));
  }
}

}  // namespace

void vorn_upgrade() {
  Env& env = currentEnv();
  std::optional<Value> local = loadConfigPlist();
  if (!local) return;
  const std::int64_t level = levelOf(*local);
  if (level >= kCurrentLevel) return;
  if (level <= 0) {
    convertOldNotifications(env, *local);
    const ProcessSpec migrate{
        std::string(kToolDirectory) + "vornctl", {"migrateVorn31"}, {}, {}, {}, {}};
    ProcessResult result;
    if (const int rc = env.runProcess(migrate, /*wait=*/true, &result); rc != 0) {
      log("vorn_upgrade: unable to run vornctl: %s", std::strerror(rc));
    }
    // The tool may have rewritten config.plist: raise the level in what it
    // left, never in the copy read before it ran.
    local = loadConfigPlist();
    if (!local) {
      log("vorn_upgrade: config.plist unreadable after migrateVorn31");
      return;
    }
  }
  local->set("migratedVersion", Value::integer(kCurrentLevel));
  if (!saveConfigPlist(*local)) log("vorn_upgrade: unable to write %@", kConfigPlistPath);
}

int buildAnVornDir(const std::string& path, ErrorSlot* error) {
  const int rc = currentEnv().makeDirectories(path, 0, 0, 0755, nullptr);
  if (rc == 0) return 0;
  setError(error, Error::fromErrno(rc));
  return 1;
}

int buildVornDirs(ErrorSlot* error) {
  for (const char* path :
       {"/Library/Preferences/Vorn/", "/Library/Logs/Vorn/data", "/Library/Logs/Vorn/debug"}) {
    if (buildAnVornDir(path, error) != 0) return 1;
  }
  return 0;
}

}  // namespace kolt
