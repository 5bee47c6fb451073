// An Env that forwards every call to a target Env, so that a test (or a
// fault-injecting Env) overrides only the calls it cares about.
//
// The wrapper has its own host-UUID cache (the cache belongs to the Env that
// is current), but asks the target for the hardware UUID.
#ifndef KOLT_PLATFORM_ENV_WRAPPER_H
#define KOLT_PLATFORM_ENV_WRAPPER_H

#include "kolt/directory.h"
#include "kolt/env.h"

namespace kolt {

// Each override forwards its call unchanged to target_ and returns the target's result. A subclass
// that overrides one method replaces only that one, and the rest still reach the target as before.
class EnvWrapper : public Env {
 public:
  // `target` is not owned and must outlive the wrapper.
  explicit EnvWrapper(Env* target) : target_(target) {}
  // The Env given at construction; an overriding method can call it to reach the unaltered
  // behaviour.
  Env* target() const { return target_; }

  int readFile(const std::string& path, std::string* contents) override {
    return target_->readFile(path, contents);
  }
  // The exclusive flag passes through as given; writeFileAtomically creates its temporary file
  // with it set, so an override here sees those creations.
  int newWritableFile(const std::string& path, mode_t mode, bool exclusive,
                      std::unique_ptr<WritableFile>* file) override {
    return target_->newWritableFile(path, mode, exclusive, file);
  }
  // In writeFileAtomically, a nonzero result here means the temporary file is removed and
  // *replaced stays false.
  int renameFile(const std::string& from, const std::string& to) override {
    return target_->renameFile(from, to);
  }
  int removeFile(const std::string& path) override { return target_->removeFile(path); }
  // writeFileAtomically syncs the directory after the rename, so a failure returned here makes
  // that write fail with *replaced already true and the new file in place.
  int syncDirectory(const std::string& path) override { return target_->syncDirectory(path); }
  int fileInfo(const std::string& path, FileInfo* info) override {
    return target_->fileInfo(path, info);
  }
  int listDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) override {
    return target_->listDirectory(path, entries);
  }
  // Forwarded to the target's own listDirectoryNames rather than built on listDirectory as in Env,
  // so overriding listDirectory alone does not change the names removeTemporaryFiles sees.
  int listDirectoryNames(const std::string& path, std::vector<std::string>* names) override {
    return target_->listDirectoryNames(path, names);
  }
  int setModificationTime(const std::string& path, double secondsSince2001) override {
    return target_->setModificationTime(path, secondsSince2001);
  }
  int setPermissions(const std::string& path, mode_t mode) override {
    return target_->setPermissions(path, mode);
  }
  int createDirectories(const std::string& path, mode_t mode) override {
    return target_->createDirectories(path, mode);
  }
  int resolvePath(const std::string& path, std::string* resolved) override {
    return target_->resolvePath(path, resolved);
  }
  std::string hostPath(const std::string& path) const override { return target_->hostPath(path); }

  int runProcess(const ProcessSpec& spec, bool wait, ProcessResult* result) override {
    return target_->runProcess(spec, wait, result);
  }

  int hardwareUUID(std::array<std::uint8_t, 16>* uuid) override {
    return target_->hardwareUUID(uuid);
  }
  int hostName(std::string* name) override { return target_->hostName(name); }
  int interfaceAddresses(std::vector<InterfaceAddress>* addresses) override {
    return target_->interfaceAddresses(addresses);
  }
  pid_t processId() override { return target_->processId(); }
  void realUserAndGroup(uid_t* uid, gid_t* gid) override { target_->realUserAndGroup(uid, gid); }

  // removeTemporaryFiles compares this with a file's modificationTime, so overriding now alone
  // changes which leftover temporary files count as stale.
  double now() override { return target_->now(); }
  // writeFileAtomically names its temporary file from the first eight bytes of this value, so an
  // override returning a fixed value gives every write the same temporary name.
  std::array<std::uint8_t, 16> randomUUID() override { return target_->randomUUID(); }
  void sleepSeconds(double seconds) override { target_->sleepSeconds(seconds); }

  int signalJob(const std::string& label, int signal) override {
    return target_->signalJob(label, signal);
  }

  int authorizationExternalForm(std::array<std::uint8_t, 32>* form) override {
    return target_->authorizationExternalForm(form);
  }

  std::unique_ptr<DirectoryNode> openDirectoryNode(const std::string& nodeName,
                                                   ErrorSlot* error) override {
    return target_->openDirectoryNode(nodeName, error);
  }
  std::unique_ptr<DirectorySession> openProxySession(const std::string& host,
                                                     const std::string& userName,
                                                     const std::string& password,
                                                     ErrorSlot* error) override {
    return target_->openProxySession(host, userName, password, error);
  }
  int httpsRequest(const HttpsRequest& request, HttpsResponse* response) override {
    return target_->httpsRequest(request, response);
  }

  uid_t effectiveUserId() override { return target_->effectiveUserId(); }
  int makeDirectories(const std::string& path, uid_t owner, gid_t group, mode_t mode,
                      std::vector<std::string>* created) override {
    return target_->makeDirectories(path, owner, group, mode, created);
  }
  int listDirectoryNoFollow(const std::string& path,
                            std::vector<LinkAwareEntry>* entries) override {
    return target_->listDirectoryNoFollow(path, entries);
  }
  int removeDirectory(const std::string& path) override { return target_->removeDirectory(path); }
  // Forwarded instead of falling back to Env's default, which answers false.
  bool installedProfiles(std::vector<Array>* profiles) override {
    return target_->installedProfiles(profiles);
  }

 private:
  // Dereferenced by every call without a check, so it must never be null.
  Env* target_;
};

}  // namespace kolt

#endif  // KOLT_PLATFORM_ENV_WRAPPER_H
