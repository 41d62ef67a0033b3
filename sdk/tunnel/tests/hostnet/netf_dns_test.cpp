// DNS settings through resolvectl, with the runner's spawn hook standing in
// for the program: the argv each change gives, the log line it carries,
// what is remembered for the restore and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/hostnet/netf_dns.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"
#include "platform/tests/support/log_capture.h"

namespace {

using pelk::hostnet::test::ip;
using LogCapture = pelk_test::ScopedLogCapture;
using Argv = std::vector<std::string>;

int32_t g_status = 0;
std::vector<Argv> g_runs;

// Copies the arguments up to the terminating null pointer into owned strings, so a recorded run
// stays valid after the caller's argv is gone. The run is recorded even when the status makes it a
// failure.
int32_t fake_resolvectl(const char *const argv[]) {
    Argv args;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        args.emplace_back(argv[i]);
    }
    g_runs.push_back(args);
    return g_status;
}

const std::string kCtl = NETF_RESOLVECTL_PATH;

class ResolvedDns : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs.clear();
        g_status = 0;
        NETF_SetSpawnHook(&fake_resolvectl);
        ASSERT_EQ(NETF_Dns_UseBackend(NetfDnsBackend::Resolved), 0u);
    }
    void TearDown() override {
        // A test may leave the status at 1 with servers still held. Success is needed here so that
        // the restore goes through and forgets them; otherwise the next test would find the
        // backend locked.
        g_status = 0;
        (void)NETF_RestoreDNS();
        // Unhooked only after the restore, which would otherwise spawn the real program.
        NETF_SetSpawnHook(nullptr);
        (void)NETF_Dns_UseBackend(NetfDnsBackend::Auto);
    }
    LogCapture log;
};

TEST_F(ResolvedDns, SetClearFlushAndRestoreTheInterfacesServers) {
    // A 0 inside the main list is skipped, so the three entries give two servers.
    const uint32_t main[] = {ip("198.18.0.53"), 0, ip("198.18.0.54")};
    EXPECT_EQ(NETF_AddDNS("ipsec_vnic", main, 3, nullptr, 0), 0u);
    // The logged command keeps the networksetup wording although the argv that runs is
    // resolvectl's.
    EXPECT_TRUE(
        log.has("[65535][dns cmd][cmd is networksetup -setdnsservers \"ipsec_vnic\" "
                "198.18.0.53 198.18.0.54]"))
        << log.dump();
    EXPECT_STREQ(g_acNetWorkService, "ipsec_vnic");
    EXPECT_EQ(NETF_Dns_UseBackend(NetfDnsBackend::ResolvConf), 1u)
        << "the backend holding a restore is not changed";

    const uint32_t further[] = {ip("198.18.0.1"), 0, ip("198.18.0.2")};
    const uint32_t one[] = {ip("198.18.0.53")};
    EXPECT_EQ(NETF_AddDNS("ipsec_vnic", one, 1, further, 3), 0u);
    EXPECT_EQ(log.count("[dns cmd][extern is"), 1u) << "the further list ends at its first 0";
    EXPECT_EQ(NETF_EmptyDNS("ipsec_vnic"), 0u);
    EXPECT_TRUE(log.has("[dns cmd][cmd is networksetup -setdnsservers \"ipsec_vnic\" empty]"));
    EXPECT_EQ(NETF_FlushDNS(), 0u);
    EXPECT_EQ(NETF_RestoreDNS(), 0u);
    EXPECT_TRUE(log.has("[dns restore][finish]"));
    EXPECT_EQ(g_acNetWorkService[0], '\0');
    // Two adds on the same interface lead to a single revert. Emptying passes one empty string as
    // the server, and the restore flushes the caches after reverting.
    EXPECT_EQ(g_runs, (std::vector<Argv>{
                          {kCtl, "dns", "ipsec_vnic", "198.18.0.53", "198.18.0.54"},
                          {kCtl, "dns", "ipsec_vnic", "198.18.0.1", "198.18.0.53"},
                          {kCtl, "dns", "ipsec_vnic", ""},
                          {kCtl, "flush-caches"},
                          {kCtl, "revert", "ipsec_vnic"},
                          {kCtl, "flush-caches"},
                      }));
    g_runs.clear();
    EXPECT_EQ(NETF_RestoreDNS(), 0u) << "nothing is remembered any more";
    EXPECT_TRUE(g_runs.empty());
}

TEST_F(ResolvedDns, AFailedRestoreIsTriedAgainLater) {
    const uint32_t main[] = {ip("198.18.0.53")};
    ASSERT_EQ(NETF_AddDNS("ipsec_vnic", main, 1, nullptr, 0), 0u);
    g_status = 1;
    EXPECT_EQ(NETF_RestoreDNS(), 1u);
    EXPECT_TRUE(log.has("[dns restore failed][reason:add dns failed]"));
    // The interface name survives a failed restore, which is what lets the next call try again.
    EXPECT_STREQ(g_acNetWorkService, "ipsec_vnic");
    g_status = 0;
    g_runs.clear();
    EXPECT_EQ(NETF_RestoreDNS(), 0u);
    EXPECT_EQ(g_runs.front(), (Argv{kCtl, "revert", "ipsec_vnic"}));
}

TEST_F(ResolvedDns, AChangeTheHostRefusesIsAFailure) {
    const uint32_t main[] = {ip("198.18.0.53")};
    g_status = 1;
    EXPECT_EQ(NETF_AddDNS("ipsec_vnic", main, 1, nullptr, 0), 1u);
    EXPECT_EQ(NETF_EmptyDNS("ipsec_vnic"), 1u);
    EXPECT_EQ(NETF_FlushDNS(), 1u);
}

TEST_F(ResolvedDns, BadInputIsRefusedBeforeAnythingRuns) {
    const uint32_t main[] = {ip("198.18.0.53")};
    // The last name has 16 characters, one more than a Linux interface name can hold beside its
    // terminator.
    for (const char *bad : {"", "eth0; reboot", "$(reboot)", "-eth0", "eth 0", "e/th0", "eth\"0",
                            "abcdefghijklmnop"}) {
        log.clear();
        EXPECT_EQ(NETF_AddDNS(bad, main, 1, nullptr, 0), 1u) << bad;
        EXPECT_EQ(NETF_EmptyDNS(bad), 1u) << bad;
        // One refusal comes from the add and one from the empty.
        EXPECT_EQ(log.count("refused]"), 2u) << bad << "\n" << log.dump();
    }
    EXPECT_EQ(NETF_AddDNS(nullptr, main, 1, nullptr, 0), 1u);
    EXPECT_EQ(NETF_AddDNS("eth0", nullptr, 1, nullptr, 0), 1u);
    EXPECT_EQ(NETF_EmptyDNS(nullptr), 1u);
    // Each address is 14 characters, so 200 of them with separators need about 3000, well past the
    // limit of 2048.
    std::vector<uint32_t> many(200, ip("198.18.100.100"));
    EXPECT_EQ(NETF_AddDNS("eth0", many.data(), 200, nullptr, 0), 1u);
    EXPECT_TRUE(log.has("servers make a command past 2048 characters"));
    EXPECT_TRUE(g_runs.empty());
    EXPECT_EQ(g_acNetWorkService[0], '\0');

    // From here one interface holds a restore, so changes to a different one are refused without
    // running anything.
    ASSERT_EQ(NETF_AddDNS("ipsec_vnic", main, 1, nullptr, 0), 0u);
    g_runs.clear();
    EXPECT_EQ(NETF_AddDNS("eth1", main, 1, nullptr, 0), 1u);
    EXPECT_EQ(NETF_EmptyDNS("eth1"), 1u);
    EXPECT_TRUE(
        log.has("[Add dns failed][reason:the servers of ipsec_vnic are held for their restore]"));
    EXPECT_TRUE(g_runs.empty());
    EXPECT_EQ(NETF_Dns_SetBackupPath("/tmp/x"), 1u) << "not while a restore is held";
}

TEST(DnsSettings, BackupPathMustBeAbsolute) {
    EXPECT_EQ(NETF_Dns_SetBackupPath(nullptr), 1u);
    EXPECT_EQ(NETF_Dns_SetBackupPath("run/x"), 1u);
    EXPECT_EQ(NETF_Dns_SetBackupPath(NETF_RESOLV_BACKUP_PATH), 0u);
    EXPECT_EQ(NETF_RestoreDNS(), 0u) << "nothing remembered: nothing to do";
}

}  // namespace
