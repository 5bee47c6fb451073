// Everything kolt exports, for callers that want one include.
#ifndef KOLT_KOLT_H
#define KOLT_KOLT_H

#include "kolt/build.h"
#include "kolt/change_check.h"
#include "kolt/change_plan.h"
#include "kolt/change_wait.h"
#include "kolt/config_history.h"
#include "kolt/constants.h"
#include "kolt/archivable.h"
#include "kolt/controller_helpers.h"
#include "kolt/daemon_channel.h"
#include "kolt/directory.h"
#include "kolt/directory_records.h"
#include "kolt/env.h"
#include "kolt/error.h"
#include "kolt/export.h"
#include "kolt/lifecycle.h"
#include "kolt/local_config.h"
#include "kolt/log.h"
#include "kolt/mount_table.h"
#include "kolt/plist.h"
#include "kolt/profiles.h"
#include "kolt/replace_file.h"
#include "kolt/server_requests.h"
#include "kolt/upgrade.h"
#include "kolt/volume_files.h"

#endif  // KOLT_KOLT_H
