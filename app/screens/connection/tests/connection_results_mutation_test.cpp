// The result reader of the connection forms over every truncation and
// every single bit flip of the seed records: never a crash, and every
// reader stays within its table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/screens/connection/fuzz/connection_results_fuzz_entry.h"
#include "extension/shared/console.h"
#include "platform/tests/support/mutation.h"

namespace pelk::app::fuzz {
namespace {

std::vector<pelk_test::CorpusSeed> seeds() {
    return pelk_test::ReadCorpus(PELK_CONNECTION_RESULTS_CORPUS_DIR);
}

class ConnectionResultsMutationTest : public ::testing::Test {
protected:
    void SetUp() override { ext::set_console_enabled(false); }
    void TearDown() override { ext::set_console_enabled(true); }
};

TEST_F(ConnectionResultsMutationTest, TheSeedsReadAsTheirCodes) {
    const std::map<std::string, uint32_t> expected = {
        {"auth_success_alarm.bplist", 0x20000}, {"auth_first_login.bplist", 0x30006},
        {"cnem_tunnel_up.bplist", 0x70000},     {"cnem_failure.bplist", 0x70001},
        {"modify_password.bplist", 0x40008},    {"no_result.bplist", 0},
        {"first_connect_cert.bplist", 0x10001}, {"link_sel_failure.bplist", 0x10005}};
    const auto all = seeds();
    ASSERT_EQ(all.size(), expected.size());
    for (const auto &[name, bytes] : all) {
        const ConnectionResultsOutcome o = connection_results_one_input(bytes.data(), bytes.size());
        EXPECT_TRUE(o.record) << name;
        EXPECT_TRUE(o.consistent) << name;
        EXPECT_EQ(o.code, expected.at(name)) << name;
    }
}

TEST_F(ConnectionResultsMutationTest, TruncationsAndBitFlipsAreReadSafely) {
    // References, not structured bindings: Clang 14 lets no lambda capture those.
    for (const auto &entry : seeds()) {
        const std::string &name = entry.name;
        const std::vector<uint8_t> &bytes = entry.bytes;
        pelk_test::ForEachTruncation(bytes, [&](const std::vector<uint8_t> &cut) {
            EXPECT_TRUE(connection_results_one_input(cut.data(), cut.size()).consistent)
                << name << " cut to " << cut.size();
        });
        pelk_test::ForEachBitFlip(bytes, [&](const std::vector<uint8_t> &flipped, size_t bit) {
            EXPECT_TRUE(connection_results_one_input(flipped.data(), flipped.size()).consistent)
                << name << " bit " << bit;
        });
    }
}

}  // namespace
}  // namespace pelk::app::fuzz
