// The error object: its printed form and the errno mapping.
#include <gtest/gtest.h>

#include <cerrno>

#include "kolt/constants.h"
#include "kolt/error.h"

namespace kolt {
namespace {

TEST(Error, PrintedFormNamesDomainCodeAndDescription) {
  EXPECT_EQ(Error::vorn(502).printed(),
            "Error Domain=com.orvat.vorn.ErrorDomain Code=502 \"San name mismatch\"");
  EXPECT_EQ(Error::posix(14).printed(), "Error Domain=NSPOSIXErrorDomain Code=14");
  // The text a string-form caller receives is never empty.
  EXPECT_NE(Error::posix(14).textForCaller().find("14"), std::string::npos);
}

TEST(Error, LinuxErrnoValuesBecomeThePlatformsNumbers) {
  const std::pair<int, int> expected[] = {{ENOENT, 2},       {EACCES, 13}, {EINVAL, 22},
                                          {ENOTSUP, 45},     {EAGAIN, 35}, {ETIMEDOUT, 60},
                                          {EHOSTUNREACH, 65}};
  for (const auto& [linuxErrno, platform] : expected)
    EXPECT_EQ(Error::fromErrno(linuxErrno).code(), platform);
  EXPECT_EQ(Error::fromErrno(EINVAL, "Invalid address").description(), "Invalid address");
}

}  // namespace
}  // namespace kolt
