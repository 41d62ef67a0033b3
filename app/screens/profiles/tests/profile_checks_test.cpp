// The name, address and port checks and the limits applied while typing,
// each as a table of texts with the expected answer.
#include "app/screens/profiles/profile_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelk::app {
namespace {

std::string repeat(std::string_view piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

struct TextCase {
    std::string text;
    bool expected;
};

TEST(ProfileChecks, Name) {
    const std::vector<TextCase> cases = {
        {"vpn_1.a", true},
        {"Office.VPN_2", true},
        {"", true},  // the forms refuse an empty name before this check
        {"中文名称", true},
        {"一龥", true},  // U+4E00 and U+9FA5, the ends of the range
        {repeat("a", 127), true},
        {repeat("中", 127), true},
        {repeat("a", 128), false},
        {"vpn 1", false},
        {" vpn", false},
        {"vpn\t1", false},
        {"vpn/1", false},
        {"../etc", false},
        {"vpn\xF0\x9F\x98\x80", false},  // an emoji
        {"vpn-1", false},
        {"\xE4\xB7\xBF", false},  // U+4DFF, just below the range
        {"\xE9\xBE\xA6", false},  // U+9FA6, just above it
        {"\xEF\xBC\xA1", false},  // fullwidth A
        {"ab\xFF", false},        // not UTF-8
        {"\xE4\xB8", false},      // a cut ideograph
        {std::string("a\0b", 3), false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isValidName(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

TEST(ProfileChecks, Ipv4) {
    const std::vector<TextCase> cases = {
        {"10.0.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"010.001.0.1", true},
        {"198.18.0.1", true},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"1.2.3.1000", false},
        {"1.2.3.0255", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {".1.2.3", false},
        {"1.2.3.4.", false},
        {"", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"+1.2.3.4", false},
        {"1.2.3.-1", false},
        {"1.2.3.4a", false},
        {"\xEF\xBC\x91.2.3.4", false},  // a fullwidth digit
        {"\xD9\xA1.2.3.4", false},      // an Arabic-Indic digit
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isValidatIP(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

TEST(ProfileChecks, HostName) {
    const std::string longest = repeat("a", 60) + ".de";  // 63
    const std::vector<TextCase> cases = {
        {"abc.de", true},
        {"a1-b.c2", true},
        {"1.2.3.4a", true},
        {"localhost", true},
        {"vpn.example.com:443", true},
        {"vpn.example.com/x", true},
        {longest, true},
        {"x" + longest, false},  // 64 characters
        {repeat("b", 64), false},
        {"-abc.de", false},
        {"abc.de-", false},
        {"abc.de.", false},
        {"abc.de!", false},
        {"abc.123", false},
        {"256.1.1.1", false},
        {"10.0.0.1", false},  // no letter: an address, not a host name
        {"", false},
        {".", false},
        {"a b.de", false},
        {"\xC3\xBC"
         "ber.de",
         false},  // "über.de"
        {"abc.de\n", false},
        {"abc_de.com", false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isValidWebUrl(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

TEST(ProfileChecks, AddressIsEitherForm) {
    const std::vector<TextCase> cases = {
        {"10.0.0.1", true},   {"010.001.0.1", true}, {"abc.de", true},         {"1.2.3.4a", true},
        {"256.1.1.1", false}, {"-abc.de", false},    {"abc.de-", false},       {"abc.de.", false},
        {"abc.de!", false},   {"", false},           {repeat("a", 64), false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isValidAddress(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

// What is wrong with an address, named: a scheme in front (whole or
// broken), a port at the end (after a colon, with a path after it, or after
// a space) and a path are refused even where the host-name check lets them
// through. The one path the engine takes on purpose stays: a host name,
// "/" and the name of one virtual gateway behind it. An IPv6 address is
// told as one, not as an address with a port after its last colon.
TEST(ProfileChecks, AddressProblemNamesWhatIsWrong) {
    struct Case {
        std::string text;
        AddressProblem problem;
        std::string part;  // the part named
    };
    const std::vector<Case> cases = {
        {"198.18.0.1", AddressProblem::kNone, ""},
        {"vpn.example.com", AddressProblem::kNone, ""},
        // A virtual gateway behind a public host, as the engine reads it.
        {"vpn.example.com/x", AddressProblem::kNone, ""},
        {"host/vpn", AddressProblem::kNone, ""},
        {"198.18.1.1/vt1", AddressProblem::kNone, ""},
        {"https://vpn.example.com", AddressProblem::kScheme, "https://"},
        {"https://198.18.0.1", AddressProblem::kScheme, "https://"},
        {"http://vpn.example.com:8443", AddressProblem::kScheme, "http://"},
        {"ftp:/host", AddressProblem::kBrokenScheme, "ftp:/"},
        {"ftp:/host.example.com", AddressProblem::kBrokenScheme, "ftp:/"},
        {"http//host", AddressProblem::kBrokenScheme, "http//"},
        {"HTTPS//vpn.example.com", AddressProblem::kBrokenScheme, "HTTPS//"},
        {"http:\\\\host", AddressProblem::kBrokenScheme, "http:\\\\"},
        {"https:host", AddressProblem::kBrokenScheme, "https:"},
        {"http/vpn.example.com", AddressProblem::kBrokenScheme, "http/"},
        {"vpn.example.com:8443", AddressProblem::kPort, ":8443"},
        {"198.18.0.1:443", AddressProblem::kPort, ":443"},
        {"host/vt1:443", AddressProblem::kPort, ":443"},
        {"host:4433/", AddressProblem::kPortWithPath, ":4433/"},
        {"198.18.1.1:4433/vpn", AddressProblem::kPortWithPath, ":4433/vpn"},
        {"198.18.1.1 4433", AddressProblem::kSpaceSeparatedPort, "4433"},
        {"vpn.example.com\t  443", AddressProblem::kSpaceSeparatedPort, "443"},
        {"host/", AddressProblem::kPath, "/"},
        {"host/vpn/", AddressProblem::kPath, "/vpn/"},
        {"host/vpn/login.html", AddressProblem::kPath, "/vpn/login.html"},
        {"host//vpn", AddressProblem::kPath, "//vpn"},
        {"/vpn", AddressProblem::kPath, "/vpn"},
        {"fd00:4::1", AddressProblem::kIpv6, ""},
        {"fd00:4:0:0:0:0:0:1", AddressProblem::kIpv6, ""},
        {"::1", AddressProblem::kIpv6, ""},
        {"[fd00:4::1]", AddressProblem::kIpv6, ""},
        {"[fd00:4::1]:443", AddressProblem::kIpv6, ""},
        {"fe80::1%eth0", AddressProblem::kIpv6, ""},
        {"::ffff:198.18.0.1", AddressProblem::kIpv6, ""},
        {"vpn.example.com.", AddressProblem::kTrailingDot, ""},
        {"198.18.0.1.", AddressProblem::kTrailingDot, ""},
        {"vpn.example.com:", AddressProblem::kNone,
         ""},  // no digits: a host name as the check has it
        {":443", AddressProblem::kInvalid, ""},
        {"256.1.1.1", AddressProblem::kInvalid, ""},
        {"a b.de", AddressProblem::kInvalid, ""},
        {"198.18.1.1 port", AddressProblem::kInvalid, ""},
        {" 4433", AddressProblem::kInvalid, ""},
        {"", AddressProblem::kInvalid, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(addressProblem(c.text), c.problem);
        EXPECT_EQ(addressPart(c.text, c.problem), c.part);
    }
}

TEST(ProfileChecks, TrimmedAddressDropsSpacesAndTabsAroundOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" 198.18.0.1", "198.18.0.1"},
        {"198.18.0.1 ", "198.18.0.1"},
        {"\tvpn.example.com  ", "vpn.example.com"},
        {"a b.de", "a b.de"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto &[typed, taken] : cases) {
        EXPECT_EQ(trimmedAddress(typed), taken) << "\"" << typed << "\"";
    }
}

TEST(ProfileChecks, PortValue) {
    const std::vector<TextCase> cases = {
        {"443", true},     {"0", true},      {"65535", true},  {"00080", true},
        {"", false},       {"65536", false}, {"99999", false}, {"99999999999999999999", false},
        {"-1", false},     {"443 ", false},  {" 443", false},  {"4a", false},
        {"000443", false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isValidPort(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

TEST(ProfileChecks, PortInputFilter) {
    struct Case {
        ui::TextRange range;
        std::string replacement;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{0, 0}, "4", true},
        {{0, 0}, "123456", true},  // a paste into the empty field; the save refuses it
        {{4, 0}, "1", true},       // the fifth digit
        {{5, 0}, "1", false},      // a sixth digit
        {{7, 0}, "1", false},
        {{2, 1}, "", true},  // a deletion
        {{0, 0}, "", true},
        {{5, 1}, "", false},  // anything from the sixth place on
        {{0, 0}, "1a", false},
        {{0, 0}, "-", false},
        {{0, 0}, " ", false},
        {{0, 0}, "\xEF\xBC\x91", false},  // a fullwidth digit
        {{1, 2}, "09", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(portChangeAllowed(c.range, c.replacement), c.expected)
            << c.range.location << "+" << c.range.length << " \"" << c.replacement << "\"";
    }
}

struct CutCase {
    std::string text;
    std::optional<std::string> expected;
};

void expectCuts(const std::vector<CutCase> &cases,
                const std::function<std::optional<std::string>(std::string_view)> &cut) {
    for (const CutCase &c : cases) {
        EXPECT_EQ(cut(c.text), c.expected)
            << "\"" << c.text << "\" (" << c.text.size() << " bytes)";
    }
}

TEST(ProfileChecks, AddressCutNeverSplitsACharacter) {
    const std::string a127 = repeat("a", 127);
    expectCuts(
        {
            {a127, std::nullopt},
            {a127 + "b", a127},
            {repeat("a", 200), a127},
            // 42 ideographs: 126 bytes; 60: 180 bytes but only 60 units.
            {repeat("中", 60), std::nullopt},
            // The emoji takes units 127 and 128: it goes whole.
            {repeat("a", 126) + "\xF0\x9F\x98\x80", repeat("a", 126)},
            // "e" with a combining acute accent is one character.
            {repeat("a", 126) + "e\xCC\x81", repeat("a", 126)},
            {repeat("a", 125) + "e\xCC\x81" + "b", repeat("a", 125) + "e\xCC\x81"},
            // 128 bytes, 127 units: nothing to cut.
            {repeat("a", 126) + "\xC3\xA9", std::nullopt},
        },
        addressCut);
}

TEST(ProfileChecks, NameCutKeepsWholeCharactersWithin127Bytes) {
    auto typed = [](std::string_view text) { return nameCut(text, false); };
    expectCuts(
        {
            {repeat("a", 128), repeat("a", 127)},
            {repeat("a", 127), std::nullopt},
            {repeat("中", 42), std::nullopt},  // 126 bytes fit
            {repeat("中", 43), repeat("中", 42)},
            {repeat("a", 126) + "中", repeat("a", 126)},
            {repeat("a", 125) + "\xF0\x9F\x98\x80", repeat("a", 125)},
            {"", std::nullopt},
        },
        typed);
    // While an input method composes, nothing is cut.
    EXPECT_EQ(nameCut(repeat("中", 43), true), std::nullopt);
    EXPECT_EQ(nameCut(repeat("a", 300), true), std::nullopt);
}

}  // namespace
}  // namespace pelk::app
