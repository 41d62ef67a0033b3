// The packet filter table and the virtual-interface records without a real
// interface: slots by name, options, and packets on a descriptor that
// stands in for a TUN device (a SOCK_SEQPACKET pair keeps each packet whole,
// as the TUN driver does).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/tunnel/hostnet/netf_filter.h"
#include "sdk/tunnel/hostnet/vnic.h"
#include "platform/tests/support/log_capture.h"

namespace {

using LogCapture = pelk_test::ScopedLogCapture;
using Bytes = std::vector<uint8_t>;

// Both tables are global and outlive a test. Assigning an empty slot after the delete also nulls
// its pointer, so the second reset, in TearDown, does not free the same record twice.
void reset_tables() {
    for (NETF_FILTER_S &slot : g_astNetFilter) {
        delete slot.pstVnic;
        slot = {};
    }
    for (VNIC_INFO_S &e : g_astVnicMap) {
        e = {};
    }
}

class FilterTable : public ::testing::Test {
protected:
    void SetUp() override { reset_tables(); }
    void TearDown() override { reset_tables(); }
    // The lines logged at error level, one a line.
    std::string error_lines() const {
        // Joined into one string so that a comparison with "" prints the offending lines when it
        // fails.
        std::string out;
        for (const pelk_test::LogLine &line : log.lines()) {
            if (line.level == static_cast<uint32_t>(pelk::log::Level::kError)) {
                out += line.text + "\n";
            }
        }
        return out;
    }
    LogCapture log;
};

TEST_F(FilterTable, SlotsAreFoundByName) {
    NETF_FILTER_S *first = NETF_Filter_Open(NETF_FILTER_VNIC, "ipsec_vnic");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ulType, NETF_FILTER_VNIC);
    ASSERT_NE(first->pstVnic, nullptr);
    EXPECT_STREQ(first->pstVnic->szName, "ipsec_vnic");
    EXPECT_EQ(first->stChannel.kind, 0u) << "not a channel before it is initialised";
    EXPECT_FALSE(log.has("this filter is exist"));
    EXPECT_EQ(NETF_Filter_Open(NETF_FILTER_VNIC, "ipsec_vnic"), first);
    EXPECT_EQ(NETF_Filter_Open(1, "ipsec_vnic"), first)
        << "an open name is returned whatever the type";
    EXPECT_TRUE(log.has("[65535][netf filter][this filter is exist]"));
    // The index found by name must be the position of the slot that the open returned.
    EXPECT_EQ(NETF_Filter_Find("ipsec_vnic"), static_cast<uint32_t>(first - g_astNetFilter));
    EXPECT_EQ(NETF_Filter_Find(""), NETF_NOT_FOUND);
    EXPECT_EQ(NETF_Filter_Find(nullptr), NETF_NOT_FOUND);

    // The type matters only when a new slot is to be filled: type 1 was accepted above for a name
    // already open, and is refused here for a new one.
    EXPECT_EQ(NETF_Filter_Open(1, "other"), nullptr);
    EXPECT_EQ(NETF_Filter_Find("other"), NETF_NOT_FOUND) << "a refused type leaves the slot free";
    // The first slot is already taken by ipsec_vnic, so starting at 1 fills exactly the rest of
    // the table.
    for (uint32_t i = 1; i < NETF_FILTER_NUM; ++i) {
        ASSERT_NE(NETF_Filter_Open(NETF_FILTER_VNIC, ("f" + std::to_string(i)).c_str()), nullptr);
    }
    EXPECT_EQ(NETF_Filter_FindFree(), NETF_NOT_FOUND);
    EXPECT_EQ(NETF_Filter_Open(NETF_FILTER_VNIC, "f21"), nullptr);
    EXPECT_TRUE(log.has("[netf filter failed][reason:has no empty filter]"));
}

TEST_F(FilterTable, NamesThatCannotNameAnInterfaceAreRefused) {
    for (const char *bad : {"", "a/b", "a b", "a\"b", "-a", "a;b", "$(id)", "abcdefghijklmnop"}) {
        log.clear();
        EXPECT_EQ(NETF_Filter_Open(NETF_FILTER_VNIC, bad), nullptr) << bad;
        EXPECT_TRUE(log.has("[netf filter refused][reason:")) << bad << "\n" << log.dump();
    }
    EXPECT_EQ(NETF_Filter_Open(NETF_FILTER_VNIC, nullptr), nullptr);
    EXPECT_TRUE(log.has("[netf filter failed][reason:pcName is NULL]"));
    // Slot 0 is still the first free one, so none of the refused names took a slot.
    EXPECT_EQ(NETF_Filter_FindFree(), 0u);
}

TEST_F(FilterTable, OptionsNeedTheirSlotAndData) {
    NETF_FILTER_S *filter = NETF_Filter_Open(NETF_FILTER_VNIC, "ipsec_vnic");
    ASSERT_NE(filter, nullptr);
    NETF_VNIC_INIT_S init = {};
    // A slot with a name that is not in the table. Filter calls look their slot up by name, so
    // this one is refused even though the pointer itself is valid.
    NETF_FILTER_S stranger = {};
    std::strcpy(stranger.szName, "nobody");
    EXPECT_EQ(NETF_Filter_Setopt(&stranger, NETF_OPT_INIT, &init), 1u);
    EXPECT_EQ(NETF_Filter_Setopt(filter, NETF_OPT_INIT, nullptr), 1u);
    EXPECT_EQ(NETF_Filter_Setopt(nullptr, NETF_OPT_INIT, &init), 1u);
    EXPECT_EQ(NETF_Filter_Setopt(filter, 7, &init), 1u);
    EXPECT_EQ(NETF_Filter_Setopt(filter, NETF_OPT_ROUTE, nullptr), 1u);
    EXPECT_EQ(NETF_Filter_Setopt(&stranger, NETF_OPT_ADDR, &init), 1u);
    // The record starts without a name to show that the option fills it in from the filter before
    // looking the interface up, even though that lookup then fails.
    VNIC_INFO_S unnamed = {};
    EXPECT_EQ(NETF_Filter_Setopt(filter, NETF_OPT_IOFD, &unnamed), 1u)
        << "no interface of that name exists yet";
    EXPECT_STREQ(unnamed.szName, "ipsec_vnic") << "the filter's name was given to the record";
    uint8_t buf[64];
    NETF_FILTER_S empty = {};
    EXPECT_EQ(NETF_Filter_Recv(&empty, buf, sizeof buf), -1);
    EXPECT_EQ(NETF_Filter_Recv(filter, nullptr, sizeof buf), -1);
    EXPECT_EQ(NETF_Filter_Send(&stranger, buf, sizeof buf), -1);
    EXPECT_EQ(NETF_Filter_Recv(filter, buf, sizeof buf), -1)
        << "no interface behind the filter yet";
    // Close and exit differ when no interface exists: close fails and keeps the slot, while the
    // exit further down succeeds, logs no error and frees it.
    EXPECT_EQ(NETF_Filter_Close(filter), 1u) << "an interface that is not there cannot be closed";
    EXPECT_EQ(NETF_Filter_Find("ipsec_vnic"), 0u) << "the slot stays for another try";
    EXPECT_EQ(NETF_Filter_Exit(&stranger), 1u);
    EXPECT_TRUE(log.has("[netf filter failed][reason:this filter not exit]"));
    EXPECT_EQ(NETF_Filter_Exit(nullptr), 1u);
    EXPECT_TRUE(log.has("[netf filter failed][reason:Invalid Paramater]"));
    // The stop of a connection that failed before its interface was made.
    log.clear();
    EXPECT_EQ(NETF_Filter_Exit(filter), 0u) << "nothing was opened, so nothing failed";
    EXPECT_EQ(error_lines(), "") << "no error line for what was never opened";
    EXPECT_EQ(NETF_Filter_Find("ipsec_vnic"), NETF_NOT_FOUND) << "the exit frees the slot";
}

// A table entry whose descriptor is one end of a packet socket pair.
class PacketPath : public FilterTable {
protected:
    void SetUp() override {
        FilterTable::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
        // Only the end under test is non-blocking, so that reading with nothing queued returns -1
        // instead of hanging. The peer end still blocks, so peer_read() must follow a send.
        ASSERT_EQ(fcntl(pair_[0], F_SETFL, O_NONBLOCK), 0);
        // An index other than 0 shows that the lookup by name really finds the entry rather than
        // falling on the first one.
        VNIC_INFO_S &e = g_astVnicMap[3];
        std::strcpy(e.szName, "pv_test");
        // Both descriptors are the same socket, so it must be closed only once.
        e.iIoFd = pair_[0];
        e.iChannelFd = pair_[0];
        e.ulState = VNIC_STATE_ACTIVE;
        // The caller's record carries just the name; the descriptor has to come from the table
        // entry.
        std::strcpy(record_.szName, "pv_test");
    }
    void TearDown() override {
        // An emptied name means the code under test has already closed this descriptor. Closing
        // the number again could hit an unrelated file that has since been given it. The check has
        // to come before the base TearDown, which wipes the entry.
        if (g_astVnicMap[3].szName[0] != '\0') {
            close(pair_[0]);
        }
        close(pair_[1]);
        FilterTable::TearDown();
    }
    Bytes peer_read() {
        Bytes b(4096);
        const ssize_t n = read(pair_[1], b.data(), b.size());
        // A failed read gives an empty vector, which the comparisons then report as a mismatch.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    void peer_write(const Bytes &b) {
        ASSERT_EQ(write(pair_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    int pair_[2] = {-1, -1};
    VNIC_INFO_S record_ = {};
};

// A packet behind the TUN driver's header for IPv4.
Bytes behind_header(const Bytes &packet) {
    // The header is two bytes of flags, then the EtherType in network order: 00 00 08 00 for IPv4.
    // Only the 0x08 has to be set, as the vector starts zeroed.
    Bytes b(4 + packet.size());
    b[2] = 0x08;
    std::copy(packet.begin(), packet.end(), b.begin() + 4);
    return b;
}

// Builds an Ethernet frame: 14 header bytes, then packet_len bytes of payload. Each byte holds its
// own index, so a payload cut at the wrong offset shows up in a comparison. The first payload byte
// is then replaced, because its high four bits are the IP version: 0x45 is IPv4 and 0x60 is IPv6.
Bytes frame_of(uint8_t first, size_t packet_len) {
    Bytes f(14 + packet_len);
    for (size_t i = 0; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i);
    }
    if (packet_len > 0) {
        f[14] = first;
    }
    return f;
}

TEST_F(PacketPath, FramesLeaveWithoutTheirLinkHeaderBehindTheFamilyHeader) {
    const Bytes v4 = frame_of(0x45, 40);
    // The frame has 54 bytes. The 14 of the link header are dropped and the 4 written in front are
    // not counted, so the result is 40.
    EXPECT_EQ(VNIC_Filter_Send(&record_, v4.data(), static_cast<uint32_t>(v4.size())), 40);
    EXPECT_EQ(peer_read(), behind_header(Bytes(v4.begin() + 14, v4.end())));

    const Bytes v6 = frame_of(0x60, 40);
    EXPECT_EQ(VNIC_Filter_Send(&record_, v6.data(), static_cast<uint32_t>(v6.size())), 40);
    // Second byte of the IPv6 EtherType 0x86DD; the whole header is compared after the next send.
    EXPECT_EQ(Bytes(peer_read()).at(3), 0xDD);
    const Bytes v6_again = frame_of(0x60, 40);
    ASSERT_EQ(VNIC_Filter_Send(&record_, v6_again.data(), 54), 40);
    const Bytes got = peer_read();
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x00, 0x00, 0x86, 0xDD}));

    // With no payload there is no version to read, and the family header falls back to IPv4.
    const Bytes header_only = frame_of(0, 0);
    EXPECT_EQ(VNIC_Filter_Send(&record_, header_only.data(), 14), 0) << "only header bytes moved";
    EXPECT_EQ(peer_read(), (Bytes{0x00, 0x00, 0x08, 0x00}));
    // One byte short of a link header.
    EXPECT_EQ(VNIC_Filter_Send(&record_, v4.data(), 13), -1);
    EXPECT_EQ(VNIC_Filter_Send(&record_, nullptr, 54), -1);
}

TEST_F(PacketPath, PacketsArriveWithoutTheirFamilyHeader) {
    Bytes packet(20, 0x11);
    packet[0] = 0x45;
    const Bytes wire = behind_header(packet);
    peer_write(wire);
    uint8_t buf[100];
    // 24 bytes are on the wire and 20 are reported, the family header being taken off.
    ASSERT_EQ(VNIC_Filter_Recv(&record_, buf, sizeof buf), 20);
    EXPECT_EQ(Bytes(buf, buf + 20), packet);

    // A header with nothing behind it is an empty packet, not an error.
    peer_write({0x00, 0x00, 0x08, 0x00});
    EXPECT_EQ(VNIC_Filter_Recv(&record_, buf, sizeof buf), 0);

    // The driver marks a packet it had to cut for a short buffer.
    Bytes cut = wire;
    // The flag goes into the first two bytes in host byte order, as the driver stores it, hence
    // the memcpy of the whole value rather than setting single bytes.
    const uint16_t strip = TUN_PKT_STRIP;
    std::memcpy(cut.data(), &strip, sizeof strip);
    peer_write(cut);
    // A cut packet is reported as a failure, so the caller does not take the part that arrived for
    // a whole packet.
    EXPECT_EQ(VNIC_Filter_Recv(&record_, buf, sizeof buf), -1);
    EXPECT_TRUE(log.has("[tun read failed][reason:packet longer than the buffer of 100 bytes]"));

    EXPECT_EQ(VNIC_Filter_Recv(&record_, buf, sizeof buf), -1) << "nothing to read";
    EXPECT_EQ(VNIC_Filter_Recv(&record_, nullptr, sizeof buf), -1);
}

TEST_F(PacketPath, TheFilterReachesItsInterface) {
    NETF_FILTER_S *filter = NETF_Filter_Open(NETF_FILTER_VNIC, "pv_test");
    ASSERT_NE(filter, nullptr);
    NETF_FILTER_S copy = *filter;  // callers may hold a copy of the slot
    const Bytes v4 = frame_of(0x45, 40);
    EXPECT_EQ(NETF_Filter_Send(&copy, v4.data(), static_cast<uint32_t>(v4.size())), 40);
    // 40 bytes of packet behind the 4-byte family header.
    EXPECT_EQ(peer_read().size(), 44u);
    // Six bytes with the header leave two for the caller.
    peer_write({0x00, 0x00, 0x08, 0x00, 0x45, 0x00});
    uint8_t buf[64];
    EXPECT_EQ(NETF_Filter_Recv(&copy, buf, sizeof buf), 2);

    VNIC_INFO_S query = {};
    EXPECT_EQ(NETF_Filter_Setopt(filter, NETF_OPT_IOFD, &query), 0u);
    EXPECT_EQ(query.iIoFd, pair_[0]);
    EXPECT_EQ(VNIC_Get_Iofd(&query), 0u) << "an active record reports success too";

    // Closing through the copy still frees the slot in the table, since the name and not the
    // address identifies it.
    EXPECT_EQ(NETF_Filter_Close(&copy), 0u);
    EXPECT_EQ(NETF_Filter_Find("pv_test"), NETF_NOT_FOUND);
    EXPECT_EQ(g_astVnicMap[3].szName[0], '\0');
    // fcntl fails on a descriptor number that is no longer open.
    EXPECT_EQ(fcntl(pair_[0], F_GETFD), -1) << "the interface's descriptor was closed";
}

// The stop of a connection whose interface was made closes it.
TEST_F(PacketPath, TheExitOfAFilterClosesItsInterface) {
    NETF_FILTER_S *filter = NETF_Filter_Open(NETF_FILTER_VNIC, "pv_test");
    ASSERT_NE(filter, nullptr);
    // Leaves only the lines of the exit for the check on errors.
    log.clear();
    EXPECT_EQ(NETF_Filter_Exit(filter), 0u);
    EXPECT_EQ(error_lines(), "");
    EXPECT_EQ(NETF_Filter_Find("pv_test"), NETF_NOT_FOUND);
    EXPECT_EQ(g_astVnicMap[3].szName[0], '\0');
    EXPECT_EQ(fcntl(pair_[0], F_GETFD), -1) << "the interface's descriptor was closed";
}

TEST_F(PacketPath, RecordsAndTheTable) {
    // A record without a name matches nothing, not even the table's unused entries, whose names
    // are empty too.
    VNIC_INFO_S r = {};
    EXPECT_EQ(VNIC_Get_Vnic_Info(&r), 1u);
    EXPECT_EQ(VNIC_Get_Iofd(&r), 1u);
    EXPECT_EQ(VNIC_Get_Iofd(nullptr), 1u);
    std::strcpy(r.szName, "nobody");
    EXPECT_EQ(VNIC_Get_Iofd(&r), 1u);
    EXPECT_EQ(VNIC_Nic_Active(&r), 1u) << "a name not in the table changes nothing";
    EXPECT_EQ(VNIC_Nic_Close(&r), 1u);
    EXPECT_EQ(VNIC_Exit(nullptr), 1u);
    EXPECT_EQ(VNIC_Get_Vnic_Info(&record_), 0u);
    EXPECT_EQ(record_.ulState, VNIC_STATE_ACTIVE);
    EXPECT_EQ(record_.iIoFd, pair_[0]);
    // Activating an entry that is already active succeeds and only logs the fact.
    EXPECT_EQ(VNIC_Nic_Active(&record_), 0u);
    EXPECT_TRUE(log.has("[pv_test has been active]"));
    // The descriptor is still there; the state alone now decides that the record is refused.
    g_astVnicMap[3].ulState = VNIC_STATE_NONE;
    EXPECT_EQ(VNIC_Get_Vnic_Info(&record_), 1u) << "an entry not yet active";
    EXPECT_EQ(VNIC_Find_Vnic("pv_test"), 3u);
    EXPECT_EQ(VNIC_Find_Vnic(""), VNIC_NOT_FOUND);
}

// The count becomes n - 4 but does not drop below 0 for a short read, while a failure of -1 passes
// through: 1504 gives 1500, and 1 gives 0.
TEST(TunHeader, CountsWithoutTheHeader) {
    struct Case {
        int32_t n, want;
    };
    for (const Case &c :
         std::vector<Case>{{-1, -1}, {0, 0}, {1, 0}, {4, 0}, {5, 1}, {1504, 1500}}) {
        EXPECT_EQ(NETF_TUN_Modify_Header(c.n), c.want) << c.n;
    }
    EXPECT_EQ(NETF_TUN_Read(-1, nullptr, 10), -1);
    uint8_t b[4];
    EXPECT_EQ(NETF_TUN_Read(-1, b, sizeof b), -1);
    EXPECT_EQ(NETF_TUN_Write(-1, nullptr, 10), -1);
    EXPECT_EQ(NETF_TUN_Write(-1, b, sizeof b), -1);
}

TEST(MadeUpHardwareAddress, IsZeroFFAndFourHexDigitCharacters) {
    for (int round = 0; round < 50; ++round) {
        // Filled with 0xAA, which is neither an expected value nor a hex digit character, so a
        // byte left unwritten fails the checks.
        uint8_t mac[VNIC_MAC_SIZE] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(VNIC_Get_VnicMac(mac), 0u);
        EXPECT_EQ(mac[0], 0x00);
        EXPECT_EQ(mac[1], 0xFF);
        for (size_t i = 2; i < VNIC_MAC_SIZE; ++i) {
            // The bytes hold the ASCII characters '0' to 'f' themselves, not numbers made from two
            // digits. The value is random, so many rounds are tried.
            EXPECT_TRUE(std::isxdigit(mac[i])) << static_cast<int>(mac[i]);
        }
    }
    for (int i = 0; i < 500; ++i) {
        // isxdigit() is undefined for a negative char, hence the cast.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(VNIC_Random())));
    }
    EXPECT_EQ(VNIC_Get_VnicMac(nullptr), 1u);
    char text[16];
    // The address is in network order, read here on a little-endian host: the bytes in memory are
    // C6 12 00 0A, which is 198.18.0.10. The text takes 11 characters and a terminator, so the
    // buffer of 4 below is refused.
    EXPECT_EQ(VNIC_LongAddrToStr(0x0A0012C6u, text, sizeof text), 0u);
    EXPECT_STREQ(text, "198.18.0.10");
    EXPECT_EQ(VNIC_LongAddrToStr(0x0A0012C6u, text, 4), 1u);
    EXPECT_EQ(VNIC_LongAddrToStr(0x0A0012C6u, nullptr, 16), 1u);
}

}  // namespace
