// The name-server file's text: what reads as an address, what is skipped,
// and what the writer produces, in memory and on disk.
#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "volumes/inet_address.h"
#include "volumes/nameservers.h"

namespace kolt {
namespace {

Array strings(std::initializer_list<const char*> items) {
  Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

Value entry(const char* addr, const char* uuid) {
  Dictionary d;
  d.set("addr", addr);
  if (uuid) d.set("uuid", uuid);
  return Value(std::move(d));
}

TEST(InetAddressText, ReadsTheClassicNotations) {
  const std::pair<const char*, const char*> read[] = {
      {"10.0.0.1", "10.0.0.1"},   {"010.0.0.1 controller", "8.0.0.1"},
      {"0x0a.0.0.2", "10.0.0.2"}, {"0XA.0.0.3\tx", "10.0.0.3"},
      {"1.2.3", "1.2.0.3"},       {"1.2", "1.0.0.2"},
      {"167772161", "10.0.0.1"},  {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1\r", "10.0.0.1"}};
  for (const auto& [text, dotted] : read) {
    const auto address = parseInetAddress(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(formatInetAddress(*address), dotted) << text;
  }
  for (const char* text :
       {"1.2.3.256", "256.1.1.1", "1.2.3.4.5", "08.1.1.1", "0x.1.1.1", "4294967296",
        "99999999999999999999999", " 1.2.3.4", "1..2.3", "1.2.3.4x", "# comment", ""}) {
    EXPECT_FALSE(parseInetAddress(text).has_value()) << text;
  }
}

TEST(NameServerText, ReadsAddressLinesInOrderInDottedFormAndSkipsTheRest) {
  const std::pair<std::string, Array> cases[] = {
      // CR LF line ends, octal and hexadecimal forms, duplicates kept.
      {"10.0.0.1\r\n010.0.0.1 old\r\n0x0a.0.0.1\r\n", strings({"10.0.0.1", "8.0.0.1", "10.0.0.1"})},
      // A last line without a line feed still counts.
      {"10.0.0.1\n10.0.0.2", strings({"10.0.0.1", "10.0.0.2"})},
      // Lines under 7 characters are skipped even when they read as addresses.
      {"1.2.3\n1.2.3.4\n10.0.1\n", strings({"1.2.3.4"})},
      // Lines that are not addresses are skipped, never read as 255.255.255.255.
      {"# controllers\nnot an address\n10.0.0.9\n", strings({"10.0.0.9"})},
      // Length counts characters, not bytes: "1.2 \u00e9\u00e9" is six characters.
      {"1.2 \xC3\xA9\xC3\xA9\n1.2 \xC3\xA9\xC3\xA9\xC3\xA9\n", strings({"1.0.0.2"})},
      {"\n\n\n", {}},
      {"10.0.0.1\n\xFF\xFE\n", {}},  // not UTF-8
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parseFsnameservers(text, nullptr), expected) << text;
}

TEST(NameServerText, WithAMapLabelsEachAddressWithItsController) {
  Dictionary map;
  map.set("10.0.0.1", "UUID-A");
  map.set("8.0.0.1", "UUID-B");
  EXPECT_EQ(parseFsnameservers("10.0.0.1\n010.0.0.1\n10.0.0.7\n", &map),
            (Array{entry("10.0.0.1", "UUID-A"), entry("8.0.0.1", "UUID-B"),
                   entry("10.0.0.7", nullptr)}));  // no controller: "addr" only
}

TEST(NameServerText, WriterAndAddressOnlyFormAgreeWithTheReader) {
  const Array list{entry("10.0.0.1", "UUID-A"), Value("10.0.0.2"),
                   Value::integer(7),             // neither form
                   Value(Dictionary()),           // no "addr"
                   Value("10.0.0.3\n10.0.0.4")};  // would split into two lines
  EXPECT_EQ(formatFsnameservers(list), "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(fsnameservers_without_uuids(list),
            strings({"10.0.0.1", "10.0.0.2", "10.0.0.3\n10.0.0.4"}));
}

TEST(NameServerFile, AddressesOnlyOneALineAndBackThroughTheMap) {
  testing::Sandbox sandbox;
  EXPECT_TRUE(read_fsnameservers(nullptr).empty());  // no file yet
  Dictionary map;
  map.set("10.0.0.1", "UUID-A");
  ASSERT_TRUE(write_fsnameservers({entry("10.0.0.1", "UUID-A"), Value("10.0.0.2")}));
  EXPECT_EQ(sandbox.readFile(kFsnameserversPath), "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(sandbox.fileMode(kFsnameserversPath), 0644u);
  EXPECT_EQ(read_fsnameservers(&map),
            (Array{entry("10.0.0.1", "UUID-A"), entry("10.0.0.2", nullptr)}));
  EXPECT_EQ(read_fsnameservers(nullptr), strings({"10.0.0.1", "10.0.0.2"}));

  ASSERT_TRUE(write_fsnameservers({}));
  EXPECT_EQ(sandbox.readFile(kFsnameserversPath), "");
}

}  // namespace
}  // namespace kolt
