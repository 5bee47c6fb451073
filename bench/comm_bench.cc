// The daemon channel against a raw Unix-socket client of the same stand-in
// daemon (same request bytes, same reply, read to the same terminator), and
// the compatibility encoding against the plain XML writer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "comm/compat_encoding.h"
#include "fixtures/test_daemon.h"
#include "kolt/archivable.h"
#include "kolt/daemon_channel.h"

namespace kolt {
namespace {

testing::Sandbox* gSandbox = nullptr;
testing::TestDaemon* gDaemon = nullptr;

// The request is built once as a Value and its dictionary copied out: BM_Channel sends the
// dictionary and rawClient writes it as XML itself.
Dictionary benchRequest() {
  Value r = Value::dictionary();
  r.set("command", "status");
  r.set("volume", "Projects");
  return *r.asDictionary();
}

// Pads the filler so the whole reply is `size` bytes; at 200, filler is 200 minus the head and
// tail lengths. When `size` is no larger than head plus tail, the filler is one 'r', so the reply
// comes out longer than asked.
std::string replyOfSize(std::size_t size) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>filler</key>\n\t<string>";
  const std::string tail = "</string>\n</dict>\n</plist>\n";
  return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 1, 'r') +
         tail;
}

// Connects, writes, reads 64 KiB at a time until "</plist>" ends the bytes.
std::string rawExchange(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zero-initialised address leaves sun_path terminated when the path is shorter than the
  // field.
  std::memcpy(a.sun_path, path.data(), path.size());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (;;) {
      // A closed peer or a read error ends the loop with whatever was read, which may lack the
      // terminator.
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      // The whole reply is checked after every chunk, so a terminator split across two reads still
      // matches; one trailing newline is allowed and dropped by the resize.
      std::size_t end = reply.size();
      if (end > 0 && reply[end - 1] == '\n') --end;
      if (end >= 8 && reply.compare(end - 8, 8, "</plist>") == 0) {
        reply.resize(end);
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

void BM_Channel(benchmark::State& state) {
  // Every benchmark resets the shared daemon's reply to range(0) bytes before its loop, since the
  // previous case left its own size behind.
  gDaemon->behave(testing::DaemonBehaviour::kReply, replyOfSize(state.range(0)));
  const Dictionary request = benchRequest();
  for (auto _ : state) {
    std::optional<Value> reply;
    std::string error;
    // A nonzero status and a missing reply both stop the run, reporting the channel's error text.
    if (send_vornd_request(0, request, &reply, &error) != 0 || !reply) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void rawClient(benchmark::State& state, bool parse) {
  gDaemon->behave(testing::DaemonBehaviour::kReply, replyOfSize(state.range(0)));
  const std::string path = gSandbox->hostPath(kDaemonSocketPath);
  const std::string request = *writeXmlPropertyList(Value(benchRequest()));
  for (auto _ : state) {
    std::string reply = rawExchange(path, request);
    // An empty reply means the connect, the send or every read failed.
    if (reply.empty()) {
      state.SkipWithError("raw exchange failed");
      break;
    }
    // The parse variant adds the plist parse, so its time compares with the channel, whose reply
    // arrives as a Value.
    if (parse) {
      std::optional<Value> v = parsePropertyList(reply);
      benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(reply);
  }
}
void BM_RawClient(benchmark::State& state) {
  rawClient(state, false);
}
void BM_RawClientParse(benchmark::State& state) {
  rawClient(state, true);
}

// 1000 keys; every tenth value an archivable object (a set of names, a UUID
// or a URL), the rest strings. With `asData` each object is replaced by data
// as long as its archive.
Dictionary encodingInput(bool asData) {
  Dictionary d;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "key" + std::to_string(i);
    if (i % 10 != 0) {
      d.set(key, Value("value number " + std::to_string(i)));
      continue;
    }
    std::shared_ptr<const ArchivableObject> object;
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = static_cast<std::uint8_t>(i);
    // Only multiples of ten get here, so i % 30 is 0, 10 or 20: sets at 0, UUIDs at 10 (e.g. i =
    // 40), URLs at 20 (e.g. i = 50).
    switch (i % 30) {
      case 0:
        object = SetObject::create({Value("alpha"), Value("beta"), Value(key)});
        break;
      case 10:
        object = UuidObject::create(bytes);
        break;
      default:
        object = UrlObject::create("https://host/" + key);
    }
    Value v(object);
    // With asData the object becomes data holding its keyed archive.
    d.set(key, asData ? Value::data(*keyedArchive(v)) : v);
  }
  return d;
}

void BM_EncodeAndWrite(benchmark::State& state) {
  const Dictionary input = encodingInput(false);
  for (auto _ : state) {
    std::optional<std::string> xml = _dataForDictionary1(input, true);
    if (!xml) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(xml);
  }
}

void BM_WriteWithDataInstead(benchmark::State& state) {
  const Value input(encodingInput(true));
  for (auto _ : state) {
    std::optional<std::string> xml = writeXmlPropertyList(input);
    benchmark::DoNotOptimize(xml);
  }
}

// The sizes are a short reply, exactly one 64 KiB receive buffer, and 4 MiB; real time counts the
// waits on the socket.
BENCHMARK(BM_Channel)->Arg(200)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_RawClient)->Arg(200)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_RawClientParse)->Arg(200)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_EncodeAndWrite);
BENCHMARK(BM_WriteWithDataInstead);

}  // namespace
}  // namespace kolt

int main(int argc, char** argv) {
  // The sandbox is declared first, so the daemon built on it is destroyed before it.
  kolt::testing::Sandbox sandbox;
  kolt::testing::TestDaemon daemon(sandbox);
  kolt::gSandbox = &sandbox;
  kolt::gDaemon = &daemon;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
