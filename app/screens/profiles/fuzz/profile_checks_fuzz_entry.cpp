#include "app/screens/profiles/fuzz/profile_checks_fuzz_entry.h"

#include <optional>
#include <string>
#include <string_view>

#include "app/screens/profiles/profile_checks.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::app::fuzz {
namespace {

bool isPrefix(const std::string &cut, std::string_view text) {
    return cut.size() <= text.size() && text.substr(0, cut.size()) == cut;
}

// A passing name holds ASCII letters and digits, "." and "_" and multi-byte
// characters only (the ideographs), at most 127 of them.
bool nameCharactersHold(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_')) {
            return false;
        }
    }
    return ui::utf16_length(text) <= kConnectionNameMaxCharacters;
}

// A passing address is printable ASCII without spaces and at most 63
// characters long, or a dotted quad.
bool addressCharactersHold(std::string_view text) {
    if (text.empty() || text.size() > kHostNameMaxUnits) {
        return false;
    }
    for (char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// What addressProblem names lies within the address, and there is a part
// to name exactly for the problems that name one; an address without a
// problem passes the address check.
bool addressProblemHolds(std::string_view text) {
    const AddressProblem problem = addressProblem(text);
    const std::string_view part = addressPart(text, problem);
    const bool named =
        problem == AddressProblem::kScheme || problem == AddressProblem::kBrokenScheme ||
        problem == AddressProblem::kPort || problem == AddressProblem::kPortWithPath ||
        problem == AddressProblem::kSpaceSeparatedPort || problem == AddressProblem::kPath;
    const bool within = part.empty() || (part.data() >= text.data() &&
                                         part.data() + part.size() <= text.data() + text.size());
    return within && part.empty() != named &&
           (problem != AddressProblem::kNone || isValidAddress(text));
}

}  // namespace

ProfileChecksOutcome profile_checks_one_input(const uint8_t *data, size_t size) {
    // A field holds UTF-8: the text field replaces anything else before the
    // forms see it, so the checks get both the raw bytes and the clean text.
    const std::string_view raw(reinterpret_cast<const char *>(data), size);
    const std::string text = ui::valid_utf8(raw);
    ProfileChecksOutcome out{isValidName(text), isValidAddress(text), isValidPort(text), true};
    auto require = [&out](bool ok) { out.consistent = out.consistent && ok; };

    require(isValidName(raw) == out.validName || raw != text);
    require(!out.validName || nameCharactersHold(text));
    require(!out.validAddress || addressCharactersHold(text));
    require(!isValidatIP(text) || text.size() <= 15);
    require(addressProblemHolds(text));
    require(addressProblemHolds(trimmedAddress(text)));
    (void)isValidWebUrl(raw);
    (void)isValidatIP(raw);
    (void)isValidPort(raw);

    if (std::optional<std::string> cut = nameCut(text, false)) {
        require(isPrefix(*cut, text) && cut->size() <= kConnectionNameMaxBytes &&
                cut->size() < text.size());
    }
    require(!nameCut(text, true));
    if (std::optional<std::string> cut = addressCut(text)) {
        require(isPrefix(*cut, text) && ui::utf16_length(*cut) <= kAddressMaxUnits &&
                cut->size() < text.size());
    }
    // The port filter takes digits only, wherever the change falls.
    for (size_t at : {size_t{0}, kPortMaxDigits - 1, kPortMaxDigits}) {
        const bool allowed = portChangeAllowed(ui::TextRange{at, 0}, raw);
        bool digits = at < kPortMaxDigits;
        for (char c : raw) {
            digits = digits && c >= '0' && c <= '9';
        }
        require(allowed == digits);
    }
    return out;
}

}  // namespace pelk::app::fuzz
