// The main screen's readers over the good inputs, every truncation and
// every single bit flip of them: never a crash, every reader within its
// table; and the committed corpus is what the good inputs are today.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/screens/connection/fuzz/main_screen_fuzz_entry.h"
#include "extension/shared/console.h"

namespace pelk::app::main_screen_fuzz {
namespace {

class MainScreenMutationTest : public ::testing::Test {
protected:
    void SetUp() override { ext::set_console_enabled(false); }
    void TearDown() override { ext::set_console_enabled(true); }
};

TEST_F(MainScreenMutationTest, TheGoodInputsReadAsTheirRows) {
    struct Expected {
        bool record;
        std::optional<ResultRow> firstConnect;
        std::optional<ResultRow> event;
        bool page;
    };
    const std::map<std::string, Expected> expected{
        {"first_connect_failed.bplist", {true, ResultRow::kFirstConnectFailed, {}, false}},
        {"first_connect_password.bplist", {true, std::nullopt, {}, false}},
        {"first_connect_other.bplist", {true, ResultRow::kOtherLoginMethod, {}, false}},
        {"first_connect_no_type.bplist", {true, ResultRow::kNoAuthType, {}, false}},
        {"first_connect_cert_refused.bplist", {true, ResultRow::kFirstConnectFailed, {}, false}},
        {"first_connect_no_network.bplist", {true, ResultRow::kFirstConnectFailed, {}, false}},
        {"first_connect_no_answer.bplist", {true, ResultRow::kFirstConnectFailed, {}, false}},
        {"first_connect_name_not_found.bplist", {true, ResultRow::kFirstConnectFailed, {}, false}},
        {"auth_wrong_password.bplist", {true, ResultRow::kNoAuthType, {}, false}},
        {"cnem_reconnect_failed.bplist",
         {true, ResultRow::kNoAuthType, ResultRow::kReconnectionFailed, false}},
        {"cnem_forced_offline.bplist",
         {true, ResultRow::kNoAuthType, ResultRow::kForcedOffline, false}},
        {"cnem_no_address.bplist",
         {true, ResultRow::kNoAuthType, ResultRow::kAddressFailed, false}},
        // Only with the tunnel up (the one_input checks that row too).
        {"cnem_udp_stopped.bplist", {true, ResultRow::kNoAuthType, {}, false}},
        {"cnem_tunnel_failed.bplist", {true, ResultRow::kNoAuthType, {}, false}},
        {"cnem_settings_refused.bplist", {true, ResultRow::kNoAuthType, {}, false}},
        {"notification_row.bplist", {true, ResultRow::kNoAuthType, {}, false}},
        {"probe_page.txt", {false, std::nullopt, {}, true}},
        {"probe_page_v6.txt", {false, std::nullopt, {}, true}},
    };
    const std::vector<Seed> seeds = good_inputs();
    ASSERT_EQ(seeds.size(), expected.size());
    for (const Seed &s : seeds) {
        SCOPED_TRACE(s.name);
        const Outcome o = one_input(s.bytes.data(), s.bytes.size());
        const Expected &e = expected.at(s.name);
        EXPECT_TRUE(o.consistent);
        EXPECT_EQ(o.record, e.record);
        if (e.record) {
            EXPECT_EQ(o.firstConnect, e.firstConnect);
        }
        EXPECT_EQ(o.event, e.event);
        EXPECT_EQ(o.page, e.page);
        // The seeds whose failure has a text of its own: the library's
        // verdict text, or the host's cause, names it.
        const std::map<std::string, std::string> ownText = {
            {"first_connect_cert_refused.bplist", "PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID"},
            {"first_connect_no_network.bplist", "PREF_MSGCODE_FIRSTCONN_NO_NETWORK"},
            {"first_connect_no_answer.bplist", "PREF_MSGCODE_FIRSTCONN_NO_ANSWER"},
            {"first_connect_name_not_found.bplist", "PREF_MSGCODE_FIRSTCONN_NAME_NOT_FOUND"}};
        const auto own = ownText.find(s.name);
        EXPECT_EQ(o.failureKey, own != ownText.end() ? own->second : "");
        std::ifstream in(std::filesystem::path(PELK_MAIN_SCREEN_CORPUS_DIR) / s.name,
                         std::ios::binary);
        const std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        EXPECT_EQ(committed, s.bytes) << "the committed seed differs: rerun the seed writer";
    }
}

TEST_F(MainScreenMutationTest, TruncationsAndBitFlipsAreReadSafely) {
    for (const Seed &s : good_inputs()) {
        for (size_t len = 0; len < s.bytes.size(); ++len) {
            ASSERT_TRUE(one_input(s.bytes.data(), len).consistent) << s.name << " cut to " << len;
        }
        std::vector<uint8_t> flipped = s.bytes;
        for (size_t bit = 0; bit < s.bytes.size() * 8; ++bit) {
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_TRUE(one_input(flipped.data(), flipped.size()).consistent)
                << s.name << " bit " << bit;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace
}  // namespace pelk::app::main_screen_fuzz
