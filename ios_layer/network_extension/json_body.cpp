/*
 * Reads and writes JSON objects with limits on what is accepted. Text is parsed twice: DepthProbe
 * first goes through it without storing anything, and only text that passes is built into a tree.
 * The typed readers all look a key up through member() and then test its kind, so a caller sees no
 * difference between a missing member and one of the wrong kind. Foundation dictionaries cross
 * over as text, which puts them through the same parser on the way to JSON.
 */
#include "ios_layer/network_extension/json_body.h"

#include "ios_layer/foundation/value_json.h"

namespace pelk::ios::ne {
namespace {

// Walks the parser's events only to measure nesting, so that the tree is
// built only from text of bounded depth (its destruction and every reader of
// it recurse).
class DepthProbe : public nlohmann::json_sax<Json> {
public:
    explicit DepthProbe(size_t max_nesting) : max_nesting_(max_nesting) {}

    // Plain values and keys leave the depth alone; returning true tells the parser to go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t &) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &) override {
        // Keeps a reason that is already set, such as the one from open().
        if (why_.empty()) {
            why_ = "not JSON (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

    const std::string &why() const { return why_; }

private:
    bool open() {
        // The outermost object counts as level one, so {"a":[1]} reaches depth 2 and passes a
        // limit of 2 but not of 1. Returning false ends the parse at once, before the rest of the
        // text is read.
        if (++depth_ > max_nesting_) {
            why_ = "nested deeper than " + std::to_string(max_nesting_);
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    size_t max_nesting_;
    size_t depth_ = 0;
    std::string why_;
};

// The pointer leads into object itself, so it, and what the readers below return from it, is good
// only while that tree lives and is not changed.
const Json *member(const Json &object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Json> parse_json_object(std::string_view text, std::string *why, size_t max_nesting) {
    DepthProbe probe(max_nesting);
    // The two flags make the parse strict: text after the first value is an error, and comments
    // are not skipped.
    if (!Json::sax_parse(text.begin(), text.end(), &probe, nlohmann::json::input_format_t::json,
                         true, false)) {
        if (why != nullptr) {
            *why = probe.why().empty() ? "not JSON" : probe.why();
        }
        return std::nullopt;
    }
    // Arrays and bare values such as 5 pass the probe, so the kind is tested on the tree. With
    // exceptions off, a failed parse would give a discarded value, which is no object either.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_object()) {
        if (why != nullptr) {
            *why = "not a JSON object";
        }
        return std::nullopt;
    }
    return j;
}

std::string dump_json(const Json &j) {
    // With the default handler, dump() throws on invalid UTF-8.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::string *json_string(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string *>() : nullptr;
}

const Json *json_array(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

const Json *json_object(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

std::optional<int64_t> json_integer(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    if (m == nullptr) {
        return std::nullopt;
    }
    // The library's is_number_integer() also holds for unsigned numbers, so those are sorted out
    // here and get the range test below.
    if (m->is_number_integer() && !m->is_number_unsigned()) {
        return m->get<int64_t>();
    }
    // 9223372036854775807 is returned; one more would not fit int64_t and reads as absent. So does
    // a float, even 1.0.
    if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        return static_cast<int64_t>(m->get<uint64_t>());
    }
    return std::nullopt;
}

std::optional<bool> json_bool(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    if (m == nullptr || !m->is_boolean()) {
        return std::nullopt;
    }
    return m->get<bool>();
}

std::optional<Json> dictionary_to_json(const Dictionary &dict) {
    std::optional<std::string> text = value_to_json(Value(dict));
    if (!text) {
        return std::nullopt;
    }
    // The default nesting limit applies here too, so a dictionary whose JSON goes deeper gives
    // nullopt.
    return parse_json_object(*text);
}

std::optional<Dictionary> dictionary_from_json(const Json &object, std::string *why) {
    if (!object.is_object()) {
        if (why != nullptr) {
            *why = "not a JSON object";
        }
        return std::nullopt;
    }
    std::optional<Value> value = value_from_json(dump_json(object), why);
    // A JSON object need not decode to a dictionary: {"$data": ...} stands for data. The reason is
    // written only in that case, since a failed decode was given why itself.
    if (!value || value->as_dictionary() == nullptr) {
        if (value && why != nullptr) {
            *why = "not a dictionary";
        }
        return std::nullopt;
    }
    return std::move(*value->as_dictionary());
}

}  // namespace pelk::ios::ne
