// An Env for the calling thread alone. The process-wide current Env serves
// every thread; a dry run must not turn another thread's calls into a dry
// run (nor theirs its own into real ones), so it sets its Env here.
#ifndef KOLT_PLATFORM_THREAD_ENV_H
#define KOLT_PLATFORM_THREAD_ENV_H

#include "kolt/env.h"

namespace kolt {

// Makes `env` (not owned; null: none) what currentEnv() returns on this
// thread, ahead of the process-wide one. Returns the previous thread Env.
Env* setThreadEnv(Env* env);

// Sets the thread's Env for a scope.
class ThreadEnvScope {
 public:
  explicit ThreadEnvScope(Env* env) : previous_(setThreadEnv(env)) {}
  ~ThreadEnvScope() { setThreadEnv(previous_); }
  ThreadEnvScope(const ThreadEnvScope&) = delete;
  ThreadEnvScope& operator=(const ThreadEnvScope&) = delete;

 private:
  Env* previous_;
};

}  // namespace kolt

#endif  // KOLT_PLATFORM_THREAD_ENV_H
