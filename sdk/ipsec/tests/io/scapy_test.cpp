// The data plane against an independent ESP implementation (Debian's
// scapy): each decrypts what the other encrypts, for every cipher and
// integrity pair both sides know, inside UDP 4500 as RFC 3948 frames it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "platform/tests/support/shell.h"
#include "sdk/ipsec/tests/support/scapy_peer.h"

namespace {

using namespace pelk::ipsec::testing;

struct Suite {
    uint8_t enc;
    size_t enc_len;
    const char *enc_name;
    uint8_t auth;
    size_t auth_len;
    const char *auth_name;
};

std::string KeyText(const std::vector<uint8_t> &key) {
    return key.empty() ? "-" : pelk::ipsc::ToHex(key);
}

// One run of the peer over lines of hex: written as a job line, answered in
// `<input>.out` once every job has run.
struct PeerJob {
    std::string input;
    std::string Answer() const {
        std::ifstream in(input + ".out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

PeerJob AddJob(std::ofstream &jobs, const pelk_test::TempDir &dir, const std::string &name,
               const char *mode, const Suite &s, const SaSpec &sa, const char *src, const char *dst,
               const std::vector<std::vector<uint8_t>> &items) {
    PeerJob job{dir.path() + "/" + name + ".txt"};
    std::ofstream out(job.input);
    for (const auto &item : items) {
        out << pelk::ipsc::ToHex(item) << "\n";
    }
    jobs << mode << " " << s.enc_name << " " << KeyText(sa.enc_key) << " " << s.auth_name << " "
         << KeyText(sa.auth_key) << " " << sa.spi << " " << src << " " << dst << " " << job.input
         << "\n";
    return job;
}

// The suite's pair of SAs, ours → peer (`out`) and peer → ours (`in`).
void InstallPair(const SaSpec &out, const SaSpec &in) {
    IKE_PFKEY_MSG_S reqs[] = {
        MakeAdd(out, Addr(kLocal), Addr(kPeer)), MakeAdd(in, Addr(kPeer), Addr(kLocal)),
        MakeFill(in.spi, Addr(kLocal), true), MakeFill(out.spi, Addr(kPeer), false)};
    for (auto &req : reqs) {
        ASSERT_EQ(IPSEC_ProcessPFK(&req), 0u);
    }
}

void RemovePair(const SaSpec &out, const SaSpec &in) {
    IKE_PFKEY_MSG_S dels[] = {MakeDelete(out.spi, Addr(kLocal), Addr(kPeer)),
                              MakeDelete(in.spi, Addr(kPeer), Addr(kLocal))};
    for (auto &req : dels) {
        ASSERT_EQ(IPSEC_ProcessPFK(&req), 0u);
    }
}

// What each suite sent and must get back, between the two passes.
struct SuiteRun {
    Suite suite;
    SaSpec out;
    SaSpec in;
    std::vector<std::vector<uint8_t>> inner;
    PeerJob opened;  // scapy's decryption of what we sealed
    PeerJob sealed;  // scapy's encryption of the inner packets
};

TEST(IpsecScapy, EachSideDecryptsTheOther) {
    if (!HaveScapy()) {
        GTEST_SKIP() << "python3-scapy not installed (scripts/setup installs it)";
    }
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use(&clock);
    InstallRecorders();
    std::vector<Suite> suites;
    const Suite ciphers[] = {{ESP_ENC_NULL, 0, "NULL", 0, 0, ""},
                             {ESP_ENC_DES, 8, "DES", 0, 0, ""},
                             {ESP_ENC_3DES, 24, "3DES", 0, 0, ""},
                             {ESP_ENC_AES, 16, "AES-CBC", 0, 0, ""},
                             {ESP_ENC_AES, 32, "AES-CBC", 0, 0, ""}};
    const Suite hashes[] = {{0, 0, "", 0, 0, "NULL"},
                            {0, 0, "", ESP_AUTH_HMAC_MD5, 16, "HMAC-MD5-96"},
                            {0, 0, "", ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA1-96"},
                            {0, 0, "", ESP_AUTH_HMAC_SHA256, 32, "SHA2-256-128"},
                            {0, 0, "", ESP_AUTH_HMAC_SHA512, 64, "SHA2-512-256"}};
    for (const Suite &c : ciphers) {
        if (!ESP_CipherAvailable(c.enc)) {
            continue;  // single DES needs the crypto library's legacy provider
        }
        for (const Suite &h : hashes) {
            suites.push_back({c.enc, c.enc_len, c.enc_name, h.auth, h.auth_len, h.auth_name});
        }
    }
    // First pass: every suite's SAs in place, our packets sealed, and the
    // peer's work written down; then one run of the peer for all of it.
    pelk_test::TempDir dir("ipsec-scapy");
    std::ofstream jobs(dir.file("jobs"));
    std::vector<SuiteRun> runs;
    uint32_t spi = 0x7E000000;
    for (const Suite &s : suites) {
        const std::string name =
            std::string(s.enc_name) + "-" + std::to_string(s.enc_len) + "-" + s.auth_name;
        SCOPED_TRACE(name);
        SaSpec out{spi++, s.enc, std::vector<uint8_t>(s.enc_len), s.auth,
                   std::vector<uint8_t>(s.auth_len)};
        SaSpec in{spi++, s.enc, std::vector<uint8_t>(s.enc_len), s.auth,
                  std::vector<uint8_t>(s.auth_len)};
        for (size_t i = 0; i < out.enc_key.size(); ++i) {
            out.enc_key[i] = static_cast<uint8_t>(0x40 + 5 * i);
            in.enc_key[i] = static_cast<uint8_t>(0x90 + 3 * i);
        }
        for (size_t i = 0; i < out.auth_key.size(); ++i) {
            out.auth_key[i] = static_cast<uint8_t>(0x11 * i + 1);
            in.auth_key[i] = static_cast<uint8_t>(0x07 * i + 9);
        }
        ASSERT_NO_FATAL_FAILURE(InstallPair(out, in));
        std::vector<std::vector<uint8_t>> inner;
        std::vector<std::vector<uint8_t>> sent;
        for (size_t size : {1, 100, 1200}) {
            inner.push_back(UdpPacket(Addr("198.18.1.1"), Addr("198.18.1.2"), 1701, 1701,
                                      std::vector<uint8_t>(size, static_cast<uint8_t>(size))));
            ASSERT_EQ(IPSEC_ProcessDataDown(ToMbuf(inner.back()), 0), 0u);
            const Recorders rec = TakeRecords();
            ASSERT_EQ(rec.sent.size(), 1u);
            sent.push_back(rec.sent[0].bytes);
        }
        // Ours → scapy, and scapy → ours.
        PeerJob opened =
            AddJob(jobs, dir, name + "-decrypt", "decrypt", s, out, kLocal, kPeer, sent);
        PeerJob sealed =
            AddJob(jobs, dir, name + "-encrypt", "encrypt", s, in, kPeer, kLocal, inner);
        runs.push_back({s, out, in, inner, opened, sealed});
        // One pair is the data plane's at a time: it comes back for the second pass.
        ASSERT_NO_FATAL_FAILURE(RemovePair(out, in));
    }
    jobs.close();
    const std::string peer = pelk_test::CommandOutput("HOME=" + dir.path() + " " + kScapyPython +
                                                      " " + IPSEC_SCAPY_PEER + " --jobs " +
                                                      dir.file("jobs") + " 2>&1; echo status $?");
    ASSERT_NE(peer.find("status 0"), std::string::npos) << peer;

    // Second pass: what scapy opened is what we sealed, and what it sealed
    // we open.
    for (const SuiteRun &run : runs) {
        SCOPED_TRACE(std::string(run.suite.enc_name) + "/" + std::to_string(run.suite.enc_len) +
                     " " + run.suite.auth_name);
        const std::vector<std::string> opened = ScapyLines(run.opened.Answer());
        ASSERT_EQ(opened.size(), run.inner.size());
        for (size_t i = 0; i < run.inner.size(); ++i) {
            EXPECT_EQ(opened[i], pelk::ipsc::ToHex(run.inner[i]));
        }
        const std::vector<std::string> sealed = ScapyLines(run.sealed.Answer());
        ASSERT_EQ(sealed.size(), run.inner.size());
        ASSERT_NO_FATAL_FAILURE(InstallPair(run.out, run.in));
        for (size_t i = 0; i < run.inner.size(); ++i) {
            std::vector<uint8_t> packet = UdpPacket(Addr(kPeer), Addr(kLocal), 0, 0, {});
            packet.resize(20);
            const std::vector<uint8_t> esp = pelk::ipsc::FromHex(sealed[i]);
            ASSERT_FALSE(esp.empty()) << sealed[i];
            packet.insert(packet.end(), esp.begin(), esp.end());
            packet[2] = static_cast<uint8_t>(packet.size() >> 8);
            packet[3] = static_cast<uint8_t>(packet.size());
            packet[9] = IPSEC_PROTO_ESP;
            EXPECT_EQ(IPSEC_ProcessDataUp(ToMbuf(packet), 20), 0u);
            const Recorders rec = TakeRecords();
            ASSERT_EQ(rec.received.size(), 1u);
            EXPECT_EQ(rec.received[0], run.inner[i]);
        }
        ASSERT_NO_FATAL_FAILURE(RemovePair(run.out, run.in));
    }
    EXPECT_GE(suites.size(), 20u);
    EXPECT_EQ(IPSEC_Release(), 0u);
}

}  // namespace
