// What recording the history adds to a save, on a private slapd reached as
// its administrator over ldap:// on loopback.
//
//   BM_SaveWithHistory/<n>  saveVornConfig with a fresh revision of a
//                           configuration of n volumes: the entry, the index,
//                           the record, the drop of the oldest entry (the
//                           history is full after the first ten runs)
//   BM_SaveAlone/<n>        the same configuration, a fresh revision set by
//                           hand, written by the record's own save only: what
//                           a save cost before the history
//
// scripts/bench (section "history") prints both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/uuid_text.h"
#include "fixtures/slapd.h"
#include "kolt/directory_records.h"
#include "kolt/log.h"

namespace {

using namespace kolt;
using kolt::testing::Slapd;

Slapd& server() {
  static std::unique_ptr<Slapd> slapd = [] {
    std::string error;
    std::unique_ptr<Slapd> s = Slapd::start({}, &error);
    if (!s) throw std::runtime_error(error);
    return s;
  }();
  return *slapd;
}

// An administrator's node and a SAN of `volumes` volumes of about 1 KiB each.
struct Saving {
  // Each run a SAN of its own: the benchmark library runs a case repeatedly.
  explicit Saving(int volumes, const char* kind)
      : san(std::string(kind) + std::to_string(volumes) + "-" + std::to_string(++runs)) {
    ErrorSlot error;
    node = currentEnv().openDirectoryNode("/LDAPv3/" + server().ldapUrl(), &error);
    const std::string secret = "bench-Secret-17";
    if (!node ||
        !node->setCredentials(kRecordTypeUsers, server().adminName(), server().adminPassword(),
                              &error) ||
        createNewVornConfig(*node, &san, &secret, &error) != 0) {
      throw std::runtime_error(error ? error->printed() : "no SAN");
    }
    config = *getVornConfig(*node, &san, &error);
    Value& all = config.set("volumes", Value::dictionary());
    for (int i = 0; i < volumes; ++i) {
      Value volume = Value::dictionary();
      volume.set("config", Value(std::string(1000, static_cast<char>('a' + i % 26))));
      volume.set("controllers", Value(Array{Value("A0A0A0A0-1111-4222-8333-444444444444")}));
      all.set("Vol" + std::to_string(i), std::move(volume));
    }
  }
  static inline int runs = 0;
  std::unique_ptr<DirectoryNode> node;
  std::string san;
  Value config;
};

void BM_SaveWithHistory(benchmark::State& state) {
  Saving s(static_cast<int>(state.range(0)), "history-");
  for (auto _ : state) {
    if (saveVornConfig(*s.node, s.config, &s.san, /*newRevision=*/true, nullptr) != 0)
      state.SkipWithError("save failed");
  }
}

void BM_SaveAlone(benchmark::State& state) {
  Saving s(static_cast<int>(state.range(0)), "alone-");
  for (auto _ : state) {
    s.config.find("globals")->set("revision", newUUIDString(currentEnv()));
    if (doCreateOrSaveConfig(*s.node, s.config, &s.san, /*create=*/false, nullptr) != 0)
      state.SkipWithError("save failed");
  }
}

BENCHMARK(BM_SaveWithHistory)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAlone)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The saves' log lines are not what is measured.
  kolt_set_log_handler([](int, const char*, void*) {}, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "config_history_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
