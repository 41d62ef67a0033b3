// The made-up interface hardware address and the local address toward a
// target, as DHCP inside the tunnel uses them.
#include <gtest/gtest.h>

#include <set>

#include "sdk/tunnel/cnem/cnem_dhcp_support.h"

namespace {

TEST(CnemDhcpSupport, MacStartsZeroFfAndEndsInHexDigitCharacters) {
    std::set<std::array<uint8_t, 6>> seen;
    for (int i = 0; i < 64; ++i) {
        std::array<uint8_t, 6> mac{};
        ASSERT_EQ(cnem_hostnet::VNIC_Get_VnicMac(mac), 0u);
        EXPECT_EQ(mac[0], 0x00);
        EXPECT_EQ(mac[1], 0xFF);
        for (size_t b = 2; b < mac.size(); ++b) {
            EXPECT_TRUE((mac[b] >= '0' && mac[b] <= '9') || (mac[b] >= 'a' && mac[b] <= 'f'))
                << int{mac[b]};
        }
        seen.insert(mac);
    }
    // 16^4 possible addresses: 64 draws that all collide would mean no randomness.
    EXPECT_GT(seen.size(), 1u);
}

TEST(CnemDhcpSupport, LocalAddressTowardLoopbackIsLoopback) {
    uint32_t local = 0;
    ASSERT_EQ(cnem_hostnet::ROUTE_Get_Mod_Input(0x7F000001, local), 0u);
    EXPECT_EQ(local >> 24, 0x7Fu);
}

}  // namespace
