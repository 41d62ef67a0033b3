#include "app/services/log_data_reply.h"

#include <nlohmann/json.hpp>

namespace pelk::app {
namespace {

// Takes the one member of the top-level object as the parser meets it and
// refuses everything else at once, so no part of a hostile reply is ever
// built into a value.
class ReplyReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ReplyReader(LogDataReplyFile &out) : out_(out) {}

    bool null() override { return refuse("a value that is no text"); }
    bool boolean(bool) override { return refuse("a value that is no text"); }
    bool number_integer(number_integer_t) override { return refuse("a value that is no text"); }
    bool number_unsigned(number_unsigned_t) override { return refuse("a value that is no text"); }
    bool number_float(number_float_t, const string_t &) override {
        return refuse("a value that is no text");
    }
    bool binary(binary_t &) override { return refuse("a value that is no text"); }
    bool start_array(std::size_t) override { return refuse("an array"); }
    bool end_array() override { return refuse("an array"); }

    bool start_object(std::size_t) override {
        if (opened_) {
            return refuse("a nested object");
        }
        opened_ = true;
        return true;
    }
    bool key(string_t &k) override {
        if (keys_++ > 0) {
            return refuse("more than one member");
        }
        out_.name = std::move(k);
        return true;
    }
    bool string(string_t &s) override {
        if (!opened_) {
            return refuse("not a JSON object");
        }
        out_.text = std::move(s);
        texts_++;
        return true;
    }
    bool end_object() override { return true; }

    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        if (why_.empty()) {
            why_ = "not JSON";
        }
        return false;
    }

    bool complete() const { return opened_ && keys_ == 1 && texts_ == 1; }
    const std::string &why() const { return why_; }

private:
    bool refuse(const char *why) {
        if (why_.empty()) {
            why_ = why;
        }
        return false;
    }

    LogDataReplyFile &out_;
    bool opened_ = false;
    size_t keys_ = 0;
    size_t texts_ = 0;
    std::string why_;
};

}  // namespace

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxLogFileNameSize && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<LogDataReplyFile> readLogDataReply(std::span<const uint8_t> reply, std::string *why) {
    if (reply.size() > kMaxLogDataReplySize) {
        *why = "larger than " + std::to_string(kMaxLogDataReplySize) + " bytes";
        return std::nullopt;
    }
    LogDataReplyFile file;
    ReplyReader reader(file);
    const bool parsed = nlohmann::json::sax_parse(reply.begin(), reply.end(), &reader,
                                                  nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.complete()) {
        *why = !reader.why().empty() ? reader.why() : "not one member with a text";
        return std::nullopt;
    }
    if (!isPlainFileName(file.name)) {
        *why = "a name that is no plain file name";
        return std::nullopt;
    }
    return file;
}

}  // namespace pelk::app
