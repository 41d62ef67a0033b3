// The profile loader: a JSON profile and a secrets text into the
// connection records, whole refusals naming the field, secrets only from
// an owner-only file, and the hostile-input entry over mutations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/tests/support/temp_dir.h"
#include "sdk/ipsec/fuzz/profile/ipsc_profile_entry.h"
#include "sdk/ipsec/profile/ipsc_profile.h"

namespace {

const std::string kGood = R"({"lns_address": "198.18.0.1", "ipsec": 1, "ike_auth_method": 1,
 "host_name": "client", "gateway_address": "198.18.0.5", "ike_hash": 2, "ike_cipher": 7,
 "phase1_mode": 2, "ike_id_type": 2, "dh_group": 2, "ike_sa_lifetime": 28800,
 "local_gateway_name": "local", "remote_gateway_name": "remote",
 "routes": [{"address": "198.18.2.0", "mask": "255.255.255.0"}], "user_name": "alice"})";

struct Records {
    std::unique_ptr<IPSC_CONFIG_S> cfg = std::make_unique<IPSC_CONFIG_S>();
    std::unique_ptr<IPSC_LOGIN_S> login = std::make_unique<IPSC_LOGIN_S>();
    std::string error;
    uint32_t Parse(const std::string &j) {
        return IPSC_Profile_Parse(j.data(), j.size(), cfg.get(), login.get(), &error);
    }
    uint32_t Secrets(const std::string &t) {
        return IPSC_Profile_ParseSecrets(t.data(), t.size(), cfg.get(), login.get(), &error);
    }
};

TEST(IpscProfile, GoodProfileFillsTheRecords) {
    Records r;
    ASSERT_EQ(r.Parse(kGood), 0u) << r.error;
    EXPECT_STREQ(r.cfg->szLnsAddr, "198.18.0.1");
    EXPECT_STREQ(r.cfg->szGatewayAddr, "198.18.0.5");
    EXPECT_STREQ(r.cfg->szLocalGatewayName, "local");
    EXPECT_EQ(r.cfg->uiIPsecSwitch, 1u);
    EXPECT_EQ(r.cfg->uiIkeCipher, 7u);
    EXPECT_EQ(r.cfg->uiIkeSaLifetime, 28800u);
    EXPECT_EQ(r.cfg->uiRouteNum, 1u);
    EXPECT_EQ(r.cfg->astRoute[0].uiAddr, 0xc6120200u);
    EXPECT_EQ(r.cfg->astRoute[0].uiMask, 0xffffff00u);
    EXPECT_STREQ(r.login->szUserName, "alice");
}

TEST(IpscProfile, RefusalsAreWholeAndNameTheField) {
    std::string routes65 = "[";
    for (int i = 0; i < 65; i++) {
        routes65 +=
            std::string(i ? "," : "") + R"({"address": "198.18.2.0", "mask": "255.255.255.0"})";
    }
    routes65 += "]";
    struct C {
        std::string json;
        const char *error_part;
    };
    const C cases[] = {
        {R"({"lns_address": "198.18.0.1", "psk": "secret"})", "unknown field \"psk\""},
        {R"({"colour": 1})", "unknown field \"colour\""},
        {R"({"lns_address": ")" + std::string(128, 'a') + "\"}", "\"lns_address\""},
        {R"({"local_gateway_name": ")" + std::string(512, 'a') + "\"}", "\"local_gateway_name\""},
        {R"({"ike_cipher": 4294967296})", "\"ike_cipher\""},
        {R"({"ike_cipher": -1})", "\"ike_cipher\""},
        {R"({"ike_cipher": "7"})", "\"ike_cipher\""},
        {R"({"ike_cipher": 7.5})", "\"ike_cipher\""},
        {R"({"host_name": 5})", "\"host_name\""},
        {R"({"routes": )" + routes65 + "}", "\"routes\""},
        {R"({"routes": [{"address": "198.18.2.256", "mask": "255.0.0.0"}]})", "\"routes\""},
        {R"({"routes": [{"address": "198.18.2.0"}]})", "\"routes\""},
        {R"([1, 2])", "not a JSON object"},
        {R"({"lns_address": "198.18)", "not a JSON object"},
        {"", "not a JSON object"},
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.json.substr(0, 60));
        Records r;
        std::strcpy(r.cfg->szHostName, "kept");
        EXPECT_EQ(r.Parse(c.json), 1u);
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        EXPECT_STREQ(r.cfg->szHostName, "kept");
        EXPECT_STREQ(r.cfg->szLnsAddr, "");
    }
    Records r;
    EXPECT_EQ(r.Parse(R"({"lns_address": ")" + std::string(127, 'a') + "\"}"), 0u) << r.error;
    EXPECT_EQ(std::strlen(r.cfg->szLnsAddr), 127u);
}

TEST(IpscProfile, SecretsText) {
    Records r;
    ASSERT_EQ(r.Secrets("# test\n\npsk=abc def\r\ntunnel_password=t1\npassword=p2"), 0u) << r.error;
    EXPECT_STREQ(r.cfg->szPreSharedKey, "abc def");
    EXPECT_STREQ(r.cfg->szTunnelPassword, "t1");
    EXPECT_STREQ(r.login->szPassword, "p2");
    const std::pair<std::string, const char *> bad[] = {
        {"psk", "has no '='"},
        {"user=x", "unknown secret \"user\""},
        {"psk=" + std::string(128, 'k'), "too long"},
        {"password=" + std::string(200, 'k'), "too long"},
    };
    for (const auto &[text, part] : bad) {
        Records s;
        std::strcpy(s.cfg->szPreSharedKey, "old");
        EXPECT_EQ(s.Secrets("tunnel_password=x\n" + text), 1u);
        EXPECT_NE(s.error.find(part), std::string::npos) << s.error;
        EXPECT_STREQ(s.cfg->szPreSharedKey, "old");
        EXPECT_STREQ(s.cfg->szTunnelPassword, "");  // nothing taken before the refusal
    }
}

TEST(IpscProfile, SecretsFileMustBeOwnerOnly) {
    pelk_test::TempDir dir("ipsc-profile");
    std::string path = dir.path() + "/secrets";
    std::ofstream(path) << "psk=from-file\n";
    Records r;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(IPSC_Profile_LoadSecrets(path.c_str(), r.cfg.get(), r.login.get(), &r.error), 1u);
    EXPECT_NE(r.error.find("mode 0600"), std::string::npos);
    EXPECT_STREQ(r.cfg->szPreSharedKey, "");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(IPSC_Profile_LoadSecrets(path.c_str(), r.cfg.get(), r.login.get(), &r.error), 0u)
        << r.error;
    EXPECT_STREQ(r.cfg->szPreSharedKey, "from-file");
    std::string profile = dir.path() + "/profile.json";
    std::ofstream(profile) << kGood;
    EXPECT_EQ(IPSC_Profile_LoadFile(profile.c_str(), r.cfg.get(), r.login.get(), &r.error), 0u);
    EXPECT_STREQ(r.cfg->szPreSharedKey, "from-file");  // the profile never touches secrets
    EXPECT_EQ(
        IPSC_Profile_LoadFile((dir.path() + "/none").c_str(), r.cfg.get(), r.login.get(), &r.error),
        1u);
}

TEST(IpscProfile, HostileTextsThroughTheEntry) {
    const std::string goods[] = {kGood, "psk=k\ntunnel_password=t\npassword=p\n"};
    for (const std::string &good : goods) {
        const auto *d = reinterpret_cast<const uint8_t *>(good.data());
        for (size_t n = 0; n <= good.size(); n++) {
            (void)ipsc_profile_entry(d, n);
        }
        for (size_t bit = 0; bit < good.size() * 8; bit++) {
            std::string m = good;
            m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1u << (bit % 8)));
            (void)ipsc_profile_entry(reinterpret_cast<const uint8_t *>(m.data()), m.size());
        }
    }
}

}  // namespace
