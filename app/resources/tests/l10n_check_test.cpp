// Every key that the app's code looks up with a literal key
// (localized_text("KEY")) has a text in both language tables, and both
// tables hold the same keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ios_layer/uikit/terminal/terminal_view.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Key -> the first source file that looks it up.
std::map<std::string, std::string> keys_in_sources() {
    const std::regex lookup(R"re(localized_text\(\s*"([^"\\]+)"\s*\))re");
    std::map<std::string, std::string> keys;
    for (const auto &entry : fs::recursive_directory_iterator(PELK_APP_SOURCE_DIR)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
            continue;
        }
        const std::string rel = fs::relative(entry.path(), PELK_APP_SOURCE_DIR).string();
        // The checks' own texts and tables of test strings are not lookups of
        // the app.
        if (rel.find("/tests/") != std::string::npos || rel.rfind("tests/", 0) == 0) {
            continue;
        }
        const std::string text = read_all(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) {
            keys.emplace((*it)[1].str(), rel);
        }
    }
    return keys;
}

std::set<std::string> table_keys(const std::string &language) {
    const fs::path path =
        fs::path(PELK_APP_RESOURCES_DIR) / (language + ".lproj") / "ASLocalized.json";
    const nlohmann::json table = nlohmann::json::parse(read_all(path), nullptr, false);
    EXPECT_TRUE(table.is_object()) << path << " is no JSON object";
    std::set<std::string> keys;
    if (!table.is_object()) {
        return keys;
    }
    for (const auto &[key, value] : table.items()) {
        EXPECT_TRUE(value.is_string()) << path << ": the value of " << key << " is not text";
        EXPECT_FALSE(value.is_string() && value.get<std::string>().empty())
            << path << ": the text of " << key << " is empty";
        keys.insert(key);
    }
    return keys;
}

TEST(Localisation, EveryLookedUpKeyHasTextInBothLanguages) {
    const auto used = keys_in_sources();
    // The scan itself works: the shared switch cell looks up "UI_STATES".
    ASSERT_TRUE(used.count("UI_STATES")) << "the source scan found no lookups";
    for (const char *language : {"en", "zh-Hans"}) {
        const std::set<std::string> keys = table_keys(language);
        for (const auto &[key, file] : used) {
            EXPECT_TRUE(keys.count(key))
                << key << " (looked up in " << file << ") is missing from " << language;
        }
    }
}

// The terminal's own words (back, help line, switch states, the mail
// composer's labels) come from the tables too: each has a text in both, the
// English one the same as the terminal's own.
TEST(Localisation, TheTerminalsWordsHaveTextInBothLanguages) {
    const fs::path en_path = fs::path(PELK_APP_RESOURCES_DIR) / "en.lproj" / "ASLocalized.json";
    const nlohmann::json en = nlohmann::json::parse(read_all(en_path), nullptr, false);
    const std::set<std::string> zh = table_keys("zh-Hans");
    ASSERT_FALSE(pelk::ui::term::TerminalView::chrome_texts().empty());
    for (const auto &c : pelk::ui::term::TerminalView::chrome_texts()) {
        const std::string key(c.key);
        ASSERT_TRUE(en.is_object() && en.contains(key)) << key << " is missing from en";
        EXPECT_EQ(en[key].get<std::string>(), c.english) << key;
        EXPECT_TRUE(zh.count(key)) << key << " is missing from zh-Hans";
    }
}

// The first connect fails alike when the gateway cannot be reached and when
// its certificate is not trusted or not its address's (the result carries
// no cause): the one text names each of them, in both languages.
TEST(Localisation, TheFirstConnectFailureNamesEveryCauseItCovers) {
    const struct {
        const char *language;
        std::vector<std::string> words;
    } cases[] = {
        {"en", {"reached", "address", "port", "certificate", "not trusted", "does not match"}},
        {"zh-Hans", {"无法访问", "地址", "端口", "证书", "不受信任", "不符"}},
    };
    for (const auto &c : cases) {
        const fs::path path = fs::path(PELK_APP_RESOURCES_DIR) /
                              (std::string(c.language) + ".lproj") / "ASLocalized.json";
        const nlohmann::json table = nlohmann::json::parse(read_all(path), nullptr, false);
        ASSERT_TRUE(table.is_object() && table.contains("PREF_MSGCODE_FIRSTCONN_FAIL"))
            << c.language;
        const std::string text = table["PREF_MSGCODE_FIRSTCONN_FAIL"].get<std::string>();
        for (const std::string &word : c.words) {
            EXPECT_NE(text.find(word), std::string::npos) << c.language << ": " << text;
        }
    }
}

TEST(Localisation, BothTablesHoldTheSameKeys) {
    const std::set<std::string> en = table_keys("en");
    const std::set<std::string> zh = table_keys("zh-Hans");
    for (const auto &key : en) {
        EXPECT_TRUE(zh.count(key)) << key << " is in en but not in zh-Hans";
    }
    for (const auto &key : zh) {
        EXPECT_TRUE(en.count(key)) << key << " is in zh-Hans but not in en";
    }
}

}  // namespace
