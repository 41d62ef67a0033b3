#include "app/screens/profiles/profile_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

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
// Schemes a web address copied from a browser or a mail starts with: with
// these, a missing colon ("http//") or a missing slash pair ("https:host")
// is a broken scheme; a host of another name may carry a path instead.
constexpr std::string_view kWebSchemes[] = {"http", "https", "ftp", "ftps"};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isSlash(char c) {
    return c == '/' || c == '\\';
}

bool allDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!isAsciiDigit(c)) {
            return false;
        }
    }
    return true;
}

bool isWebScheme(std::string_view word) {
    for (std::string_view scheme : kWebSchemes) {
        if (word.size() == scheme.size() &&
            std::equal(word.begin(), word.end(), scheme.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return true;
        }
    }
    return false;
}

// A scheme "://" in front.
std::string_view wholeScheme(std::string_view address) {
    const size_t at = address.find(kSchemeMark);
    return at == std::string_view::npos ? std::string_view()
                                        : address.substr(0, at + kSchemeMark.size());
}

// A scheme in front whose mark is broken: a word of letters, then a colon
// and a slash that is no "://" ("ftp:/", "http:\\"), or, for a web scheme,
// slashes without the colon ("http//") or a colon without slashes
// ("https:"). The word and the marks that follow it.
std::string_view brokenScheme(std::string_view address) {
    size_t word = 0;
    while (word < address.size() && isAsciiLetter(address[word])) {
        ++word;
    }
    if (word == 0 || word == address.size()) {
        return {};
    }
    size_t end = word;
    while (end < address.size() && (address[end] == ':' || isSlash(address[end]))) {
        ++end;
    }
    const std::string_view marks = address.substr(word, end - word);
    if (marks.empty()) {
        return {};
    }
    const bool colon = marks.front() == ':';
    const bool slash = marks.size() > 1 && isSlash(marks[1]);
    const bool web = isWebScheme(address.substr(0, word));
    const bool portNext = end < address.size() && isAsciiDigit(address[end]);
    if ((colon && slash) || (web && isSlash(marks.front())) || (web && marks == ":" && !portNext)) {
        return address.substr(0, end);
    }
    return {};
}

// ":" and digits at the end.
std::string_view portAtEnd(std::string_view address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !allDigits(address.substr(colon + 1))) {
        return {};
    }
    return address.substr(colon);
}

// ":" and digits, then a slash: from the colon to the end.
std::string_view portWithPath(std::string_view address) {
    for (size_t colon = address.find(':'); colon != std::string_view::npos && colon > 0;
         colon = address.find(':', colon + 1)) {
        size_t digits = colon + 1;
        while (digits < address.size() && isAsciiDigit(address[digits])) {
            ++digits;
        }
        if (digits > colon + 1 && digits < address.size() && address[digits] == '/') {
            return address.substr(colon);
        }
    }
    return {};
}

// Spaces or tabs, then digits at the end, after an address: the digits.
std::string_view spaceSeparatedPort(std::string_view address) {
    const size_t blank = address.find_last_of(" \t");
    if (blank == std::string_view::npos || !allDigits(address.substr(blank + 1))) {
        return {};
    }
    size_t before = blank;
    while (before > 0 && isBlank(address[before - 1])) {
        --before;
    }
    return before == 0 ? std::string_view() : address.substr(blank + 1);
}

// A "/" that is no virtual gateway's name after a host (one name, not
// empty, with no other "/"): from the first "/" to the end.
std::string_view pathPart(std::string_view address) {
    const size_t slash = address.find('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    const std::string_view name = address.substr(slash + 1);
    const size_t nameEnd = name.find(':');
    const std::string_view beforePort = name.substr(0, nameEnd);
    if (slash == 0 || beforePort.empty() || beforePort.find('/') != std::string_view::npos) {
        return address.substr(slash);
    }
    return {};
}

// An IPv6 address (RFC 4291 section 2.2), bare or in brackets as in a URL
// (RFC 3986 section 3.2.2, whatever follows the closing bracket), with or
// without a zone ("%eth0"). The engine reaches a gateway over IPv4 only, and
// read as a host name such an address would seem to end in a port.
bool isIpv6Address(std::string_view text) {
    std::string_view host = text;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = host.substr(1, close - 1);
    }
    host = host.substr(0, host.find('%'));
    char buffer[INET6_ADDRSTRLEN] = {};
    if (host.find(':') == std::string_view::npos || host.size() >= sizeof buffer) {
        return false;
    }
    std::memcpy(buffer, host.data(), host.size());
    in6_addr parsed{};
    return inet_pton(AF_INET6, buffer, &parsed) == 1;
}

}  // namespace

AddressProblem addressProblem(std::string_view address) {
    if (isIpv6Address(address)) {
        return AddressProblem::kIpv6;
    }
    if (!wholeScheme(address).empty()) {
        return AddressProblem::kScheme;
    }
    if (!brokenScheme(address).empty()) {
        return AddressProblem::kBrokenScheme;
    }
    if (!spaceSeparatedPort(address).empty()) {
        return AddressProblem::kSpaceSeparatedPort;
    }
    if (!portWithPath(address).empty()) {
        return AddressProblem::kPortWithPath;
    }
    if (!portAtEnd(address).empty()) {
        return AddressProblem::kPort;
    }
    if (!pathPart(address).empty()) {
        return AddressProblem::kPath;
    }
    if (!isValidAddress(address)) {
        return !address.empty() && address.back() == '.' ? AddressProblem::kTrailingDot
                                                         : AddressProblem::kInvalid;
    }
    return AddressProblem::kNone;
}

std::string_view addressPart(std::string_view address, AddressProblem problem) {
    switch (problem) {
        case AddressProblem::kScheme:
            return wholeScheme(address);
        case AddressProblem::kBrokenScheme:
            return brokenScheme(address);
        case AddressProblem::kPort:
            return portAtEnd(address);
        case AddressProblem::kPortWithPath:
            return portWithPath(address);
        case AddressProblem::kSpaceSeparatedPort:
            return spaceSeparatedPort(address);
        case AddressProblem::kPath:
            return pathPart(address);
        case AddressProblem::kNone:
        case AddressProblem::kTrailingDot:
        case AddressProblem::kIpv6:
        case AddressProblem::kInvalid:
            break;
    }
    return {};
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
