#include "ios_layer/foundation/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk::ios {
namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";

std::string Plist(const std::string &body) {
    return kHead + body + "</plist>";
}

TEST(PropertyList, ReadsTheKindsAValueHolds) {
    std::string error;
    const std::optional<Value> v = property_list_from_bytes(
        Plist("<dict><key>x86_64</key><string>PC &amp; laptop</string>"
              "<key>n</key><integer>-7</integer><key>b</key><false/>"
              "<key>d</key><data>AAEC</data><key>a</key><array><string>z</string></array></dict>"),
        &error);
    ASSERT_TRUE(v) << error;
    const Dictionary *d = v->as_dictionary();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d->at("x86_64").as_string(), "PC & laptop");
    EXPECT_EQ(*d->at("n").as_number(), -7);
    EXPECT_EQ(*d->at("b").as_bool(), false);
    EXPECT_EQ(*d->at("d").as_data(), (Data{0, 1, 2}));
    EXPECT_EQ(*d->at("a").as_array()->at(0).as_string(), "z");
}

TEST(PropertyList, RefusesWhatItCannotHold) {
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "empty property list"},
        {"{\"json\": 1}", "not a property list"},
        {"bplist00\xd1\x01\x02", "not a property list"},
        {Plist(std::string("<string>a\0b</string>", 20)), "not a property list"},
        {Plist("<dict><key>r</key><real>1.5</real></dict>"),
         "property list holds a kind without a value here"},
        {Plist("<date>2025-01-01T00:00:00Z</date>"),
         "property list holds a kind without a value here"},
        {std::string(kMaxPropertyListSize + 1, ' '), "property list too large"},
        {Plist([] {
             std::string s;
             for (int i = 0; i < 80; ++i)
                 s += "<array>";
             for (int i = 0; i < 80; ++i)
                 s += "</array>";
             return s;
         }()),
         "property list nested too deeply"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(property_list_from_bytes(c.bytes, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_FALSE(property_list_from_file("/nonexistent/HardwareModel.plist", &error));
    EXPECT_EQ(error, "cannot read /nonexistent/HardwareModel.plist");
}

}  // namespace
}  // namespace pelk::ios
