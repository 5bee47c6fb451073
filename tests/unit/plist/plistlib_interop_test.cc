// Documents written by Python's plistlib read back equal through our
// readers, and documents we write read back equal through plistlib.
#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "unit/plist/plist_test_support.h"

namespace kolt::plist_test {
namespace {

TEST(PlistlibInteropTest, PlistlibXmlAndBinaryReadBackEqual) {
  testing::Sandbox dir;
  ASSERT_EQ(runOracle({"sample", dir.root()}), 0);
  const std::string expected = dir.readFile("/sample.dump").value_or("");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read(dir.readFile("/sample.xml").value_or("")), expected);
  EXPECT_EQ(read(dir.readFile("/sample.binary").value_or("")), expected);
}

TEST(PlistlibInteropTest, OurXmlReadsBackEqualThroughPlistlib) {
  testing::Sandbox dir;
  const Value doc = sampleDocument();
  dir.writeFile("/ours.xml", *writeXmlPropertyList(doc));
  ASSERT_EQ(runOracle({"dump", dir.hostPath("/ours.xml"), dir.hostPath("/ours.dump")}), 0);
  // XML carries whole seconds; the sample's dates are whole already.
  EXPECT_EQ(dir.readFile("/ours.dump"), dump(doc));
}

}  // namespace
}  // namespace kolt::plist_test
