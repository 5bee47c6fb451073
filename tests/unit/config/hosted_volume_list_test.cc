// Reading fsmlist: the first field of each line.
#include <gtest/gtest.h>

#include "config/hosted_volume_list.h"

namespace kolt {
namespace {

TEST(HostedVolumeList, TakesTheFirstFieldOfEachLineNotStartingWithASpace) {
  const std::pair<const char*, Array> cases[] = {
      {"vol1 . 0\n\n  vol2 . 0\nvol3", {Value("vol1"), Value("vol3")}},
      {"a . 0\na . 0\nb\tx\n", {Value("a"), Value("a"), Value("b")}},
      {"\n\n", {}},
      // No-break and ideographic spaces separate fields and lead empty lines.
      {"c\xC2\xA0"
       "d\ne\xE3\x80\x80"
       "f . 0\n\xC2\xA0vol\n",
       {Value("c"), Value("e")}},
      // A carriage return is part of the field: the file is written with "\n".
      {"vol1\r\n", {Value("vol1\r")}},
      {"vol1 . 0\n\xC0\xAF . 0\n", {}},  // not UTF-8
  };
  for (const auto& [text, volumes] : cases) EXPECT_EQ(parseHostedVolumeList(text), volumes) << text;
}

}  // namespace
}  // namespace kolt
