// The host network layer against a real kernel, in namespaces of the test's
// own: the TUN interface behind the packet filter answering a ping, its
// flags and addresses, the managed resolver file on a bind-mounted copy,
// names that must never reach the host, and no shell started by anything.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/hostnet/ipsec_route.h"
#include "sdk/tunnel/hostnet/netf_dns.h"
#include "sdk/tunnel/hostnet/netf_filter.h"
#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/hostnet/vnic.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"
#include "sdk/tunnel/tests/hostnet/hostnet_ns_kit.h"
#include "platform/tests/support/log_capture.h"

namespace {

using namespace pelk::hostnet::test;
using LogCapture = pelk_test::ScopedLogCapture;
using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Marks this test's echo requests, so is_reply can tell their answers from other traffic on the
// interface.
constexpr uint16_t kPingId = 0x5E11;
constexpr auto kPacketWait = std::chrono::seconds(10);

// Returns null, with a failure recorded, when the filter cannot be opened. A failed setup is
// recorded too, but the filter is still returned, so the caller has to end it with
// NETF_Filter_Exit in both cases.
NETF_FILTER_S *open_vif() {
    NETF_FILTER_S *f = NETF_Filter_Open(NETF_FILTER_VNIC, "ipsec_vnic");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) {
        return nullptr;
    }
    NETF_VNIC_INIT_S init = {ip("198.18.200.5"),
                             ip("255.255.255.0"),
                             {ip("198.18.0.53"), 0, 0},
                             ip("198.18.200.1"),
                             {0, 0}};
    EXPECT_EQ(NETF_Filter_Setopt(f, NETF_OPT_INIT, &init), 0u);
    return f;
}

// The Internet checksum: big-endian 16-bit words are summed, the carries folded back in and the
// result inverted. The IP header built by ping_frame sums to 0x3E15F, folds to 0xE162 and gives
// 0x1E9D. The caller must have zeroed the checksum field and must keep from + len within the
// buffer.
uint16_t checksum(const Bytes &b, size_t from, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += static_cast<uint32_t>(b[from + i] << 8 | b[from + i + 1]);
    }
    // An odd last byte counts as the high half of a word padded with zero.
    if (len % 2 != 0) {
        sum += static_cast<uint32_t>(b[from + len - 1] << 8);
    }
    // One fold can carry again: 0x1FFFF becomes 0x10000 and only then 1.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// A frame for the filter: 14 bytes of link header, then an ICMP echo
// request from 198.18.200.9 to the interface's address.
Bytes ping_frame(uint16_t seq) {
    pelk::ByteWriter w;
    // The link header stays zero. It is only there to be cut off, as the expected send result of
    // 14 bytes less than the frame shows.
    w.zeros(14);
    const size_t ip_at = w.size();
    w.u8(0x45);
    w.u8(0);
    // Total length of the IP packet: 20 bytes of IP header, 8 of ICMP header and 16 of payload, 44
    // in all.
    w.u16be(20 + 8 + 16);
    w.u16be(0);
    w.u16be(0x4000);
    w.u8(64);
    w.u8(1);
    // Both checksums are written as zero and patched once the bytes are complete, since each sum
    // covers its own field as zero.
    w.u16be(0);
    w.u32be(0xC612C809);  // 198.18.200.9
    w.u32be(0xC612C805);  // 198.18.200.5
    const size_t icmp_at = w.size();
    w.u8(8);
    w.u8(0);
    w.u16be(0);
    w.u16be(kPingId);
    w.u16be(seq);
    for (uint8_t i = 0; i < 16; ++i) {
        w.u8(i);
    }
    Bytes f = w.take();
    const uint16_t ip_sum = checksum(f, ip_at, 20);
    f[ip_at + 10] = static_cast<uint8_t>(ip_sum >> 8);
    f[ip_at + 11] = static_cast<uint8_t>(ip_sum);
    // Unlike the IP sum, which covers the 20 header bytes, this one runs over the ICMP header and
    // the payload, 24 bytes.
    const uint16_t icmp_sum = checksum(f, icmp_at, f.size() - icmp_at);
    f[icmp_at + 2] = static_cast<uint8_t>(icmp_sum >> 8);
    f[icmp_at + 3] = static_cast<uint8_t>(icmp_sum);
    return f;
}

// Whether the packet is the kernel's echo reply to our request.
bool is_reply(const uint8_t *p, size_t n, uint16_t seq) {
    pelk::ByteReader r(p, n);
    uint8_t vihl = 0;
    uint8_t proto = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t type = 0;
    uint16_t id = 0;
    uint16_t got_seq = 0;
    // Reads in packet order and stops at the first mismatch or when the bytes run out. The first
    // byte must mean a 20-byte IP header, because the fixed skips depend on it: 8 bytes lead to
    // the protocol at offset 9, 2 more pass the checksum to the source at 12, and the ICMP type
    // follows at 20. Source and destination are those of the request swapped, and the packet
    // starts without a link header.
    return r.read_u8(vihl) && vihl == 0x45 && r.skip(8) && r.read_u8(proto) && proto == 1 &&
           r.skip(2) && r.read_u32be(src) && src == 0xC612C805 && r.read_u32be(dst) &&
           dst == 0xC612C809 && r.read_u8(type) && type == 0 && r.skip(3) && r.read_u16be(id) &&
           id == kPingId && r.read_u16be(got_seq) && got_seq == seq;
}

json ip_json(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"-j"};
    all.insert(all.end(), args.begin(), args.end());
    // With exceptions off, output that is not JSON gives a discarded value instead of a throw, and
    // ipv4_of then returns an empty list.
    return json::parse(ip(all).out, nullptr, false);
}

std::vector<std::string> ipv4_of(const std::string &dev) {
    std::vector<std::string> out;
    const json j = ip_json({"-4", "addr", "show", "dev", dev});
    if (!j.is_array()) {
        return out;
    }
    for (const json &link : j) {
        for (const json &a : link.value("addr_info", json::array())) {
            // The defaults keep an entry with missing fields visible as "/-1", which matches no
            // expected address.
            out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", -1)));
        }
    }
    return out;
}

class HostnetKernel : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running.
    void SetUp() override { PELK_REQUIRE_NAMESPACES(); }
};

TEST_F(HostnetKernel, TheFiltersInterfaceCarriesPacketsToTheKernel) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        LogCapture log;
        NETF_FILTER_S *f = open_vif();
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->pstVnic, nullptr);
        VNIC_INFO_S &rec = *f->pstVnic;
        EXPECT_STREQ(f->szName, "ipsec_vnic");
        EXPECT_EQ(f->stChannel.kind, CSWM_KIND_FILTER);
        EXPECT_EQ(f->stChannel.chid, static_cast<uint32_t>(rec.iChannelFd));
        EXPECT_TRUE(log.has("[netf filter][create vnic name:ipsec_vnic]"));
        EXPECT_TRUE(
            log.has("[dns cmd][cmd is /sbin/ifconfig ipsec_vnic inet 198.18.200.5 "
                    "198.18.200.5 netmask 255.255.255.0]"))
            << log.dump();
        EXPECT_EQ(ipv4_of("ipsec_vnic"), std::vector<std::string>{"198.18.200.5/24"});
        EXPECT_EQ(VNIC_Get_State(&rec), VNIC_STATE_ACTIVE);
        // A fresh record holding only the name must lead to the same descriptor. It also serves
        // after NETF_Filter_Exit, when rec, a reference to the filter's own record, should no
        // longer be used.
        VNIC_INFO_S query = {};
        std::strcpy(query.szName, "ipsec_vnic");
        EXPECT_EQ(VNIC_Get_Iofd(&query), 0u);
        EXPECT_EQ(query.iIoFd, rec.iIoFd);

        // A ping written into the interface is answered by the kernel.
        const Bytes frame = ping_frame(1);
        // The frame has 58 bytes, and 44 are expected as sent, the link header not counted.
        ASSERT_EQ(NETF_Filter_Send(f, frame.data(), static_cast<uint32_t>(frame.size())),
                  static_cast<int32_t>(frame.size() - 14));
        bool answered = false;
        const auto until = std::chrono::steady_clock::now() + kPacketWait;
        uint8_t buf[2048];
        // Other packets may arrive on the interface first, so reading goes on until the reply
        // shows up or the time is over. The 100 ms poll keeps a silent interface from blocking
        // past the deadline.
        while (!answered && std::chrono::steady_clock::now() < until) {
            pollfd p = {rec.iIoFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            const int32_t n = NETF_Filter_Recv(f, buf, sizeof buf);
            answered = n > 0 && is_reply(buf, static_cast<size_t>(n), 1);
        }
        EXPECT_TRUE(answered) << "no echo reply within the bound";

        // The second argument holds the flags to set and the third those to clear: this call takes
        // the interface down and the next pair brings it up again.
        EXPECT_EQ(VNIC_Set_Flags(&rec, 0, IFF_UP), 0u);
        EXPECT_EQ(VNIC_Get_State(&rec), VNIC_STATE_DOWN);
        EXPECT_EQ(VNIC_Set_Flags(&rec, IFF_UP, 0), 0u);
        EXPECT_EQ(VNIC_Get_State(&rec), VNIC_STATE_ACTIVE);

        const uint32_t moved[2] = {ip("198.18.201.5"), ip("255.255.255.128")};
        EXPECT_EQ(VNIC_Set_Ioctl(&rec, VNIC_IOCTL_ADDR_MASK, moved), 0u);
        EXPECT_EQ(ipv4_of("ipsec_vnic"), std::vector<std::string>{"198.18.201.5/25"});
        const uint32_t holes[2] = {ip("198.18.201.5"), ip("255.0.255.0")};
        EXPECT_EQ(VNIC_Set_Ioctl(&rec, VNIC_IOCTL_ADDR_MASK, holes), 1u);
        EXPECT_TRUE(log.has("is not a contiguous non-zero mask"));
        const uint32_t single = ip("198.18.202.5");
        EXPECT_EQ(VNIC_Set_Ioctl(&rec, VNIC_IOCTL_ADDR, &single), 0u);
        // A match at position 0 means the text starts with the address. The prefix length is left
        // open, because this request carries no mask.
        EXPECT_EQ(ipv4_of("ipsec_vnic").at(0).rfind("198.18.202.5/", 0), 0u);
        EXPECT_EQ(VNIC_Set_Ioctl(&rec, 4, &single), 1u);

        EXPECT_EQ(NETF_Filter_Exit(f), 0u);
        EXPECT_EQ(VNIC_Get_State(&query), VNIC_STATE_NONE)
            << "the interface went with its descriptor";
        EXPECT_NE(ip({"link", "show", "ipsec_vnic"}).status, 0);
        EXPECT_EQ(NETF_Filter_Find("ipsec_vnic"), NETF_NOT_FOUND);
    });
}

TEST_F(HostnetKernel, InterfacesTheKernelNamesAndHardwareAddresses) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        VNIC_INFO_S rec = {};
        // The record has no name, so one is chosen for it and written back into szName.
        ASSERT_EQ(VNIC_Init_Vic(&rec), 0u);
        EXPECT_EQ(std::string(rec.szName).rfind("pelktun", 0), 0u) << rec.szName;
        // The descriptor has to stay clear of the standard streams, 0 to 2.
        EXPECT_GT(rec.iIoFd, 2);
        EXPECT_EQ(rec.ulState, VNIC_STATE_NONE) << "without an address it is not brought up";
        EXPECT_EQ(VNIC_Get_State(&rec), VNIC_STATE_DOWN);
        EXPECT_EQ(VNIC_Nic_Close(&rec), 0u);
        EXPECT_EQ(VNIC_Get_State(&rec), VNIC_STATE_NONE);

        uint8_t mac[6] = {};
        ASSERT_EQ(NIC_Get_MacAddress(ip("198.18.0.2"), mac), 0u);
        const json link = ip_json({"link", "show", "pv0"});
        // Six pairs of hex digits, five colons and the terminator make 18.
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                      mac[3], mac[4], mac[5]);
        EXPECT_EQ(link.at(0).value("address", ""), text);
        EXPECT_EQ(NIC_Get_MacAddress(ip("198.18.0.99"), mac), 1u);
    });
}

TEST_F(HostnetKernel, NamesThatCouldHarmTheHostAreRefusedBeforeUse) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        // Taken before the first attempt and compared as text at the end, so any link, address or
        // route left behind shows up.
        const std::string links = ip({"-j", "link"}).out;
        const std::string addrs = ip({"-j", "addr"}).out;
        const std::string table = routes();
        LogCapture log;
        // Path, quoting, option and shell characters, plus a name of 16 letters, one more than the
        // 15 a Linux interface name can have.
        const std::vector<std::string> bad = {"",      "pv0/x",           "pv0 x",     "pv0\"x",
                                              "-pv0",  "pv0;reboot",      "$(reboot)", "`reboot`",
                                              "pv0'x", "abcdefghijklmnop"};
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        const uint32_t address = ip("198.18.0.77");
        const uint32_t pair[2] = {ip("198.18.0.77"), ip("255.255.255.0")};
        for (const std::string &name : bad) {
            SCOPED_TRACE(name);
            VNIC_INFO_S rec = {};
            // The record starts zeroed and the last byte is never written, so the name is always
            // terminated.
            std::strncpy(rec.szName, name.c_str(), sizeof rec.szName - 1);
            rec.ulIpAddr = address;
            EXPECT_EQ(NETF_Filter_Open(NETF_FILTER_VNIC, name.c_str()), nullptr);
            EXPECT_EQ(VNIC_Set_Flags(&rec, IFF_UP, 0), 1u);
            EXPECT_EQ(VNIC_Set_Ioctl(&rec, VNIC_IOCTL_ADDR_MASK, pair), 1u);
            EXPECT_EQ(VNIC_Set_Ip(sock, name.c_str(), &address), 1u);
            EXPECT_EQ(VNIC_Set_Dst(sock, name.c_str(), &address), 1u);
            // An empty name is a valid request here: the interface would be made under a chosen
            // name and would spoil the comparison of links.
            if (!name.empty()) {
                EXPECT_EQ(VNIC_Init_Vic(&rec), 1u);
            }
            const auto r = route("198.18.90.0", "255.255.255.0", "198.18.0.1", name.c_str());
            // The route with the empty name really goes in, so the table differs from the snapshot
            // until the restore after the loop.
            EXPECT_EQ(name.empty() ? 0u : 1u, ROUTE_Add_Route_Append(&r))
                << "an empty name is no name: the route goes by its gateway";
            EXPECT_EQ(ROUTE_Ensure_NetRoute_IpSec(ip("198.18.91.0"), ip("255.255.255.0"), 0,
                                                  name.c_str()),
                      1u);
            const uint32_t dns[] = {ip("198.18.0.53")};
            EXPECT_EQ(NETF_AddDNS(name.c_str(), dns, 1, nullptr, 0), 1u);
            EXPECT_EQ(NETF_EmptyDNS(name.c_str()), 1u);
        }
        close(sock);
        // Takes back the route added under the empty name; it has to run before routes() is
        // compared.
        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u);
        EXPECT_EQ(ip({"-j", "link"}).out, links);
        EXPECT_EQ(ip({"-j", "addr"}).out, addrs);
        EXPECT_EQ(routes(), table);
        // None of the refused names may have been kept as the current service.
        EXPECT_EQ(g_acNetWorkService[0], '\0');
    });
}

const std::string kOriginalResolv = "nameserver 198.18.0.53\nsearch test.invalid\noptions edns0\n";

TEST_F(HostnetKernel, TheResolverFileIsManagedAndGivenBack) {
    // Created before the fork, so it outlives the child and the parent can check the files
    // afterwards.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string copy = dir.path() + "/resolv.conf";
    ASSERT_TRUE(write_file(copy, kOriginalResolv));
    // The keep folder does not exist yet. The layer has to create it, and its mode is checked
    // below.
    const std::string backup = dir.path() + "/keep/resolv.conf.orig";
    const std::string host_before = read_file(NETF_RESOLV_CONF_PATH);
    // The mount namespace is needed besides the network one, because the resolver file is about to
    // be covered by a mount.
    run_isolated(CLONE_NEWNET | CLONE_NEWNS, [&] {
        // From here on the child reads and writes the copy under the real path, while the host's
        // file lies untouched beneath the mount.
        ASSERT_EQ(mount(copy.c_str(), NETF_RESOLV_CONF_PATH, nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(read_file(NETF_RESOLV_CONF_PATH), kOriginalResolv) << "the copy is in place";
        // Path and backend are set before the first change, so the backup lands in the temporary
        // folder and the choice does not depend on the machine.
        ASSERT_EQ(NETF_Dns_SetBackupPath(backup.c_str()), 0u);
        ASSERT_EQ(NETF_Dns_UseBackend(NetfDnsBackend::ResolvConf), 0u);
        LogCapture log;
        // The zero in the middle stands for no server and must be skipped: three entries go in and
        // two nameserver lines come out.
        const uint32_t servers[] = {ip("198.18.7.1"), 0, ip("198.18.7.2")};
        ASSERT_EQ(NETF_AddDNS("ipsec_vnic", servers, 3, nullptr, 0), 0u) << log.dump();
        // The whole file is compared, so the original's search and options lines must be gone
        // while the managed version is in place.
        EXPECT_EQ(
            read_file(NETF_RESOLV_CONF_PATH),
            std::string(NETF_RESOLV_MARKER) + "nameserver 198.18.7.1\nnameserver 198.18.7.2\n");
        EXPECT_EQ(read_file(backup), kOriginalResolv);
        struct stat st {};
        ASSERT_EQ(stat(backup.c_str(), &st), 0);
        // Only the owner may read the backup or, as checked next, enter its folder.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat((dir.path() + "/keep").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(
            log.has("[dns cmd][cmd is networksetup -setdnsservers \"ipsec_vnic\" 198.18.7.1 "
                    "198.18.7.2]"));

        EXPECT_EQ(NETF_EmptyDNS("ipsec_vnic"), 0u);
        // Emptying removes the servers but not the marker. The original returns only with
        // NETF_RestoreDNS, which also deletes the backup.
        EXPECT_EQ(read_file(NETF_RESOLV_CONF_PATH), NETF_RESOLV_MARKER);
        // Asks under a different name before the change made for ipsec_vnic has been restored, and
        // must be turned down.
        EXPECT_EQ(NETF_AddDNS("eth1", servers, 3, nullptr, 0), 1u);
        EXPECT_EQ(NETF_FlushDNS(), 0u);
        EXPECT_EQ(NETF_RestoreDNS(), 0u);
        EXPECT_EQ(read_file(NETF_RESOLV_CONF_PATH), kOriginalResolv);
        EXPECT_FALSE(std::filesystem::exists(backup));

        // A run that ended without its restore left our file and the backup.
        ASSERT_TRUE(write_file(NETF_RESOLV_CONF_PATH,
                               std::string(NETF_RESOLV_MARKER) + "nameserver 198.18.7.9\n"));
        ASSERT_TRUE(write_file(backup, kOriginalResolv));
        const uint32_t one[] = {ip("198.18.7.3")};
        // The file in place already carries the marker, so it must not be saved over the backup.
        // Otherwise the restore would bring back 198.18.7.9.
        ASSERT_EQ(NETF_AddDNS("ipsec_vnic", one, 1, nullptr, 0), 0u);
        EXPECT_EQ(NETF_RestoreDNS(), 0u);
        EXPECT_EQ(read_file(NETF_RESOLV_CONF_PATH), kOriginalResolv)
            << "the original comes from the backup, not from our own file";

        // The filter's exit gives the servers back too.
        ASSERT_TRUE(make_uplink());
        ASSERT_EQ(NETF_AddDNS("ipsec_vnic", one, 1, nullptr, 0), 0u);
        NETF_FILTER_S *f = open_vif();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(NETF_Filter_Exit(f), 0u);
        EXPECT_EQ(read_file(NETF_RESOLV_CONF_PATH), kOriginalResolv);
    });
    // Checked in the parent, where the bind mount never existed.
    EXPECT_EQ(read_file(NETF_RESOLV_CONF_PATH), host_before) << "the host's file was never touched";
    EXPECT_EQ(read_file(copy), kOriginalResolv);
}

// Whether the watch on the tripwire saw anything open it.
bool tripped(int watch) {
    // Reading also empties the queue, so a later call reports newer events only. The watch is
    // non-blocking: with nothing queued the read fails and the answer is false.
    alignas(inotify_event) char buf[4096];
    return read(watch, buf, sizeof buf) > 0;
}

TEST_F(HostnetKernel, NoShellIsEverStarted) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string wire = dir.path() + "/trip";
    // Starting this file opens it, which the watch notices, and then fails because the interpreter
    // does not exist, so no real shell runs in its place.
    ASSERT_TRUE(write_file(wire, "#!/nonexistent/interpreter\n"));
    ASSERT_EQ(chmod(wire.c_str(), 0755), 0);
    // A program without an interpreter line: a spawn that fell back to the
    // shell for it would run the shell.
    const std::string plain = dir.path() + "/plain";
    // Appears only if a shell has interpreted the plain file or the hostile argument below.
    const std::string mark = dir.path() + "/ran";
    ASSERT_TRUE(write_file(plain, "touch " + mark + "\n"));
    ASSERT_EQ(chmod(plain.c_str(), 0755), 0);
    run_isolated(CLONE_NEWNET | CLONE_NEWNS, [&] {
        ASSERT_TRUE(make_uplink());
        // Every shell of the host, in this mount namespace only, is the
        // tripwire; the watch sees any start of one.
        std::set<std::string> shells;
        for (const char *s : {"/bin/sh", "/usr/bin/sh", "/bin/bash", "/usr/bin/bash", "/bin/dash",
                              "/usr/bin/dash"}) {
            char real[PATH_MAX];
            // Several of these paths are often links to one file. Resolving them into a set covers
            // each real file once.
            if (realpath(s, real) != nullptr) {
                shells.insert(real);
            }
        }
        ASSERT_FALSE(shells.empty());
        for (const std::string &s : shells) {
            // The bind mounts all show the same underlying file, so the single watch on the wire
            // notices a start through any of the paths.
            ASSERT_EQ(mount(wire.c_str(), s.c_str(), nullptr, MS_BIND, nullptr), 0) << s;
        }
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, wire.c_str(), IN_OPEN | IN_ACCESS), 0);

        LogCapture log;
        const char *plain_argv[] = {plain.c_str(), nullptr};
        // The kernel refuses to execute a text file without an interpreter line, so the command
        // has to fail rather than be handed to a shell.
        EXPECT_EQ(NETF_OpenCmd("plain", plain_argv), 1u);
        EXPECT_FALSE(std::filesystem::exists(mark));
        // Passed as one argument, this is plain text for printf to print. Through a shell, either
        // touch would create the mark.
        const std::string hostile = "x; touch " + mark + " $(touch " + mark + ")";
        const char *printf_argv[] = {"/usr/bin/printf", "%s", hostile.c_str(), nullptr};
        EXPECT_EQ(NETF_OpenCmd("printf", printf_argv), 0u);
        for (const char *name : {"ipsec_vnic;sh", "$(sh)", "`sh`", "a|sh", "-c"}) {
            const uint32_t dns[] = {ip("198.18.0.53")};
            EXPECT_EQ(NETF_AddDNS(name, dns, 1, nullptr, 0), 1u) << name;
            EXPECT_EQ(NETF_Filter_Open(NETF_FILTER_VNIC, name), nullptr) << name;
        }
        // The changes the layer really makes: interface, address, routes,
        // their restore, and resolvectl started by its path.
        NETF_FILTER_S *f = open_vif();
        ASSERT_NE(f, nullptr);
        ROUTE_NET_S nets[] = {{ip("198.18.61.0"), ip("255.255.255.0")}};
        ROUTE_NET_LIST_S list = {nets, 1, 1};
        ROUTE_IF_INFO_S vif = {ip("198.18.200.5"), ip("255.255.255.0"), "ipsec_vnic"};
        ROUTE_MODEL_S model = {1, ip("198.18.200.1"), ip("198.18.9.9"), &list, &vif};
        EXPECT_EQ(ROUTE_Set_IPsec_Route(&model, 0), 0u) << log.dump();
        // The same model goes in a second time, now by way of the filter's option and with its
        // gateway set to 198.18.9.9.
        model.ulGateway = ip("198.18.9.9");
        EXPECT_EQ(NETF_Filter_Setopt(f, NETF_OPT_ROUTE, &model), 0u) << log.dump();
        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u);
        ASSERT_EQ(NETF_Dns_UseBackend(NetfDnsBackend::Resolved), 0u);
        // The results of the next two calls are ignored, since they depend on whether the resolver
        // service runs on the machine. What counts is that trying it starts no shell.
        const uint32_t dns[] = {ip("198.18.0.53")};
        (void)NETF_AddDNS("ipsec_vnic", dns, 1, nullptr, 0);
        (void)NETF_FlushDNS();
        EXPECT_EQ(NETF_Filter_Exit(f), 0u);

        // Has to come before the deliberate start of /bin/sh, which sets off the same watch.
        EXPECT_FALSE(tripped(watch)) << "a shell was started";
        EXPECT_FALSE(std::filesystem::exists(mark));
        // The wire itself works: a shell started on purpose is seen.
        (void)run_program({"/bin/sh", "-c", "true"});
        EXPECT_TRUE(tripped(watch)) << "the tripwire does not see a shell start";
        close(watch);
    });
}

}  // namespace
