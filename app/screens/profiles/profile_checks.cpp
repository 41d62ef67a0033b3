#include "app/screens/profiles/profile_checks.h"

#include "ios_layer/foundation/string_values.h"

namespace pelk::app {
namespace {

constexpr size_t kIpv4Parts = 4;
constexpr size_t kIpv4PartMaxDigits = 3;
constexpr int kIpv4PartMax = 255;
// The CJK unified ideographs a name may hold.
constexpr char16_t kFirstIdeograph = 0x4E00;
constexpr char16_t kLastIdeograph = 0x9FA5;

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameUnit(char16_t u) {
    if (u < 0x80) {
        const char c = static_cast<char>(u);
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_';
    }
    return u >= kFirstIdeograph && u <= kLastIdeograph;
}

bool isHostNameChar(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '/' || c == ':';
}

// One to three ASCII digits worth at most 255.
bool isIpv4Part(std::string_view part) {
    if (part.empty() || part.size() > kIpv4PartMaxDigits) {
        return false;
    }
    int value = 0;
    for (char c : part) {
        if (!isAsciiDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= kIpv4PartMax;
}

}  // namespace

bool isValidName(std::string_view name) {
    // Every character a name may hold lies in the basic plane, so one UTF-16
    // unit is one character; a surrogate, or the replacement character that
    // stands for bytes that are not UTF-8, fails the test below.
    const std::u16string units = ui::to_utf16(name);
    if (units.size() > kConnectionNameMaxCharacters) {
        return false;
    }
    for (char16_t u : units) {
        if (!isNameUnit(u)) {
            return false;
        }
    }
    return true;
}

bool isValidatIP(std::string_view text) {
    size_t parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!isIpv4Part(part) || ++parts > kIpv4Parts) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts == kIpv4Parts;
}

bool isValidWebUrl(std::string_view text) {
    const size_t units = ui::utf16_length(text);
    if (units == 0 || units > kHostNameMaxUnits) {
        return false;
    }
    if (text.front() == '-' || text.back() == '-') {
        return false;
    }
    for (char c : text) {
        if (!isHostNameChar(c)) {
            return false;
        }
    }
    const size_t dot = text.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
    for (char c : last) {
        if (isAsciiLetter(c)) {
            return true;
        }
    }
    return false;
}

bool isValidAddress(std::string_view text) {
    return isValidatIP(text) || isValidWebUrl(text);
}

std::string_view trimmedAddress(std::string_view text) {
    constexpr std::string_view kAround = " \t";
    const size_t first = text.find_first_not_of(kAround);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kAround) - first + 1);
}

namespace {

constexpr std::string_view kSchemeMark = "://";

}  // namespace

std::string_view addressScheme(std::string_view address) {
    const size_t at = address.find(kSchemeMark);
    return at == std::string_view::npos ? std::string_view()
                                        : address.substr(0, at + kSchemeMark.size());
}

std::string_view addressPort(std::string_view address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
        return {};
    }
    for (char c : address.substr(colon + 1)) {
        if (!isAsciiDigit(c)) {
            return {};
        }
    }
    return address.substr(colon);
}

AddressProblem addressProblem(std::string_view address) {
    if (!addressScheme(address).empty()) {
        return AddressProblem::kScheme;
    }
    if (!addressPort(address).empty()) {
        return AddressProblem::kPort;
    }
    if (!isValidAddress(address)) {
        return !address.empty() && address.back() == '.' ? AddressProblem::kTrailingDot
                                                         : AddressProblem::kInvalid;
    }
    return AddressProblem::kNone;
}

bool isValidPort(std::string_view text) {
    if (text.empty() || text.size() > kPortMaxDigits) {
        return false;
    }
    for (char c : text) {
        if (!isAsciiDigit(c)) {
            return false;
        }
    }
    return ios::integer_value(text) < kPortLimit;
}

bool portChangeAllowed(ui::TextRange range, std::string_view replacement) {
    if (range.location >= kPortMaxDigits) {
        return false;
    }
    for (char c : replacement) {
        if (!isAsciiDigit(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> addressCut(std::string_view text) {
    if (text.size() < kAddressCutFromBytes || ui::utf16_length(text) <= kAddressMaxUnits) {
        return std::nullopt;
    }
    std::string kept;
    size_t units = 0;
    for (const std::string &character : ui::composed_character_sequences(text)) {
        units += ui::utf16_length(character);
        if (units > kAddressMaxUnits) {
            break;
        }
        kept += character;
    }
    return kept;
}

std::optional<std::string> nameCut(std::string_view text, bool composing) {
    if (composing || text.empty() || text.size() <= kConnectionNameMaxBytes) {
        return std::nullopt;
    }
    return ui::prefix_of_whole_characters(text, kConnectionNameMaxBytes);
}

}  // namespace pelk::app
