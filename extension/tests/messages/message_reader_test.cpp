// The reader of the app's message bodies: actions, the level, the password
// fields, refusals, and damaged copies of good messages.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "extension/fuzz/messages/messages_fuzz_entry.h"
#include "extension/provider_message_reader.h"

namespace pelk::ext {
namespace {

std::span<const uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

ProviderMessage Read(const std::string &text) {
    return read_provider_message(bytes(text));
}

std::string Old(const ProviderMessage &m) {
    return std::string(ssl_record_text(m.passwords.oldPassword).value_or("<unterminated>"));
}
std::string New(const ProviderMessage &m) {
    return std::string(ssl_record_text(m.passwords.newPassword).value_or("<unterminated>"));
}

TEST(MessageReader, ActionsAndTheirMembers) {
    struct Case {
        const char *name;
        std::string text;
        ProviderAction action;
        long content;
        std::string old_password;
        std::string new_password;
    };
    const std::vector<Case> cases = {
        {"click", R"({"action":"clickButton"})", ProviderAction::kClickButton, 0, "", ""},
        {"get", "{\n  \"action\" : \"getLogData\"\n}", ProviderAction::kGetLogData, 0, "", ""},
        {"level number", R"({"action":"logLevel","content":4})", ProviderAction::kLogLevel, 4, "",
         ""},
        {"level text", R"({"content":"3","action":"logLevel"})", ProviderAction::kLogLevel, 3, "",
         ""},
        {"level text with blanks and tail", R"({"action":"logLevel","content":" \t-2x9"})",
         ProviderAction::kLogLevel, -2, "", ""},
        {"level not numeric", R"({"action":"logLevel","content":"debug"})",
         ProviderAction::kLogLevel, 0, "", ""},
        {"level absent", R"({"action":"logLevel"})", ProviderAction::kLogLevel, 0, "", ""},
        {"level fraction", R"({"action":"logLevel","content":3.9})", ProviderAction::kLogLevel, 3,
         "", ""},
        {"level negative fraction", R"({"action":"logLevel","content":-1.5})",
         ProviderAction::kLogLevel, -1, "", ""},
        {"level true", R"({"action":"logLevel","content":true})", ProviderAction::kLogLevel, 1, "",
         ""},
        {"level null", R"({"action":"logLevel","content":null})", ProviderAction::kLogLevel, 0, "",
         ""},
        {"level array", R"({"action":"logLevel","content":[4]})", ProviderAction::kLogLevel, 0, "",
         ""},
        {"level huge", R"({"action":"logLevel","content":1e300})", ProviderAction::kLogLevel,
         LONG_MAX, "", ""},
        {"level huge unsigned", R"({"action":"logLevel","content":18446744073709551615})",
         ProviderAction::kLogLevel, LONG_MAX, "", ""},
        {"level huge text", R"({"action":"logLevel","content":"-99999999999999999999"})",
         ProviderAction::kLogLevel, LONG_MIN, "", ""},
        {"level given twice: the last counts", R"({"action":"logLevel","content":2,"content":4})",
         ProviderAction::kLogLevel, 4, "", ""},
        {"level of another action is not kept", R"({"action":"getLogData","content":4})",
         ProviderAction::kGetLogData, 0, "", ""},
        {"password change",
         R"({"action":"modifyPassword","oldPassword":"old pw","newPassword":"n\u00e9w"})",
         ProviderAction::kModifyPassword, 0, "old pw", "n\xC3\xA9w"},
        {"password members of another kind read as empty",
         R"({"action":"modifyPassword","oldPassword":5,"newPassword":{"a":"b"}})",
         ProviderAction::kModifyPassword, 0, "", ""},
        {"password members absent", R"({"action":"modifyPassword"})",
         ProviderAction::kModifyPassword, 0, "", ""},
        {"password ends at a zero", R"({"action":"modifyPassword","oldPassword":"ab\u0000cd"})",
         ProviderAction::kModifyPassword, 0, "ab", ""},
        {"passwords of another action are not kept",
         R"({"action":"logLevel","content":3,"oldPassword":"x","newPassword":"y"})",
         ProviderAction::kLogLevel, 3, "", ""},
        {"nested members are not the message's",
         R"({"x":{"action":"clickButton","oldPassword":"z"},"action":"modifyPassword"})",
         ProviderAction::kModifyPassword, 0, "", ""},
        {"unknown", R"({"action":"restart"})", ProviderAction::kUnknown, 0, "", ""},
        {"case matters", R"({"action":"ClickButton"})", ProviderAction::kUnknown, 0, "", ""},
    };
    for (const Case &c : cases) {
        const ProviderMessage m = Read(c.text);
        EXPECT_EQ(m.action, c.action) << c.name;
        EXPECT_EQ(m.content, c.content) << c.name;
        EXPECT_EQ(Old(m), c.old_password) << c.name;
        EXPECT_EQ(New(m), c.new_password) << c.name;
        EXPECT_TRUE(m.why.empty()) << c.name << ": " << m.why;
    }
}

TEST(MessageReader, BodiesWithoutAnActionSayWhyWithoutQuotingThem) {
    struct Case {
        const char *name;
        std::string text;
        const char *why;
    };
    const std::string deep = std::string(kMaxProviderMessageNesting, '[');
    const std::vector<Case> cases = {
        {"empty", "", "not JSON"},
        {"not JSON", "secret-pw", "not JSON"},
        {"cut short", R"({"action":"modifyPassword","oldPassword":"secret-pw)", "not JSON"},
        {"array", R"(["action","clickButton"])", "not a JSON object"},
        {"text", R"("clickButton")", "not a JSON object"},
        {"number", "4", "not a JSON object"},
        {"null", "null", "not a JSON object"},
        {"no action", R"({"content":4})", "no action"},
        {"action not text", R"({"action":4})", "no action"},
        {"action given twice, last not text", R"({"action":"clickButton","action":null})",
         "no action"},
        {"action nested", R"({"action":{"action":"clickButton"}})", "no action"},
        {"trailing text", R"({"action":"clickButton"} x)", "not JSON"},
        {"two objects", R"({"action":"clickButton"}{"action":"getLogData"})", "not JSON"},
        {"bad UTF-8", "{\"action\":\"click\xFF\"}", "not JSON"},
        {"too deep", R"({"action":"clickButton","x":)" + deep + "]}", "nested deeper than"},
        {"too large",
         R"({"action":"clickButton","x":")" + std::string(kMaxProviderMessageSize, 'a') + "\"}",
         "larger than"},
    };
    for (const Case &c : cases) {
        const ProviderMessage m = Read(c.text);
        EXPECT_EQ(m.action, ProviderAction::kNone) << c.name;
        EXPECT_NE(m.why.find(c.why), std::string::npos) << c.name << ": " << m.why;
        EXPECT_EQ(m.why.find("secret"), std::string::npos) << c.name << ": " << m.why;
    }
    // One level less than the limit is still read.
    const std::string ok = R"({"action":"clickButton","x":)" +
                           std::string(kMaxProviderMessageNesting - 1, '[') +
                           std::string(kMaxProviderMessageNesting - 1, ']') + "}";
    EXPECT_EQ(Read(ok).action, ProviderAction::kClickButton);
}

TEST(MessageReader, PasswordsAreCutTo127BytesNeverInsideACharacter) {
    struct Case {
        const char *name;
        std::string password;
        std::string field;
    };
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string han = "\xE4\xB8\xAD";        // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    std::string hans;
    for (int i = 0; i < 43; ++i) {
        hans += han;  // 129 bytes
    }
    const std::vector<Case> cases = {
        {"127 fit", std::string(127, 'a'), std::string(127, 'a')},
        {"128 lose one", std::string(128, 'b'), std::string(127, 'b')},
        {"much longer", std::string(4000, 'c'), std::string(127, 'c')},
        {"two-byte character across the end", std::string(126, 'd') + e_acute,
         std::string(126, 'd')},
        {"two-byte character ending at 127", std::string(125, 'd') + e_acute + "x",
         std::string(125, 'd') + e_acute},
        {"three-byte characters", hans, hans.substr(0, 126)},
        {"four-byte character across the end", std::string(125, 'f') + emoji,
         std::string(125, 'f')},
    };
    for (const Case &c : cases) {
        const std::string text = R"({"action":"modifyPassword","oldPassword":")" + c.password +
                                 R"(","newPassword":")" + c.password + "\"}";
        const ProviderMessage m = Read(text);
        ASSERT_EQ(m.action, ProviderAction::kModifyPassword) << c.name;
        EXPECT_EQ(Old(m), c.field) << c.name;
        EXPECT_EQ(New(m), c.field) << c.name;
        // The rest of each field is zero.
        for (size_t i = c.field.size(); i < SSL_PASSWORD_SIZE; ++i) {
            ASSERT_EQ(m.passwords.oldPassword[i], 0) << c.name << " at " << i;
            ASSERT_EQ(m.passwords.newPassword[i], 0) << c.name << " at " << i;
        }
    }
}

TEST(MessageReader, NumericTextReadsLikeATypedNumber) {
    struct Case {
        std::string text;
        long value;
    };
    const std::vector<Case> cases = {
        {"4", 4},
        {"  +3", 3},
        {"\n\t-7", -7},
        {"12abc", 12},
        {"4.9", 4},
        {"", 0},
        {"-", 0},
        {"x1", 0},
        {"0x10", 0},
        {"9223372036854775807", LONG_MAX},
        {"9223372036854775808", LONG_MAX},
        {"-9223372036854775808", LONG_MIN},
        {"-99999999999999999999999", LONG_MIN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(integer_of_text(c.text), c.value) << "\"" << c.text << "\"";
    }
}

TEST(MessageReader, GoodMessagesPassTheFuzzEntry) {
    for (const auto &seed : messages_fuzz::good_messages()) {
        EXPECT_TRUE(messages_fuzz::provider_message_input(bytes(seed.text))) << seed.name;
        EXPECT_NE(Read(seed.text).action, ProviderAction::kNone) << seed.name;
    }
}

// Every truncation and every one-bit change of the good messages keeps the
// reader's promises.
TEST(MessageReader, DamagedMessagesKeepTheReadersPromises) {
    for (const auto &seed : messages_fuzz::good_messages()) {
        const std::string &good = seed.text;
        for (size_t n = 0; n <= good.size(); ++n) {
            ASSERT_TRUE(messages_fuzz::provider_message_input(bytes(good.substr(0, n))))
                << seed.name << " cut at " << n;
        }
        for (size_t i = 0; i < good.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string bad = good;
                bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
                ASSERT_TRUE(messages_fuzz::provider_message_input(bytes(bad)))
                    << seed.name << " byte " << i << " bit " << bit;
            }
        }
    }
}

TEST(MessageReader, EveryCopyWipesItsPasswordsWhenItGoesAway) {
    alignas(ProviderMessage) unsigned char storage[sizeof(ProviderMessage)];
    auto *m = new (storage) ProviderMessage(
        Read(R"({"action":"modifyPassword","oldPassword":"old-secret","newPassword":"new"})"));
    ASSERT_EQ(Old(*m), "old-secret");
    const auto offset =
        static_cast<size_t>(reinterpret_cast<const unsigned char *>(&m->passwords) - storage);
    m->~ProviderMessage();
    // The record's bytes in the storage the message left behind.
    SslModifyPwdInfo left;
    std::memcpy(&left, storage + offset, sizeof left);
    const SslModifyPwdInfo zero{};
    EXPECT_EQ(std::memcmp(&left, &zero, sizeof left), 0);
}

}  // namespace
}  // namespace pelk::ext
