// Logging: the "%@" formatter and the error object's printed form, errno
// mapping, log_message's two writes, NError, and the sink under concurrent
// swaps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>

#include "fixtures/log_capture.h"
#include "kolt/constants.h"
#include "kolt/error.h"
#include "kolt/log.h"

namespace kolt {
namespace {

using testing::LogCapture;
using testing::LogLine;
using testing::StderrCapture;

// Arguments are a typed list; printf conversions with flags, width and precision apply to them,
// "%@" prints a Value or Error, and "%%" prints a percent sign.
TEST(FormatMessage, PrintfConversionsValuesErrorsAndAbsentArguments) {
  EXPECT_EQ(formatMessage("%d %s %u %x %@ %%", {-5, "abc", 7u, 255, Value("v")}),
            "-5 abc 7 ff v %");
  EXPECT_EQ(formatMessage("%5d|%-4s|%.2f|%03X", {42, "ab", 3.14159, 10}), "   42|ab  |3.14|00A");
  // Length modifiers are accepted, and "%c" prints 65u as the character "A".
  EXPECT_EQ(formatMessage("%ld %lu %lld %zu %c", {-1L, 2UL, 3LL, std::size_t{4}, 65u}),
            "-1 2 3 4 A");
  // A lone trailing "%" is printed as it stands.
  EXPECT_EQ(formatMessage("ends with %", {}), "ends with %");
  const Value* absentValue = nullptr;
  const Error* absentError = nullptr;
  // A null Value, a null Error, a null C string and an empty optional each print "(null)"; the
  // fifth conversion has no argument at all and prints "(null)" too.
  EXPECT_EQ(formatMessage("[%@][%@][%s][%@][%d]",
                          {absentValue, absentError, static_cast<const char*>(nullptr),
                           std::optional<Value>()}),
            "[(null)][(null)][(null)][(null)][(null)]");
  EXPECT_EQ(formatMessage("%@", {Error::vorn(501)}),
            "Error Domain=com.orvat.vorn.ErrorDomain Code=501 \"No existing configuration\"");
  // Doubles print in their shortest form, so 0.1 appears as "0.1" and not with printf's six
  // decimals.
  EXPECT_EQ(formatMessage("%@ %@ %@", {1.5, 0.1, Value::integer(-12)}), "1.5 0.1 -12");
  // A conversion that does not fit its argument prints it as "%@" would.
  EXPECT_EQ(formatMessage("%d|%s", {Value("text"), 7}), "text|7");
  // Text that looks like a format is printed, not interpreted.
  EXPECT_EQ(formatMessage("%s|%@", {"%n%s%d", Value("%@%x")}), "%n%s%d|%@%x");
}

TEST(Error, PrintsWithoutAnEmptyDescriptionAndMapsLinuxErrnoToThePlatformsNumbers) {
  // With no description the printed form ends after the code, and the caller's text still contains
  // the code.
  EXPECT_EQ(Error::posix(14).printed(), "Error Domain=NSPOSIXErrorDomain Code=14");
  EXPECT_NE(Error::posix(14).textForCaller().find("14"), std::string::npos);
  // Linux errno values become the platform's numbers, for example Linux EAGAIN (11) becomes 35 and
  // ETIMEDOUT (110) becomes 60.
  const std::pair<int, int> expected[] = {{ENOENT, 2},       {EACCES, 13}, {EINVAL, 22},
                                          {ENOTSUP, 45},     {EAGAIN, 35}, {ETIMEDOUT, 60},
                                          {EHOSTUNREACH, 65}};
  for (const auto& [linuxErrno, platform] : expected)
    EXPECT_EQ(Error::fromErrno(linuxErrno).code(), platform);
  EXPECT_EQ(Error::fromErrno(EINVAL, "Invalid address").description(), "Invalid address");
}

// log_message's fixed line and NError's line in this process's name, each
// written once to the sink and once to standard error.
TEST(LogMessage, WritesTheFixedLineAndNErrorsLineOnceToEachPlace) {
  LogCapture capture;
  StderrCapture err;
  // The message is written as fixed text, so the "%" is not taken as a conversion; log_message
  // returns the newline character.
  EXPECT_EQ(log_message(77, "volume 'v1' failed: 100%"), '\n');
  // A null message prints as "null", and the number is printed as given, negative included.
  log_message(-3, nullptr);
  const Value* absent = nullptr;
  EXPECT_EQ(NError("Error got error '%@' for url '%@' (%@)",
                   Error::posix(kPosixEINVAL, "Invalid argument"), Value("ldap://mdc/"), absent),
            '\n');
  // NError's prefix carries this process's pid from getpid, while log_message prints the number it
  // is passed.
  const std::string nerror = "vornd: [" + std::to_string(::getpid()) +
                             "] ERROR: Error got error 'Error Domain=NSPOSIXErrorDomain Code=22 "
                             "\"Invalid argument\"' for url 'ldap://mdc/' ((null))";
  // Standard error gets each line with its newline; the sink gets the same lines without it, all
  // at priority 13.
  EXPECT_EQ(err.finish(), "vornd: [77] ERROR: volume 'v1' failed: 100%\nvornd: [-3] ERROR: null\n" +
                              nerror + "\n");
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{13, "vornd: [77] ERROR: volume 'v1' failed: 100%"},
                                  {13, "vornd: [-3] ERROR: null"},
                                  {13, nerror}}));
}

TEST(LogSink, SwappingTheSinkWhileOtherThreadsLogLosesAndTearsNothing) {
  std::atomic<int> counts[2] = {0, 0}, malformed{0};
  // The counter is reached through a static because the handler is a captureless lambda turned
  // into a plain function pointer by "+".
  static std::atomic<int>* bad;
  bad = &malformed;
  // Counts each line into the counter of the registration that delivered it, and flags any line
  // with the wrong priority or without the "worker " prefix, which is how a torn or mixed line
  // would show.
  auto handle = +[](int priority, const char* line, void* count) {
    if (priority != 13 || std::string(line).rfind("worker ", 0) != 0) ++*bad;
    ++*static_cast<std::atomic<int>*>(count);
  };
  kolt_set_log_handler(handle, &counts[0]);
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < 3000; ++i) log("worker %d line %d %@", w, i, Value("payload"));
    });
  }
  std::thread swapper([&] {
    // Keeps switching the handler between the two counters until the workers finish.
    for (int i = 0; !done; ++i) kolt_set_log_handler(handle, &counts[i % 2]);
  });
  for (auto& t : workers) t.join();
  done = true;
  swapper.join();
  // The handler is cleared before the counters go out of scope, so no later log reaches them.
  kolt_set_log_handler(nullptr, nullptr);
  // Every line reached exactly one of the two counters: 4 workers times 3000 lines, none lost and
  // none counted twice.
  EXPECT_EQ(counts[0] + counts[1], 4 * 3000);
  EXPECT_EQ(malformed, 0);
}

}  // namespace
}  // namespace kolt
