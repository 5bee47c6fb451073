// The current Env, and the one atomic writer built on the Env's primitives.
#include "kolt/env.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/durable_replace.h"
#include "platform/thread_env.h"

namespace kolt {
namespace {

std::atomic<Env*> g_current{nullptr};
// Set by ThreadEnvScope: an Env for one thread's calls alone (a dry run).
thread_local Env* t_current = nullptr;

Env& defaultEnv() {
  static Env* env = newPosixEnv("/").release();  // lives as long as the process
  return *env;
}

constexpr std::string_view kTemporaryInfix = ".kolt-tmp-";
constexpr std::size_t kTemporaryHexDigits = 16;

// A temporary file older than this belongs to no live writer. Without a lock
// on the temporary file (the Env has none to offer), age tells: a write
// appends once, syncs and renames, which takes seconds even for a large
// document on a slow disk, so a quarter of an hour is far above any write's
// duration. Should a stalled writer's file be removed all the same, its
// rename fails and that write reports the failure; nothing is lost silently.
constexpr double kStaleTemporaryAgeSeconds = 15 * 60;

std::string temporaryNameFor(Env& env, const std::string& path) {
  const auto r = env.randomUUID();
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".kolt-tmp-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1],
                r[2], r[3], r[4], r[5], r[6], r[7]);
  return path + suffix;
}

bool isTemporaryNameOf(std::string_view name, std::string_view target) {
  if (name.size() != target.size() + kTemporaryInfix.size() + kTemporaryHexDigits) return false;
  if (name.substr(0, target.size()) != target ||
      name.substr(target.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return false;
  }
  const std::string_view hex = name.substr(target.size() + kTemporaryInfix.size());
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

WritableFile::~WritableFile() = default;
Env::Env() = default;
Env::~Env() = default;
bool Env::installedProfiles(std::vector<Array>*) { return false; }

int Env::listDirectoryNames(const std::string& path, std::vector<std::string>* names) {
  std::vector<DirectoryEntry> entries;
  const int rc = listDirectory(path, &entries);
  names->clear();
  for (DirectoryEntry& entry : entries) names->push_back(std::move(entry.name));
  return rc;
}

Env& currentEnv() {
  if (t_current != nullptr) return *t_current;
  Env* env = g_current.load(std::memory_order_acquire);
  return env ? *env : defaultEnv();
}

Env* setCurrentEnv(Env* env) { return g_current.exchange(env, std::memory_order_acq_rel); }

Env* setThreadEnv(Env* env) {
  Env* previous = t_current;
  t_current = env;
  return previous;
}

std::string parentDirectory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int removeTemporaryFiles(Env& env, const std::string& path, double minimumAgeSeconds) {
  const std::string directory = parentDirectory(path);
  const std::string target = path.substr(path.find_last_of('/') + 1);
  // Names only: every write comes here, and a directory of a thousand
  // volumes holds thousands of files; only the few candidates are looked at.
  std::vector<std::string> names;
  if (const int rc = env.listDirectoryNames(directory, &names); rc != 0) return rc;
  int first = 0;
  for (const std::string& name : names) {
    if (!isTemporaryNameOf(name, target)) continue;
    const std::string candidate = (directory == "/" ? "" : directory) + "/" + name;
    FileInfo info;
    if (env.fileInfo(candidate, &info) != 0 || info.isDirectory) continue;
    if (minimumAgeSeconds > 0 && env.now() - info.modificationTime < minimumAgeSeconds) continue;
    const int rc = env.removeFile(candidate);
    if (first == 0 && rc != 0 && rc != ENOENT) first = rc;
  }
  return first;
}

int writeFileAtomically(Env& env, const std::string& path, std::string_view contents, mode_t mode,
                        bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  // Leftovers of writers killed half-way; one that cannot be removed now is
  // tried again at the next write, so its failure does not fail this one.
  removeTemporaryFiles(env, path, kStaleTemporaryAgeSeconds);
  const std::string temporary = temporaryNameFor(env, path);
  std::unique_ptr<WritableFile> file;
  int rc = env.newWritableFile(temporary, mode, /*exclusive=*/true, &file);
  if (rc != 0) return rc;
  bool moved = false;
  rc = file->append(contents);
  if (rc != 0) {
    file->close();
  } else {
    rc = replaceDurably(
        [&] {
          const int syncRc = file->sync();
          const int closeRc = file->close();
          return syncRc != 0 ? syncRc : closeRc;
        },
        [&] {
          const int renameRc = env.renameFile(temporary, path);
          moved = renameRc == 0;
          return renameRc;
        },
        [&] { return env.syncDirectory(parentDirectory(path)); });
  }
  if (replaced != nullptr) *replaced = moved;
  if (rc != 0 && !moved) env.removeFile(temporary);
  return rc;
}

}  // namespace kolt
