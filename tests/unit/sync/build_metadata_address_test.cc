// The controller's metadata address, found among fake interface addresses.
#include "sync/metadata_address.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "unit/sync/build_world.h"

namespace kolt::testing {
namespace {

using namespace build_world;

TEST(MetadataAddressTest, TheFirstNonLoopbackIPv4AddressInsideTheNetwork) {
  const std::vector<InterfaceAddress> en = {ipv4("en0", 10, 1, 2, 3), ipv4("en1", 10, 2, 0, 1)};
  // An IPv4-mapped IPv6 address of the network is no IPv4 address.
  const InterfaceAddress mapped =
      ipv6("en0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});
  const InterfaceAddress linkLocal =
      ipv6("en0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 4});
  // An entry of a non-IPv4 family with four address bytes; the second case expects it to be
  // skipped.
  const InterfaceAddress packet{"en0", AF_PACKET, std::string("\x0a\x01\x02\x05", 4)};
  // One lookup: the network text, the interfaces the fake environment lists, and the address
  // expected, or nullopt for none.
  struct Case {
    const char* network;
    std::vector<InterfaceAddress> interfaces;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"10.1.0.0/16",
       {ipv4("lo0", 10, 1, 9, 9), ipv4("lo", 10, 1, 9, 8), ipv4("en0", 192, 168, 1, 2),
        ipv4("en1", 10, 1, 2, 3), ipv4("en2", 10, 1, 7, 7)},
       "10.1.2.3"},
      {"10.1.0.0/16",
       {mapped, linkLocal, packet, ipv4("", 10, 1, 2, 6), InterfaceAddress{"en3", AF_INET, ""}},
       std::nullopt},
      {"10.1.0.0/16", {linkLocal, ipv4("en1", 10, 1, 200, 1)}, "10.1.200.1"},
      {"10.1.2.3/32", en, "10.1.2.3"},
      {"10.1.2.4/32", en, std::nullopt},
      {"10.2.0.0/16", en, "10.2.0.1"},
      {"10.0.0.0/8", en, "10.1.2.3"},
      {"10.1.2.0/31", en, std::nullopt},
      {"10.1.2.3/40", en, "10.1.2.3"},  // above 32 counts as 32
      {"10.1.2.4/40", en, std::nullopt},
      {"10.1.2.0/99999999999", en, std::nullopt},
      {"10.2.0.0/16 bits", en, "10.2.0.1"},   // the number the prefix text begins with
      {"x/y/10.1.0.0/16", en, std::nullopt},  // the last "/" counts
      {"10.1.0.0", en, std::nullopt},
      {"10.1.0.0/0", en, std::nullopt},
      {"10.1.0.0/", en, std::nullopt},
      {"10.1.0.0/abc", en, std::nullopt},
      {"10.1.0.0/-8", en, std::nullopt},
      {"", en, std::nullopt},
      {"10.1/16", en, std::nullopt},  // the short forms of inet_addr: 10.0.0.1
      {"0x0a.1.0.0/16", en, "10.1.2.3"},
      {"012.1.0.0/16", en, "10.1.2.3"},  // octal 012 is 10
      {"not-an-address/16", en, std::nullopt},
  };
  // Each case gets its own sandbox and fault environment, so the faked interface list does not
  // carry into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    Sandbox sandbox;
    FaultEnv faults(&sandbox.env());
    faults.fakeInterfaceAddresses(c.interfaces);
    StderrCapture err;
    EXPECT_EQ(metadataAddressForNetwork(faults, c.network), c.found);
    const std::string said = err.finish();
    // A found address must be announced on stderr as exactly one line; when nothing is found the
    // output is not checked.
    if (c.found) {
      EXPECT_EQ(said, "Found metadata IP '" + *c.found + "'\n");
    }
  }

  // Interfaces that cannot be listed.
  Sandbox sandbox;
  class NoInterfaces : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    // Listing fails with ENOMEM; the lookup must then return nullopt rather than an address.
    int interfaceAddresses(std::vector<InterfaceAddress>*) override { return ENOMEM; }
  } env(&sandbox.env());
  EXPECT_EQ(metadataAddressForNetwork(env, "10.1.0.0/16"), std::nullopt);
}

}  // namespace
}  // namespace kolt::testing
