#include "ios_layer/foundation/preferred_languages.h"

#include <gtest/gtest.h>

#include <vector>

#include "ios_layer/foundation/tests/test_dir.h"

namespace pelk::ios {
namespace {

TEST(PreferredLanguages, LocaleNamesBecomeThePlatformsForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zh_CN.UTF-8", "zh-Hans-CN"},
        {"zh_SG", "zh-Hans-SG"},
        {"zh_TW.UTF-8", "zh-Hant-TW"},
        {"zh_HK", "zh-Hant-HK"},
        {"zh_MO.GB18030", "zh-Hant-MO"},
        {"zh", "zh-Hans"},
        {"zh-Hans-CN", "zh-Hans-CN"},
        {"zh-Hant-TW", "zh-Hant-TW"},
        {"en_GB.UTF-8", "en-GB"},
        {"en", "en"},
        {"EN_us", "en-US"},
        {"es_419", "es-419"},
        {"sr_RS@latin", "sr-RS"},
        {"ja_JP.eucJP", "ja-JP"},
        {"C", ""},
        {"C.UTF-8", ""},
        {"POSIX", ""},
        {"", ""},
        {"x", ""},
        {"12_AB", ""},
        {"en_G B", ""},
    };
    for (const auto &[locale, expected] : cases) {
        EXPECT_EQ(language_from_locale(locale), expected) << locale;
    }
}

struct EnvCase {
    const char *language;
    const char *lc_all;
    const char *lc_messages;
    const char *lang;
    std::vector<std::string> expected;
};

TEST(PreferredLanguages, ComeFromTheLocaleSettingsInOrder) {
    const std::vector<EnvCase> cases = {
        {nullptr, nullptr, nullptr, nullptr, {"en"}},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh-Hans-CN"}},
        {nullptr, nullptr, "ja_JP.UTF-8", "zh_CN.UTF-8", {"ja-JP"}},
        {nullptr, "en_GB.UTF-8", "ja_JP.UTF-8", "zh_CN.UTF-8", {"en-GB"}},
        {"zh_TW:en", nullptr, nullptr, "zh_CN.UTF-8", {"zh-Hant-TW", "en", "zh-Hans-CN"}},
        {"en:zh_CN", nullptr, nullptr, "zh_CN.UTF-8", {"en", "zh-Hans-CN"}},
        // gettext ignores the list under the C locale.
        {"zh_CN", nullptr, nullptr, "C", {"en"}},
        {"zh_CN", nullptr, nullptr, nullptr, {"zh-Hans-CN"}},
        {"::bogus:", nullptr, nullptr, "POSIX", {"en"}},
        {"", "", "", "", {"en"}},
    };
    for (const EnvCase &c : cases) {
        test::ScopedEnv language("LANGUAGE", c.language);
        test::ScopedEnv lc_all("LC_ALL", c.lc_all);
        test::ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
        test::ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(preferred_languages(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

}  // namespace
}  // namespace pelk::ios
