// An Env that carries out no change: reads go to the target Env, while
// writes, removals, renames, date and mode changes, directories, processes,
// job signals and directory writes are recorded instead of done. Later reads
// see what was recorded (a file written is read back with its bytes, a file
// removed is absent), so the code that runs on it takes the decisions it
// would take for real. The dry run of the change check runs on it.
#ifndef KOLT_PLATFORM_RECORDING_ENV_H
#define KOLT_PLATFORM_RECORDING_ENV_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/env_wrapper.h"

namespace kolt {

// One change that was recorded instead of made.
struct RecordedChange {
  enum class Kind {
    kWriteFile,       // path, mode: the file would hold new bytes
    kRemoveFile,      // path
    kSetDate,         // path: a file's modification date, bytes unchanged
    kSetMode,         // path, mode
    kCreateDirectory, // path, mode
    kRemoveDirectory, // path
    kStartProcess,    // path = executable, arguments, waited
    kSignalJob,       // path = job label, signal
    kTrustServer,     // path = directory node name: its certificates would be trusted
    kDirectoryWrite,  // path = node or record name, arguments = what
    kRefused,         // path = what was refused (no dry form exists)
  };
  RecordedChange(Kind k, std::string p, mode_t m = 0, std::vector<std::string> args = {})
      : kind(k), path(std::move(p)), mode(m), arguments(std::move(args)) {}
  Kind kind;
  std::string path;
  mode_t mode = 0;
  std::vector<std::string> arguments;
  bool waited = false;
  int signal = 0;
};

// Not thread-safe: one dry run on one thread.
class RecordingEnv final : public EnvWrapper {
 public:
  explicit RecordingEnv(Env* target) : EnvWrapper(target) {}

  // What was recorded, in order. A file written and then renamed counts as
  // a write of its final name; a file created and removed again (a
  // temporary file) does not appear. The secret's bytes are not kept here
  // beyond the run: only names, modes and arguments are.
  std::vector<RecordedChange> changes() const;
  // The bytes a recorded write left at `path`, when there is one.
  const std::string* writtenBytes(const std::string& path) const;

  int readFile(const std::string& path, std::string* contents) override;
  int newWritableFile(const std::string& path, mode_t mode, bool exclusive,
                      std::unique_ptr<WritableFile>* file) override;
  int renameFile(const std::string& from, const std::string& to) override;
  int removeFile(const std::string& path) override;
  int syncDirectory(const std::string&) override { return 0; }
  int fileInfo(const std::string& path, FileInfo* info) override;
  int listDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) override;
  int listDirectoryNames(const std::string& path, std::vector<std::string>* names) override;
  int setModificationTime(const std::string& path, double secondsSince2001) override;
  int setPermissions(const std::string& path, mode_t mode) override;
  int createDirectories(const std::string& path, mode_t mode) override;
  int resolvePath(const std::string& path, std::string* resolved) override;
  int runProcess(const ProcessSpec& spec, bool wait, ProcessResult* result) override;
  void sleepSeconds(double) override {}
  int signalJob(const std::string& label, int signal) override;
  std::unique_ptr<DirectoryNode> openDirectoryNode(const std::string& nodeName,
                                                   ErrorSlot* error) override;
  std::unique_ptr<DirectorySession> openProxySession(const std::string& host,
                                                     const std::string& userName,
                                                     const std::string& password,
                                                     ErrorSlot* error) override;
  int httpsRequest(const HttpsRequest& request, HttpsResponse* response) override;
  int makeDirectories(const std::string& path, uid_t owner, gid_t group, mode_t mode,
                      std::vector<std::string>* created) override;
  int removeDirectory(const std::string& path) override;

  // Used by the recorded files and nodes.
  void record(RecordedChange change) { log_.push_back(std::move(change)); }
  void append(const std::string& path, std::string_view data) { files_[path].bytes += data; }

 private:
  // A file as the run left it, where it differs from the target's.
  struct Shadow {
    bool exists = true;
    bool fresh = false;  // created by the run (not yet renamed to a final name)
    std::string bytes;
    mode_t mode = 0;
    double modificationTime = 0;
    static Shadow gone() {
      Shadow shadow;
      shadow.exists = false;
      return shadow;
    }
  };
  bool existsForReal(const std::string& path);
  // The shadow of a file of the target, copied in before a date or mode change.
  Shadow* shadowOfExisting(const std::string& path);
  void mergeListing(const std::string& directory, std::vector<DirectoryEntry>* entries);

  std::map<std::string, Shadow> files_;
  std::set<std::string> directories_;  // created by the run
  std::vector<RecordedChange> log_;
};

}  // namespace kolt

#endif  // KOLT_PLATFORM_RECORDING_ENV_H
