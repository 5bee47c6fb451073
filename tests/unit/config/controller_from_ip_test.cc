// vorn_controller_from_ip: lookup, IPv4-mapped addresses, strlcpy semantics,
// errno and the logged document.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "kolt/controller_helpers.h"
#include "kolt/local_config.h"

namespace kolt {
namespace {

class ControllerFromIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Value document;
    document.set("sharedSecret", "do-not-log-me");
    Dictionary map;
    map.set("10.0.0.5", "controller-one.example");
    map.set("::ffff:abcd::1", "mapped-looking");
    document.set("controllerIPMap", Value(map));
    ASSERT_TRUE(saveConfigPlist(document));
  }

  // Looks `address` up into a buffer prefilled with 'Z'; the result is the
  // buffer's text up to its first NUL or its end. Nothing lands past `size`.
  std::string lookup(const char* address, std::uint32_t size, int expectedResult,
                     int expectedErrno = 0) {
    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    errno = 12345;
    EXPECT_EQ(vorn_controller_from_ip(address, buffer, size), expectedResult) << address;
    EXPECT_EQ(errno, expectedErrno) << address;
    for (std::uint32_t i = size; i < sizeof buffer; ++i)
      EXPECT_EQ(buffer[i], 'Z') << "past the size";
    return std::string(buffer, strnlen(buffer, sizeof buffer));
  }

  testing::Sandbox sandbox_;
};

TEST_F(ControllerFromIpTest, CopiesTheHostNameCutToTheBufferOrLeavesTheBufferAloneLoggingNoSecret) {
  const std::string untouched(16, 'Z');
  testing::LogCapture logs;
  EXPECT_EQ(lookup("10.0.0.5", 16, 0), "controller-one.");
  // The document is logged, its secret is not.
  EXPECT_TRUE(logs.contains("controller-one.example"));
  EXPECT_FALSE(logs.contains("do-not-log-me"));
  EXPECT_EQ(lookup("::ffff:10.0.0.5", 5, 0), "cont");
  EXPECT_EQ(lookup("::ffff:abcd::1", 16, 0), "mapped-looking");  // not of the mapped form
  EXPECT_EQ(lookup("10.0.0.5", 1, 0), "");
  EXPECT_EQ(lookup("10.0.0.5", 0, 0), untouched);
  EXPECT_EQ(lookup("10.9.9.9", 16, 0), untouched);
  EXPECT_EQ(lookup(nullptr, 16, 1, EINVAL), untouched);
  sandbox_.removeFile(kConfigPlistPath);
  EXPECT_EQ(lookup("10.0.0.5", 16, 1, ENOENT), untouched);
}

}  // namespace
}  // namespace kolt
