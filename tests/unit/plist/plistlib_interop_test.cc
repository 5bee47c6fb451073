// Documents written by Python's plistlib read back equal through our
// readers, and documents we write read back equal through plistlib.
#include <gtest/gtest.h>

#include "unit/plist/plist_test_support.h"

namespace kolt::plist_test {
namespace {

std::optional<Value> parseFile(const std::filesystem::path& p) {
  std::optional<Error> error;
  std::optional<Value> v = parsePropertyList(readFile(p), &error);
  EXPECT_TRUE(v) << p << ": " << (error ? error->printed() : "");
  return v;
}

TEST(PlistlibInteropTest, PlistlibXmlAndBinaryReadBackEqual) {
  ScratchDir dir;
  ASSERT_EQ(runOracle({"sample", dir.path().string()}), 0);
  const std::string expected = readFile(dir / "sample.dump");
  ASSERT_FALSE(expected.empty());
  std::optional<Value> fromXml = parseFile(dir / "sample.xml");
  std::optional<Value> fromBinary = parseFile(dir / "sample.binary");
  ASSERT_TRUE(fromXml && fromBinary);
  EXPECT_EQ(dump(*fromXml), expected);
  EXPECT_EQ(dump(*fromBinary), expected);
}

TEST(PlistlibInteropTest, OurXmlReadsBackEqualThroughPlistlib) {
  ScratchDir dir;
  const Value doc = sampleDocument();
  writeFile(dir / "ours.xml", *writeXmlPropertyList(doc));
  ASSERT_EQ(runOracle({"dump", (dir / "ours.xml").string(), (dir / "ours.dump").string()}), 0);
  // XML carries whole seconds; the sample's dates are whole already.
  EXPECT_EQ(readFile(dir / "ours.dump"), dump(doc));
}

}  // namespace
}  // namespace kolt::plist_test
