// Which volume names may become file names, fsmlist lines and arguments.
#include "volumes/volume_names.h"

#include <gtest/gtest.h>

namespace kolt {
namespace {

using namespace std::string_literals;

TEST(VolumeNames, OnlyNamesThatStayOneFileNameAndOneLine) {
  for (const char* name : {"vol1", "Media-2024_a", "x", "Proj\xC3\xA9kt"}) {
    EXPECT_TRUE(isUsableVolumeName(name)) << name;
  }
  // A file's volume is the part of its name before the first ".".
  for (const std::string& name :
       {""s, "."s, ".."s, "../etc/passwd"s, "a/b"s, ".hidden"s, "a.b"s, "v..cfgp"s, "a b"s, "a\tb"s,
        "a\nb"s, "a\rb"s, "a\x7f"s, "a\0b"s, "a\xC2\xA0z"s, "a\xC2\x85z"s, "a\xE2\x80\xA8z"s,
        "a\xE3\x80\x80z"s, "bad\xFF"s}) {
    EXPECT_FALSE(isUsableVolumeName(name)) << printableVolumeName(name);
  }
}

}  // namespace
}  // namespace kolt
