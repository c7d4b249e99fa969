/* The port in rpcbind's universal addresses, which doctor reads from rpcbind's list of registrations. */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "case_name.h"
#include "nfs_wire.h"

namespace zandonfs::host::test {
namespace {

// Checks PortOfUniversalAddress against a table: a single parameterized test runs once per row and
// compares the returned port with the row's, where malformed strings are expected to yield 0
// rather than a partly parsed number.
struct AddressCase {
   const char *name;
   std::string uaddr;
   uint16_t port;  // 0: no port in it
};

class UniversalAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UniversalAddressTest, GivesThePortItEndsIn)
{
   EXPECT_EQ(PortOfUniversalAddress(GetParam().uaddr), GetParam().port) << GetParam().uaddr;
}

// The last two dotted numbers are the port's high and low byte, whatever the host part looks like:
// 8.1 is 8 * 256 + 1 = 2049, and 255.255 is 65535. The rows expecting 0 each break that form: no
// numbers, 256 beyond a byte, one number only, a letter after the low byte, an empty string.
INSTANTIATE_TEST_SUITE_P(Addresses, UniversalAddressTest,
                         ::testing::Values(AddressCase{"Ipv4Any", "0.0.0.0.8.1", 2049},
                                           AddressCase{"Ipv6Any", "::.8.1", 2049},
                                           AddressCase{"Ipv4Loopback", "127.0.0.1.0.111", 111},
                                           AddressCase{"HighestPort", "0.0.0.0.255.255", 65535},
                                           AddressCase{"LocalSocket", "/run/rpcbind.sock", 0},
                                           AddressCase{"ByteTooBig", "1.2.3.4.256.1", 0},
                                           AddressCase{"OneByteOnly", "x.8", 0},
                                           AddressCase{"TrailingJunk", "1.2.3.4.8.1x", 0}, AddressCase{"Empty", "", 0}),
                         zandonfs::test::CaseName<UniversalAddressTest::ParamType>);

}  // namespace
}  // namespace zandonfs::host::test
