// Which volume names may become file names, fsmlist lines and arguments.
#include "volumes/volume_names.h"

#include <gtest/gtest.h>

namespace kolt {
namespace {

TEST(VolumeNames, OnlyNamesThatStayOneFileNameAndOneLine) {
  for (const char* name : {"vol1", "Media-2024_a", "x", "Proj\xC3\xA9kt"}) {
    EXPECT_TRUE(isUsableVolumeName(name)) << name;
  }
  // A file's volume is the part of its name before the first ".".
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("../etc/passwd"),
        std::string("a/b"), std::string(".hidden"), std::string("a.b"), std::string("v..cfgp"),
        std::string("a b"), std::string("a\tb"), std::string("a\nb"), std::string("a\rb"),
        std::string("a\x7f"), std::string("a\0b", 3), std::string("a\xC2\xA0z"),
        std::string("a\xC2\x85z"), std::string("a\xE2\x80\xA8z"), std::string("a\xE3\x80\x80z"),
        std::string("bad\xFF")}) {
    EXPECT_FALSE(isUsableVolumeName(name)) << printableVolumeName(name);
  }
}

}  // namespace
}  // namespace kolt
