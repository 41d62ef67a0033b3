#include "extension/provider_message_reader.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/shared/write_log.h"
#include "platform/bytes/secret_wipe.h"

namespace pelk::ext {
namespace {

// Every block the parser frees is wiped first: its string buffers hold the
// passwords while they are read, and grow by reallocation.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U> & /*other*/) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) {
        pelk::wipe_secret(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U> & /*other*/) const {
        return true;
    }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using MessageJson = nlohmann::basic_json<std::map, std::vector, WipingString, bool, int64_t,
                                         uint64_t, double, WipingAllocator>;

// Wipes the parser's own text buffer (handed to the reader by reference),
// the short-string bytes inside the object included.
void wipe(WipingString &s) {
    pelk::wipe_secret(s.data(), s.capacity());
}

enum class Member { kOther, kAction, kContent, kOldPassword, kNewPassword };

Member member_of(std::string_view key) {
    if (key == "action") {
        return Member::kAction;
    }
    if (key == "content") {
        return Member::kContent;
    }
    if (key == "oldPassword") {
        return Member::kOldPassword;
    }
    if (key == "newPassword") {
        return Member::kNewPassword;
    }
    return Member::kOther;
}

long clamp_to_long(double d) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) {
        return std::numeric_limits<long>::max();
    }
    if (d < -kLimit) {
        return std::numeric_limits<long>::min();
    }
    return static_cast<long>(std::trunc(d));
}

// Takes the members of the top-level object as the parser meets them. A
// member given twice counts with its last value, as a parsed object would
// hold it; a member whose value is of another kind reads as absent.
class MessageReader final : public nlohmann::json_sax<MessageJson> {
public:
    explicit MessageReader(ProviderMessage &out) : out_(out) {}

    bool null() override { return scalar_other(); }
    bool boolean(bool b) override {
        if (depth_ == 0) {
            return scalar_other();
        }
        if (top_member()) {
            take_number(b ? 1 : 0);
        }
        return true;
    }
    bool number_integer(number_integer_t n) override {
        if (depth_ == 0) {
            return scalar_other();
        }
        if (top_member()) {
            take_number(static_cast<long>(n));
        }
        return true;
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (depth_ == 0) {
            return scalar_other();
        }
        if (top_member()) {
            take_number(n > static_cast<uint64_t>(std::numeric_limits<long>::max())
                            ? std::numeric_limits<long>::max()
                            : static_cast<long>(n));
        }
        return true;
    }
    bool number_float(number_float_t d, const string_t & /*text*/) override {
        if (depth_ == 0) {
            return scalar_other();
        }
        if (top_member()) {
            take_number(clamp_to_long(d));
        }
        return true;
    }
    bool string(string_t &s) override {
        const bool top_level = depth_ == 0;
        if (top_member()) {
            take_text(std::string_view(s.data(), s.size()));
        }
        wipe(s);
        return top_level ? scalar_other() : true;
    }
    bool binary(binary_t & /*b*/) override { return scalar_other(); }
    bool start_object(std::size_t /*n*/) override { return open(); }
    bool key(string_t &k) override {
        if (depth_ == 1) {
            current_ = member_of(std::string_view(k.data(), k.size()));
        }
        wipe(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*n*/) override {
        if (depth_ == 0) {
            why_ = "not a JSON object";
            return false;
        }
        return open();
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string & /*token*/,
                     const nlohmann::detail::exception & /*ex*/) override {
        // The parser's own message quotes the text it choked on, which may be
        // a password: only the position is kept.
        if (why_.empty()) {
            why_ = "not JSON (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

    const std::string &why() const { return why_; }
    bool has_action() const { return has_action_; }
    const std::string &action() const { return action_; }

private:
    // True for a value that is a member of the top-level object.
    bool top_member() const { return depth_ == 1; }

    bool scalar_other() {
        if (depth_ == 0) {
            why_ = "not a JSON object";
            return false;
        }
        if (top_member()) {
            take_other();
        }
        return true;
    }

    bool open() {
        if (top_member()) {
            take_other();  // an object or array where a member's value was
        }
        if (++depth_ > kMaxProviderMessageNesting) {
            why_ = "nested deeper than " + std::to_string(kMaxProviderMessageNesting);
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    void take_number(long n) {
        if (current_ == Member::kContent) {
            out_.content = n;
        } else {
            take_other();
        }
    }

    void take_text(std::string_view text) {
        switch (current_) {
            case Member::kAction:
                has_action_ = true;
                action_.assign(text);
                break;
            case Member::kContent:
                out_.content = integer_of_text(text);
                break;
            case Member::kOldPassword:
                set_text_field(out_.passwords.oldPassword, sizeof out_.passwords.oldPassword, text);
                break;
            case Member::kNewPassword:
                set_text_field(out_.passwords.newPassword, sizeof out_.passwords.newPassword, text);
                break;
            case Member::kOther:
                break;
        }
    }

    // A value of a kind the member does not take: the member reads as absent.
    void take_other() {
        switch (current_) {
            case Member::kAction:
                has_action_ = false;
                action_.clear();
                break;
            case Member::kContent:
                out_.content = 0;
                break;
            case Member::kOldPassword:
                set_text_field(out_.passwords.oldPassword, sizeof out_.passwords.oldPassword, {});
                break;
            case Member::kNewPassword:
                set_text_field(out_.passwords.newPassword, sizeof out_.passwords.newPassword, {});
                break;
            case Member::kOther:
                break;
        }
    }

    ProviderMessage &out_;
    size_t depth_ = 0;
    Member current_ = Member::kOther;
    bool has_action_ = false;
    std::string action_;
    std::string why_;
};

ProviderAction action_of(std::string_view text) {
    if (text == kActionGetLogData) {
        return ProviderAction::kGetLogData;
    }
    if (text == kActionClickButton) {
        return ProviderAction::kClickButton;
    }
    if (text == kActionLogLevel) {
        return ProviderAction::kLogLevel;
    }
    if (text == kActionModifyPassword) {
        return ProviderAction::kModifyPassword;
    }
    return ProviderAction::kUnknown;
}

}  // namespace

ProviderMessage::~ProviderMessage() {
    pelk::wipe_secret(&passwords, sizeof passwords);
}

const char *provider_action_name(ProviderAction action) {
    switch (action) {
        case ProviderAction::kNone:
            return "(none)";
        case ProviderAction::kGetLogData:
            return kActionGetLogData;
        case ProviderAction::kClickButton:
            return kActionClickButton;
        case ProviderAction::kLogLevel:
            return kActionLogLevel;
        case ProviderAction::kModifyPassword:
            return kActionModifyPassword;
        case ProviderAction::kUnknown:
            return "(unknown)";
    }
    return "(unknown)";
}

ProviderMessage read_provider_message(std::span<const uint8_t> body) {
    ProviderMessage out;
    if (body.size() > kMaxProviderMessageSize) {
        out.why = "larger than " + std::to_string(kMaxProviderMessageSize) + " bytes";
        return out;
    }
    MessageReader reader(out);
    // The JSON parser itself, as basic_json::sax_parse runs it for JSON text
    // (that entry also instantiates the binary formats, which do not build
    // with a string type of our own).
    auto input = nlohmann::detail::input_adapter(body.begin(), body.end());
    nlohmann::detail::parser<MessageJson, decltype(input)> parser(std::move(input), nullptr, false,
                                                                  false);
    const bool parsed = parser.sax_parse(&reader, true);
    if (!parsed || !reader.has_action()) {
        ProviderMessage none;
        none.why = !reader.why().empty() ? reader.why() : parsed ? "no action" : "not JSON";
        return none;
    }
    out.action = action_of(reader.action());
    if (out.action == ProviderAction::kUnknown) {
        out.unknown_action_size = reader.action().size();
    }
    if (out.action != ProviderAction::kModifyPassword) {
        pelk::wipe_secret(&out.passwords, sizeof out.passwords);
    }
    if (out.action != ProviderAction::kLogLevel) {
        out.content = 0;
    }
    return out;
}

long integer_of_text(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number, whose range holds LONG_MIN too.
    long value = 0;
    constexpr long kMin = std::numeric_limits<long>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const long digit = text[i] - '0';
        if (value < (kMin + digit) / 10) {
            value = kMin;  // saturated: further digits change nothing
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    return value == kMin ? std::numeric_limits<long>::max() : -value;
}

void set_text_field(char *field, size_t size, std::string_view text) {
    if (size == 0) {
        return;
    }
    // The engine reads the field up to its first zero: a zero inside the
    // text ends it, and nothing after it is kept.
    text = text.substr(0, text.find('\0'));
    size_t n = text.size();
    if (n > size - 1) {
        n = utf8_cut(text.data(), size - 1);
    }
    if (n > 0) {
        std::memcpy(field, text.data(), n);
    }
    std::memset(field + n, 0, size - n);
}

}  // namespace pelk::ext
