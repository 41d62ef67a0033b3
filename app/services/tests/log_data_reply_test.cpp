// The reader of the extension's log replies: what it takes and what it
// refuses, and every truncation and single bit flip of the seed replies.
#include "app/services/log_data_reply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/services/fuzz/log_data/log_data_reply_fuzz_entry.h"

namespace pelk::app {
namespace {

std::optional<LogDataReplyFile> Read(const std::string &text, std::string *why) {
    return readLogDataReply(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()), why);
}

TEST(LogDataReply, TakesOneMemberWithAText) {
    const struct {
        const char *name;
        std::string reply;
        std::string file;
        std::string text;
    } cases[] = {
        {"pretty", "{\n  \"a.log\" : \"line\\n\"\n}", "a.log", "line\n"},
        {"compact", R"({"crash.txt":""})", "crash.txt", ""},
        {"escapes", R"({"u.log":"\u00e9\ud83d\ude00\"\\"})", "u.log", "é😀\"\\"},
        {"dots inside a name", R"({"...log":"x"})", "...log", "x"},
        {"longest name", "{\"" + std::string(255, 'n') + "\":\"x\"}", std::string(255, 'n'), "x"},
    };
    for (const auto &c : cases) {
        std::string why;
        const std::optional<LogDataReplyFile> f = Read(c.reply, &why);
        ASSERT_TRUE(f.has_value()) << c.name << ": " << why;
        EXPECT_EQ(f->name, c.file) << c.name;
        EXPECT_EQ(f->text, c.text) << c.name;
    }
}

TEST(LogDataReply, RefusesEverythingElseWithAReason) {
    const struct {
        const char *name;
        std::string reply;
        std::string why;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"not JSON", "log", "not JSON"},
        {"trailing text", R"({"a":"b"} x)", "not JSON"},
        {"no member", "{}", "not one member with a text"},
        {"two members", R"({"a":"1","b":"2"})", "more than one member"},
        {"a number", R"({"a":1})", "a value that is no text"},
        {"null", R"({"a":null})", "a value that is no text"},
        {"nested object", R"({"a":{"b":"c"}})", "a nested object"},
        {"an array", R"(["a","b"])", "an array"},
        {"a text at the top", R"("a")", "not a JSON object"},
        {"bad UTF-8", "{\"a\":\"\xff\"}", "not JSON"},
        {"empty name", R"({"":"x"})", "a name that is no plain file name"},
        {"dot", R"({".":"x"})", "a name that is no plain file name"},
        {"dot dot", R"({"..":"x"})", "a name that is no plain file name"},
        {"a path", R"({"crash/a.txt":"x"})", "a name that is no plain file name"},
        {"a parent path", R"({"../a":"x"})", "a name that is no plain file name"},
        {"NUL in the name", R"({"a\u0000b":"x"})", "a name that is no plain file name"},
        {"too long a name", "{\"" + std::string(256, 'n') + "\":\"x\"}",
         "a name that is no plain file name"},
        {"too large", "{\"a\":\"" + std::string(kMaxLogDataReplySize, 'x') + "\"}",
         "larger than 16777216 bytes"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(Read(c.reply, &why).has_value()) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

std::map<std::string, std::vector<uint8_t>> Seeds() {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto &e : std::filesystem::directory_iterator(PELK_LOG_DATA_CORPUS_DIR)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename()] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    }
    return out;
}

TEST(LogDataReplyMutation, SeedsReadAsTheyShould) {
    const std::map<std::string, bool> accepted = {{"live_log.json", true},
                                                  {"crash_report.json", true},
                                                  {"empty_file.json", true},
                                                  {"two_members.json", false},
                                                  {"parent_name.json", false}};
    const auto seeds = Seeds();
    ASSERT_EQ(seeds.size(), accepted.size());
    for (const auto &[name, bytes] : seeds) {
        const fuzz::LogDataReplyOutcome o =
            fuzz::log_data_reply_one_input(bytes.data(), bytes.size());
        EXPECT_TRUE(o.consistent) << name;
        EXPECT_EQ(o.accepted, accepted.at(name)) << name;
    }
}

TEST(LogDataReplyMutation, TruncationsAndBitFlipsAreReadSafely) {
    for (const auto &[name, bytes] : Seeds()) {
        for (size_t len = 0; len < bytes.size(); ++len) {
            ASSERT_TRUE(fuzz::log_data_reply_one_input(bytes.data(), len).consistent)
                << name << " cut to " << len;
        }
        std::vector<uint8_t> flipped = bytes;
        for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_TRUE(fuzz::log_data_reply_one_input(flipped.data(), flipped.size()).consistent)
                << name << " bit " << bit;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace
}  // namespace pelk::app
