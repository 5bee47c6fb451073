// The daemon channel against a stand-in daemon on real Unix sockets in a
// sandbox root.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_daemon.h"
#include "kolt/daemon_channel.h"

namespace kolt {
namespace {

using testing::DaemonBehaviour;

const std::string kReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>status</key>\n\t<string>line one\nline two</string>\n</dict>\n</plist>";

Dictionary request(std::string id = "1") {
  Value r = Value::dictionary();
  r.set("command", "status");
  r.set("id", std::move(id));
  return *r.asDictionary();
}

struct Outcome {
  int rc = -1;
  std::optional<Value> reply;
  std::string error;
};

Outcome call(int useAuth, const Dictionary& req = request(), double timeout = 30) {
  Outcome o;
  o.rc = send_vornd_request(useAuth, req, &o.reply, &o.error, timeout);
  return o;
}

class DaemonChannelTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox_;
};

TEST_F(DaemonChannelTest, SendsExactlyOurXmlAndAddsAuthOnlyOnTheAuthSocketWhenItHasOne) {
  testing::TestDaemon daemon(sandbox_);
  daemon.behave(DaemonBehaviour::kReply, kReply);
  const Dictionary req = request();
  Outcome plain = call(0, req);
  ASSERT_EQ(plain.rc, 0) << plain.error;
  ASSERT_TRUE(plain.reply);
  EXPECT_EQ(*plain.reply->findString("status"), "line one\nline two");

  char* cError = nullptr;
  std::optional<Value> cReply;
  ASSERT_EQ(send_vornd_requestCF(1, req, &cReply, &cError), 0);
  EXPECT_EQ(cError, nullptr);
  EXPECT_TRUE(cReply);

  const auto received = daemon.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].authSocket);
  EXPECT_EQ(received[0].bytes, *writeXmlPropertyList(Value(req)));
  EXPECT_TRUE(received[1].authSocket);
  std::optional<Value> withAuth = parsePropertyList(received[1].bytes);
  ASSERT_TRUE(withAuth);
  ASSERT_TRUE(withAuth->find("auth") && withAuth->find("auth")->isData());
  EXPECT_EQ(withAuth->find("auth")->asData()->bytes.size(), 32u);
  withAuth->erase("auth");
  EXPECT_EQ(*withAuth, Value(req));

  // When authorization fails that is logged, and the request goes without it.
  testing::FaultEnv faults(&sandbox_.env());
  ScopedEnv scoped(&faults);
  faults.failAuthorization(Env::kAuthorizationInternalError);
  testing::LogCapture log;
  EXPECT_EQ(call(1, req).rc, 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"AuthorizationCreate returned -60008"});
  ASSERT_EQ(daemon.requests().size(), 3u);
  EXPECT_TRUE(daemon.requests()[2].authSocket);
  EXPECT_EQ(daemon.requests()[2].bytes, received[0].bytes);
}

TEST_F(DaemonChannelTest, ReplyEndingsAndReplyContent) {
  testing::TestDaemon daemon(sandbox_);
  const std::string nested = std::string(600, 'x');
  std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < 2000; ++i) deep += "<array>";
  for (int i = 0; i < 2000; ++i) deep += "</array>";
  deep += "</plist>";
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><plist "
      "version=\"1.0\"><string>&b;</string></plist>";
  std::string big = kReply;
  big.insert(big.find("line two"), std::string(9000, 'y') + "\n");
  const struct {
    const char* what;
    DaemonBehaviour how;
    std::string bytes;
    int rc;  // 1: the reply ended early
    bool parses;
  } cases[] = {
      {"</plist>", DaemonBehaviour::kReply, kReply, 0, true},
      {"</plist> LF", DaemonBehaviour::kReply, kReply + "\n", 0, true},
      {"</plist> NUL", DaemonBehaviour::kReply, kReply + std::string(1, '\0'), 0, true},
      {"</plist> LF NUL", DaemonBehaviour::kReply, kReply + "\n" + std::string(1, '\0'), 0, true},
      {"one byte at a time, longer than a buffer", DaemonBehaviour::kReplyBytewise, big, 0, true},
      {"</plist> NUL LF is no ending", DaemonBehaviour::kReply,
       kReply + std::string(1, '\0') + "\n", 1, false},
      {"a short reply ending LF NUL", DaemonBehaviour::kReply, std::string("\n\0", 2), 1, false},
      {"the daemon closes before replying", DaemonBehaviour::kCloseAfterRequest, "", 1, false},
      {"garbage before </plist>", DaemonBehaviour::kReply, "garbage" + nested + "</plist>", 0,
       false},
      {"deep nesting", DaemonBehaviour::kReply, deep, 0, false},
      {"an entity bomb", DaemonBehaviour::kReply, bomb, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.behave(c.how, c.bytes);
    Outcome o = call(0);
    EXPECT_EQ(o.rc, c.rc) << o.error;
    EXPECT_EQ(o.error, c.rc ? "unexpected EOF reading reply" : "");
    EXPECT_EQ(o.reply.has_value(), c.parses);
    if (c.parses && c.how == DaemonBehaviour::kReplyBytewise) {
      EXPECT_EQ(*o.reply, *parsePropertyList(big));
    }
  }
}

TEST_F(DaemonChannelTest, ConnectionFailures) {
  EXPECT_EQ(call(0).error, "unable to connect to vornd: No such file or directory");
  // A stale socket: the file is there, nobody listens.
  const std::string stale = sandbox_.hostPath(kDaemonSocketPath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_EQ(call(0).error, "unable to connect to vornd: Connection refused");

  // A path longer than the address holds is refused, even when its cut form
  // names a listening socket.
  std::string prefix = sandbox_.root() + "/";
  prefix += std::string(sizeof a.sun_path - 1 - prefix.size(), 's');
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::memcpy(a.sun_path, prefix.data(), prefix.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct LongPathEnv : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::string path;
    std::string hostPath(const std::string&) const override { return path; }
  } env(&sandbox_.env());
  env.path = prefix + "/com.orvat.vornd.socket.root";
  ScopedEnv scoped(&env);
  EXPECT_EQ(call(0).error, "unable to connect to vornd: File name too long");
  ::close(listener);
}

TEST_F(DaemonChannelTest, MisbehavingDaemonsEndTheCallWithAMessage) {
  testing::TestDaemon daemon(sandbox_);
  // Closing before reading a 1 MiB request: no SIGPIPE, a failed send.
  daemon.behave(DaemonBehaviour::kCloseWithoutReading);
  Dictionary big = request();
  big.set("payload", Value(std::string(1 << 20, 'p')));
  Outcome closed = call(0, big);
  EXPECT_EQ(closed.rc, 1);
  EXPECT_EQ(closed.error.rfind("unable to send request to vornd: ", 0), 0u) << closed.error;

  daemon.behave(DaemonBehaviour::kEndless, std::string(65536, 'e'));
  Outcome endless = call(0);
  EXPECT_EQ(endless.rc, 1);
  EXPECT_EQ(endless.error, "unable to expand reply buffer: Message too long");

  daemon.behave(DaemonBehaviour::kSilent);
  Outcome silent = call(1, request(), 0.3);
  EXPECT_EQ(silent.rc, 1);
  EXPECT_EQ(silent.error, "error waiting for reply: Connection timed out");
  EXPECT_FALSE(silent.reply);
}

TEST_F(DaemonChannelTest, DescriptorsAbove1024AndManyThreads) {
  testing::TestDaemon daemon(sandbox_);
  daemon.behave(DaemonBehaviour::kEcho);
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 1100u);
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0 && fd <= 1030; fd = ::dup(0)) filler.push_back(fd);
  Outcome high = call(0);
  EXPECT_EQ(high.rc, 0) << high.error;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 100; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        Outcome o = call(i % 2, request(id));
        if (o.rc == 0 && o.reply && o.reply->findString("id") && *o.reply->findString("id") == id) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace kolt
