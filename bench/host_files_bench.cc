// Cost of replacing a system file safely, against the least a durable
// replacement must do: write a temporary file, fsync it, rename it over the
// target and fsync the directory. Files of 4 KiB and 1 MiB, with changed
// contents (every run alternates two versions) and with unchanged contents
// (no byte should reach the disk). And a mount-table edit of a 200-line
// table against the Env's atomic write of the same bytes. scripts/bench runs
// it in a disk-backed directory (TMPDIR) and prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fixtures/sandbox.h"
#include "kolt/env.h"
#include "kolt/mount_table.h"
#include "kolt/replace_file.h"

namespace {

std::string contents(std::size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

bool writeAll(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool replaceSafely(const std::string& path, const std::string& bytes) {
  vn_replace_file_t* rf = nullptr;
  if (vn_replace_file_open(path.c_str(), nullptr, 0, &rf) != 0) return false;
  const int fd = vn_replace_file_get_dst(rf);
  const bool ok = fd >= 0 && writeAll(fd, bytes) && vn_replace_file_commit(rf) == 0;
  vn_replace_file_close(rf);
  return ok;
}

bool replacePlainly(const std::string& directory, const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  bool ok = fd >= 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dirFd >= 0 && ::fsync(dirFd) == 0;
  if (dirFd >= 0) ::close(dirFd);
  return ok;
}

enum class Kind { kSafeChanged, kSafeUnchanged, kPlain };

void replaceFile(benchmark::State& state, Kind kind) {
  kolt::testing::Sandbox box;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string directory = box.hostPath("/etc");
  const std::string path = directory + "/target";
  const std::string versions[2] = {contents(size, 'a'), contents(size, 'b')};
  box.writeFile("/etc/target", versions[0], 0640);
  int turn = 0;
  for (auto _ : state) {
    const std::string& bytes = versions[kind == Kind::kSafeUnchanged ? 0 : ++turn % 2];
    const bool ok = kind == Kind::kPlain ? replacePlainly(directory, path, bytes)
                                          : replaceSafely(path, bytes);
    if (!ok) state.SkipWithError("replacement failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SafeReplaceChanged(benchmark::State& state) { replaceFile(state, Kind::kSafeChanged); }
void BM_SafeReplaceUnchanged(benchmark::State& state) { replaceFile(state, Kind::kSafeUnchanged); }
void BM_PlainDurableReplace(benchmark::State& state) { replaceFile(state, Kind::kPlain); }
BENCHMARK(BM_SafeReplaceChanged)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SafeReplaceUnchanged)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainDurableReplace)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// A table of 200 lines, the edited volume's among them.
std::string table(const std::string& editedLine) {
  std::string text = "# /etc/fstab\n";
  for (int i = 0; i < 198; ++i) {
    text += "LABEL=Volume" + std::to_string(i) + "\t/Volumes/Volume" + std::to_string(i) +
            "\tkolt\trw,threads=16\n";
  }
  return text + editedLine + "\n";
}

void BM_MountTableEdit(benchmark::State& state) {
  kolt::testing::Sandbox box;
  box.writeFile("/etc/fstab", table("LABEL=Edited\t/a\tkolt\trw"));
  kolt::Dictionary settings[2];
  for (int i = 0; i < 2; ++i) {
    settings[i].set("AutoMount", "rw");
    settings[i].set("At", i == 0 ? "/b" : "/a");
  }
  int turn = 0;
  for (auto _ : state) {
    if (kolt::vornd_make_mount_for_dict("Edited", settings[turn++ % 2]) != 0)
      state.SkipWithError("edit failed");
  }
}
BENCHMARK(BM_MountTableEdit)->UseRealTime();

void BM_EnvAtomicWriteOfTheTable(benchmark::State& state) {
  kolt::testing::Sandbox box;
  const std::string versions[2] = {table("LABEL=Edited\t/b\tkolt\trw"),
                                   table("LABEL=Edited\t/a\tkolt\trw")};
  int turn = 0;
  for (auto _ : state) {
    if (kolt::writeFileAtomically(box.env(), "/etc/fstab", versions[turn++ % 2], 0644) != 0)
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_EnvAtomicWriteOfTheTable)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
