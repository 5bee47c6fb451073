/*
 * Implements RecordingEnv with three pieces of state: a map of per-path shadows holding each file
 * as the run left it (bytes, mode, date, whether it exists, whether the run created it), a set of
 * directories the run created, and an ordered log of changes. Each file read checks the shadow
 * first and only falls back to the wrapped target Env when there is none. Writes, removals and
 * renames rewrite shadows and append to the log. Returned files, nodes and records hold a
 * reference to the env, so it must outlive them.
 */
#include "platform/recording_env.h"

#include <cerrno>

namespace kolt {
namespace {

// Text after the last slash, or the whole path when it has none: "/a/b" gives "b".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds the error returned for operations that have no dry form, with `what` leading the message.
Error notInADryRun(const char* what) {
  return Error(std::string(kDirectoryErrorDomain), 53,
               std::string(what) + " is not carried out in a dry run");
}

// Handle returned by newWritableFile: each append goes straight into the env's shadow bytes for
// the path, so a readFile right after sees them; sync and close have nothing to do.
class RecordingFile final : public WritableFile {
 public:
  RecordingFile(RecordingEnv& env, std::string path) : env_(env), path_(std::move(path)) {}
  int append(std::string_view data) override {
    env_.append(path_, data);
    return 0;
  }
  int sync() override { return 0; }
  int close() override { return 0; }

 private:
  RecordingEnv& env_;
  std::string path_;
};

// A record of the target's node: reads pass, every write is recorded and
// answered as done.
class RecordingRecord final : public DirectoryRecord {
 public:
  RecordingRecord(RecordingEnv& env, std::unique_ptr<DirectoryRecord> target)
      : env_(env), target_(std::move(target)) {}
  RecordType recordType() const override { return target_->recordType(); }
  const std::string& recordName() const override { return target_->recordName(); }
  std::optional<std::vector<std::string_view>> valuesForAttribute(Attribute attribute,
                                                                  ErrorSlot* error) override {
    return target_->valuesForAttribute(attribute, error);
  }
  bool setValues(Attribute, const std::vector<std::string>&, ErrorSlot*) override {
    return write("set values");
  }
  bool synchronize(ErrorSlot*) override { return true; }
  bool changePassword(const std::optional<std::string>&, const std::string&, ErrorSlot*) override {
    return write("change password");
  }
  bool addMemberRecord(const DirectoryRecord& member, ErrorSlot*) override {
    return write("add member " + member.recordName());
  }
  bool deleteRecord(ErrorSlot*) override { return write("delete"); }

 private:
  // Logs a kDirectoryWrite with the record name as path, mode 0 and `what` as the only argument;
  // deleteRecord on record "x" logs path "x" with arguments {"delete"}.
  bool write(std::string what) {
    env_.record({RecordedChange::Kind::kDirectoryWrite, recordName(), 0, {std::move(what)}});
    return true;
  }
  RecordingEnv& env_;
  std::unique_ptr<DirectoryRecord> target_;
};

// Wraps a node of the target: credentials, lookups and waits go through unchanged, each record it
// returns is wrapped so later writes on it are logged, and creating a record is logged and then
// refused.
class RecordingNode final : public DirectoryNode {
 public:
  RecordingNode(RecordingEnv& env, std::unique_ptr<DirectoryNode> target)
      : env_(env), target_(std::move(target)) {}
  const std::string& nodeName() const override { return target_->nodeName(); }
  bool setCredentials(std::string_view recordType, const std::string& recordName,
                      const std::string& password, ErrorSlot* error) override {
    return target_->setCredentials(recordType, recordName, password, error);
  }
  std::optional<std::vector<std::unique_ptr<DirectoryRecord>>> queryRecords(
      RecordType type, const std::string& recordName, Attribute returnAttribute,
      std::size_t maxResults, ErrorSlot* error) override {
    auto records = target_->queryRecords(type, recordName, returnAttribute, maxResults, error);
    if (records) {
      // Replaces each record in place with a wrapper that owns it, so the caller only ever holds
      // recording records.
      for (auto& record : *records) record = std::make_unique<RecordingRecord>(env_, std::move(record));
    }
    return records;
  }
  std::unique_ptr<DirectoryRecord> createRecord(RecordType, const std::string& recordName,
                                                const std::map<Attribute, std::vector<std::string>>&,
                                                ErrorSlot* error) override {
    // The attempt is logged before failing, so changes() still lists the record the run would have
    // created; the caller gets null and the error.
    env_.record({RecordedChange::Kind::kDirectoryWrite, recordName, 0, {"create"}});
    setError(error, notInADryRun("creating a record"));
    return nullptr;
  }
  bool customCall(int code, ErrorSlot* error) override {
    // Only the add-CA-certificates call counts as a change; other codes reach the target as they
    // are, while this one is logged as kTrustServer under the node's name and answered as done.
    if (code != kCustomCallClientAddCACerts) return target_->customCall(code, error);
    env_.record({RecordedChange::Kind::kTrustServer, nodeName()});
    return true;
  }
  std::optional<RecordChange> waitForRecordChange(RecordType type, const std::string& recordName,
                                                  const std::string* knownStamp,
                                                  double timeoutSeconds, ErrorSlot* error) override {
    return target_->waitForRecordChange(type, recordName, knownStamp, timeoutSeconds, error);
  }

 private:
  RecordingEnv& env_;
  std::unique_ptr<DirectoryNode> target_;
};

}  // namespace

// Log entries come first in order, then one kWriteFile per shadow that is still fresh and
// existing, in the map's path order; a renamed file logged its write at rename time, which also
// cleared fresh.
std::vector<RecordedChange> RecordingEnv::changes() const {
  std::vector<RecordedChange> out = log_;
  for (const auto& [path, shadow] : files_) {
    if (shadow.exists && shadow.fresh) {
      out.push_back({RecordedChange::Kind::kWriteFile, path, shadow.mode});
    }
  }
  return out;
}

// Any existing shadow counts, including a target file copied in by shadowOfExisting; a removed or
// unknown path gives null.
const std::string* RecordingEnv::writtenBytes(const std::string& path) const {
  auto it = files_.find(path);
  return it != files_.end() && it->second.exists ? &it->second.bytes : nullptr;
}

// Asks the target directly, ignoring shadows, so a path the run removed can still be found to be
// real.
bool RecordingEnv::existsForReal(const std::string& path) {
  FileInfo info;
  return EnvWrapper::fileInfo(path, &info) == 0;
}

// A known shadow is returned only while it exists; otherwise the target's file is read whole into
// a new shadow with its mode and date, and a missing path, a directory or a failed read gives null
// with nothing added.
RecordingEnv::Shadow* RecordingEnv::shadowOfExisting(const std::string& path) {
  if (auto it = files_.find(path); it != files_.end()) return it->second.exists ? &it->second : nullptr;
  FileInfo info;
  Shadow shadow;
  if (EnvWrapper::fileInfo(path, &info) != 0 || info.isDirectory ||
      EnvWrapper::readFile(path, &shadow.bytes) != 0) {
    return nullptr;
  }
  shadow.mode = info.mode;
  shadow.modificationTime = info.modificationTime;
  return &(files_[path] = std::move(shadow));
}

int RecordingEnv::readFile(const std::string& path, std::string* contents) {
  // A shadow, present or gone, hides the target's file entirely.
  if (auto it = files_.find(path); it != files_.end()) {
    if (!it->second.exists) return ENOENT;
    *contents = it->second.bytes;
    return 0;
  }
  return EnvWrapper::readFile(path, contents);
}

int RecordingEnv::newWritableFile(const std::string& path, mode_t mode, bool exclusive,
                                  std::unique_ptr<WritableFile>* file) {
  auto it = files_.find(path);
  // Existence follows the shadow when there is one, so an exclusive create succeeds over a file
  // the run removed.
  const bool exists = it != files_.end() ? it->second.exists : existsForReal(path);
  if (exclusive && exists) return EEXIST;
  Shadow& shadow = files_[path];
  // Truncates: whatever was there, the shadow becomes fresh and empty with the requested mode and
  // the current time, and the bytes arrive through the returned file's appends.
  shadow = Shadow{true, true, {}, mode, now()};
  *file = std::make_unique<RecordingFile>(*this, path);
  return 0;
}

int RecordingEnv::renameFile(const std::string& from, const std::string& to) {
  Shadow moved;
  if (auto it = files_.find(from); it != files_.end()) {
    if (!it->second.exists) return ENOENT;
    // The source may be a shadow or a target file copied in; either way its bytes, mode and date
    // move to `to`.
    moved = std::move(it->second);
  } else if (Shadow* real = shadowOfExisting(from)) {
    moved = std::move(*real);
  } else {
    return ENOENT;
  }
  // The source name is gone afterwards; it is a change only where it was
  // a file of the target (not the run's temporary file).
  if (existsForReal(from)) {
    // A gone shadow keeps reads of `from` failing although the target still holds the file.
    files_[from] = Shadow::gone();
    record({RecordedChange::Kind::kRemoveFile, from});
  } else {
    // Erasing lets later checks of `from` fall through to the target, which does not have it.
    files_.erase(from);
  }
  // Clearing fresh keeps changes() from listing `to` a second time, since its write is logged here
  // under the final name.
  moved.fresh = false;
  moved.exists = true;
  const mode_t mode = moved.mode;
  files_[to] = std::move(moved);
  // Writing "a.tmp" and renaming it to "a" logs one kWriteFile for "a" and, as "a.tmp" never
  // existed on the target, no removal.
  record({RecordedChange::Kind::kWriteFile, to, mode});
  return 0;
}

int RecordingEnv::removeFile(const std::string& path) {
  if (auto it = files_.find(path); it != files_.end()) {
    if (!it->second.exists) return ENOENT;
    const bool fresh = it->second.fresh;
    it->second = Shadow::gone();
    // A file the run created and removes again (a temporary file) is no change.
    if (!fresh || existsForReal(path)) record({RecordedChange::Kind::kRemoveFile, path});
    return 0;
  }
  // A path with no shadow must exist on the target; it then gets a gone shadow so later reads see
  // it absent.
  if (!existsForReal(path)) return ENOENT;
  files_[path] = Shadow::gone();
  record({RecordedChange::Kind::kRemoveFile, path});
  return 0;
}

int RecordingEnv::fileInfo(const std::string& path, FileInfo* info) {
  if (auto it = files_.find(path); it != files_.end()) {
    if (!it->second.exists) return ENOENT;
    *info = FileInfo{false, it->second.mode, it->second.bytes.size(), it->second.modificationTime};
    return 0;
  }
  // A directory the run created and the target lacks is reported as a directory with mode 0755 and
  // the current time.
  if (directories_.count(path) != 0 && EnvWrapper::fileInfo(path, info) != 0) {
    *info = FileInfo{true, 0755, 0, now()};
    return 0;
  }
  return EnvWrapper::fileInfo(path, info);
}

// Drops target entries that have a shadow, then adds each existing shadow directly inside the
// directory as a non-directory with its date; for "/d", shadows "/d/a" (existing), "/d/b" (gone)
// and "/d/e/f" yield "a" only, and a target entry "b" is dropped.
void RecordingEnv::mergeListing(const std::string& directory,
                                std::vector<DirectoryEntry>* entries) {
  // Root needs no extra slash: "/" gives prefix "/", "/d" gives "/d/".
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  std::vector<DirectoryEntry> merged;
  for (DirectoryEntry& entry : *entries) {
    if (files_.count(prefix + entry.name) == 0) merged.push_back(std::move(entry));
  }
  for (const auto& [path, shadow] : files_) {
    if (!shadow.exists || path.compare(0, prefix.size(), prefix) != 0 ||
        path.find('/', prefix.size()) != std::string::npos) {
      continue;
    }
    merged.push_back({baseName(path), shadow.modificationTime, false});
  }
  *entries = std::move(merged);
}

int RecordingEnv::listDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) {
  int rc = EnvWrapper::listDirectory(path, entries);
  // A directory only the run created lists as empty before the merge, so files written into it
  // still appear.
  if (rc == ENOENT && directories_.count(path) != 0) {
    entries->clear();
    rc = 0;
  }
  if (rc == 0) mergeListing(path, entries);
  return rc;
}

int RecordingEnv::listDirectoryNames(const std::string& path, std::vector<std::string>* names) {
  std::vector<DirectoryEntry> entries;
  const int rc = listDirectory(path, &entries);
  names->clear();
  for (DirectoryEntry& entry : entries) names->push_back(std::move(entry.name));
  return rc;
}

int RecordingEnv::setModificationTime(const std::string& path, double secondsSince2001) {
  // Taken before shadowOfExisting may copy the file in: a date change on a file the run itself
  // wrote is folded into that write and not logged.
  const bool written = files_.count(path) != 0 && files_[path].exists;
  Shadow* shadow = shadowOfExisting(path);
  if (shadow == nullptr) return ENOENT;
  if (!written) record({RecordedChange::Kind::kSetDate, path});
  shadow->modificationTime = secondsSince2001;
  return 0;
}

int RecordingEnv::setPermissions(const std::string& path, mode_t mode) {
  Shadow* shadow = shadowOfExisting(path);
  if (shadow == nullptr) return ENOENT;
  // Unlike a date change, a mode change is logged even on a file the run wrote.
  record({RecordedChange::Kind::kSetMode, path, mode});
  shadow->mode = mode;
  return 0;
}

int RecordingEnv::createDirectories(const std::string& path, mode_t mode) {
  FileInfo info;
  // Uses this env's fileInfo, so paths the run created or wrote count as existing: a directory
  // gives 0 with no new log entry, a file gives ENOTDIR; only the path itself is recorded, not its
  // parents.
  if (fileInfo(path, &info) == 0) return info.isDirectory ? 0 : ENOTDIR;
  directories_.insert(path);
  record({RecordedChange::Kind::kCreateDirectory, path, mode});
  return 0;
}

int RecordingEnv::makeDirectories(const std::string& path, uid_t, gid_t, mode_t mode,
                                  std::vector<std::string>* created) {
  // Works as createDirectories; owner and group are ignored, and `created` ends up with at most
  // the one path.
  if (created != nullptr) created->clear();
  FileInfo info;
  if (fileInfo(path, &info) == 0) return info.isDirectory ? 0 : ENOTDIR;
  directories_.insert(path);
  if (created != nullptr) created->push_back(path);
  record({RecordedChange::Kind::kCreateDirectory, path, mode});
  return 0;
}

int RecordingEnv::removeDirectory(const std::string& path) {
  FileInfo info;
  if (fileInfo(path, &info) != 0) return ENOENT;
  if (!info.isDirectory) return ENOTDIR;
  // For a directory the run created, erasing it makes fileInfo stop reporting it; for a target
  // directory only the log records the removal.
  directories_.erase(path);
  record({RecordedChange::Kind::kRemoveDirectory, path});
  return 0;
}

int RecordingEnv::resolvePath(const std::string& path, std::string* resolved) {
  const int rc = EnvWrapper::resolvePath(path, resolved);
  // A run-created directory the target cannot resolve resolves to its own path.
  if (rc == ENOENT && directories_.count(path) != 0) {
    *resolved = path;
    return 0;
  }
  return rc;
}

int RecordingEnv::runProcess(const ProcessSpec& spec, bool wait, ProcessResult* result) {
  RecordedChange change{RecordedChange::Kind::kStartProcess, spec.executable, 0, spec.arguments};
  change.waited = wait;
  record(std::move(change));
  *result = ProcessResult();
  result->pid = 0;
  if (wait) result->exitStatus = 0;
  return 0;
}

int RecordingEnv::signalJob(const std::string& label, int signal) {
  RecordedChange change{RecordedChange::Kind::kSignalJob, label};
  change.signal = signal;
  record(std::move(change));
  return 0;
}

std::unique_ptr<DirectoryNode> RecordingEnv::openDirectoryNode(const std::string& nodeName,
                                                               ErrorSlot* error) {
  std::unique_ptr<DirectoryNode> node = EnvWrapper::openDirectoryNode(nodeName, error);
  // Only a node the target opens is wrapped; a failure passes through with the target's error.
  if (!node) return nullptr;
  return std::make_unique<RecordingNode>(*this, std::move(node));
}

std::unique_ptr<DirectorySession> RecordingEnv::openProxySession(const std::string& host,
                                                                 const std::string&,
                                                                 const std::string&,
                                                                 ErrorSlot* error) {
  // Refused outright and logged as kRefused so the recorded changes still list it.
  record({RecordedChange::Kind::kRefused, "proxy session on " + host});
  setError(error, notInADryRun("a proxy session"));
  return nullptr;
}

int RecordingEnv::httpsRequest(const HttpsRequest& request, HttpsResponse* response) {
  // No request is sent; the caller gets EPERM, status 0 and a failure text.
  record({RecordedChange::Kind::kRefused, request.method + " " + request.url});
  response->status = 0;
  response->failure = "HTTPS requests are not sent in a dry run";
  return EPERM;
}

}  // namespace kolt
