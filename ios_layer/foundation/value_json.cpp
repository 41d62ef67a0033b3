/*
 * Converts Value trees to JSON text and back, and reads a JSON object file into a Dictionary.
 * Writing goes through to_json, which builds a whole Json tree before it is dumped. Reading takes
 * two passes: the parser's events drive Builder, which leaves tag objects as ordinary
 * dictionaries, and resolve then replaces them in place. Both directions share the tags and
 * kMaxJsonDepth, so a change to how one side wraps or counts levels needs its match on the other.
 */
#include "ios_layer/foundation/value_json.h"

#include <openssl/evp.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "ios_layer/foundation/file_io.h"

namespace pelk::ios {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDataTag = "$data";
constexpr std::string_view kDictTag = "$dict";

// Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8
// characters.
std::string base64_encode(const Data &data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (!data.empty()) {
        // EVP_EncodeBlock also writes a NUL after the characters it counts; it lands on the
        // string's own terminator, where a NUL may be written.
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(),
                                      static_cast<int>(data.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Strict base64 with padding: the decoder underneath would skip white space.
std::optional<Data> base64_decode(std::string_view text) {
    // EVP_DecodeBlock takes its length as an int, hence the upper limit.
    if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        // A text that is not empty has at least four characters here, so size() - 2 is in range.
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    }
    // Only the padding found above is exempt, so '=' elsewhere fails: "QQ==" has pad 2 and checks
    // "QQ", while "A=BC" stops at index 1.
    for (size_t i = 0; i < text.size() - pad; ++i) {
        if (!is_base64_char(text[i])) {
            return std::nullopt;
        }
    }
    Data out(text.size() / 4 * 3);
    if (!text.empty() &&
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size())) < 0) {
        return std::nullopt;
    }
    // The decoder turns padding into zero bytes, which are cut here: "QQ==" decodes to 3 bytes and
    // keeps 1.
    out.resize(out.size() - pad);
    return out;
}

// Builds the JSON of value at JSON nesting depth (containers above it).
bool to_json(const Value &value, Json &out, size_t depth) {
    switch (value.kind()) {
        case Value::Kind::kString:
            out = *value.as_string();
            return true;
        case Value::Kind::kNumber:
            out = *value.as_number();
            return true;
        case Value::Kind::kBool:
            out = *value.as_bool();
            return true;
        case Value::Kind::kData:
            // The tag object counts as a container, so under 64 containers a string can still be
            // written but data cannot.
            if (depth + 1 > kMaxJsonDepth) {
                return false;
            }
            out = Json::object({{std::string(kDataTag), base64_encode(*value.as_data())}});
            return true;
        case Value::Kind::kArray: {
            if (depth + 1 > kMaxJsonDepth) {
                return false;
            }
            out = Json::array();
            for (const Value &item : *value.as_array()) {
                Json j;
                if (!to_json(item, j, depth + 1)) {
                    return false;
                }
                out.push_back(std::move(j));
            }
            return true;
        }
        case Value::Kind::kDictionary: {
            const Dictionary &dict = *value.as_dictionary();
            // Unwrapped, a sole key equal to a tag would be taken for the tag by resolve.
            // {"$data": 5} is therefore written as {"$dict": {"$data": 5}}. With two or more keys
            // resolve does not look for tags, so no wrapping is needed.
            const bool wrap = dict.size() == 1 &&
                              (dict.begin()->first == kDataTag || dict.begin()->first == kDictTag);
            // The wrapper is a level of its own, and the members must count it too: a wrapped
            // dictionary at depth 62 reaches 64 and is written, one at 63 is refused.
            const size_t inner_depth = depth + (wrap ? 2 : 1);
            if (inner_depth > kMaxJsonDepth) {
                return false;
            }
            Json obj = Json::object();
            for (const auto &[key, item] : dict) {
                Json j;
                if (!to_json(item, j, inner_depth)) {
                    return false;
                }
                obj[key] = std::move(j);
            }
            out = wrap ? Json::object({{std::string(kDictTag), std::move(obj)}}) : std::move(obj);
            return true;
        }
    }
    return false;
}

// Builds a plain value tree from the parser's events: objects become
// dictionaries (tags are resolved afterwards), and whatever has no value
// kind stops the parse.
class Builder {
public:
    using Sax = nlohmann::json_sax<Json>;

    bool null() { return fail("null has no value"); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(Json::number_integer_t n) { return add(Value(static_cast<int64_t>(n))); }
    // The parser reports integers without a minus sign here, so 9223372036854775808 is the first
    // one refused.
    bool number_unsigned(Json::number_unsigned_t n) {
        if (n > static_cast<uint64_t>(INT64_MAX)) {
            return fail("integer beyond 64 bits");
        }
        return add(Value(static_cast<int64_t>(n)));
    }
    // Integers too large for the parser's 64-bit types also arrive as floating point, so 1.5, 1e3
    // and 18446744073709551616 all end here.
    bool number_float(Json::number_float_t, const Json::string_t &) {
        return fail("fractional number");
    }
    bool string(Json::string_t &s) { return add(Value(std::move(s))); }
    bool binary(Json::binary_t &) { return fail("binary value"); }
    bool start_object(size_t) { return open(Value(Dictionary{})); }
    // The key waits in the object's frame until its value is complete; a nested container has a
    // frame and key of its own and leaves this one alone.
    bool key(Json::string_t &k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Value(Array{})); }
    bool end_array() { return close(); }
    bool parse_error(size_t position, const std::string &, const nlohmann::detail::exception &) {
        if (why_.empty()) {
            why_ = "not JSON (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

    std::optional<Value> &root() { return root_; }
    const std::string &why() const { return why_; }

private:
    // An open container and the key its next member goes under; the key stays unused for an array.
    struct Frame {
        Value container;
        std::string key;
    };

    bool fail(const char *why) {
        why_ = why;
        return false;
    }
    // The 64th nested container opens and the 65th is refused. Tag objects count like any other,
    // which matches the count in to_json.
    bool open(Value container) {
        if (stack_.size() >= kMaxJsonDepth) {
            return fail("nested too deep");
        }
        stack_.push_back({std::move(container), {}});
        return true;
    }
    // The container is moved out before its frame is destroyed. After the pop, add sees the parent
    // on top, or an empty stack when the outermost container has closed, which makes it the root.
    bool close() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return add(std::move(done));
    }
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame &top = stack_.back();
        if (Array *array = top.container.as_array()) {
            array->push_back(std::move(v));
        } else {
            // A repeated key keeps its last value.
            top.container.as_dictionary()->insert_or_assign(top.key, std::move(v));
        }
        return true;
    }

    std::vector<Frame> stack_;
    // Set once the outermost value is complete. Stray bytes after that value still fail the parse,
    // so a filled root alone does not mean success.
    std::optional<Value> root_;
    std::string why_;
};

// Turns the tag objects of a plain tree into data and dictionaries. The
// tree's depth is bounded by the parser, so recursion is too.
bool resolve(Value &value, std::string &why) {
    if (Array *array = value.as_array()) {
        for (Value &item : *array) {
            if (!resolve(item, why)) {
                return false;
            }
        }
        return true;
    }
    Dictionary *dict = value.as_dictionary();
    if (dict == nullptr) {
        return true;
    }
    // Tags are tested before the members are visited, so the content of a tag object is not first
    // resolved as an ordinary member.
    if (dict->size() == 1 && dict->begin()->first == kDataTag) {
        const std::string *text = dict->begin()->second.as_string();
        // A value that is not a string and a string that is not strict base64 both end as an empty
        // optional, and so as the same reason.
        std::optional<Data> data = text != nullptr ? base64_decode(*text) : std::nullopt;
        if (!data) {
            why = "bad $data value";
            return false;
        }
        // dict and text point into value and must not be used after this assignment.
        value = Value(std::move(*data));
        return true;
    }
    if (dict->size() == 1 && dict->begin()->first == kDictTag) {
        Dictionary *inner = dict->begin()->second.as_dictionary();
        if (inner == nullptr) {
            why = "bad $dict value";
            return false;
        }
        // inner lives inside value, so its members are moved out before value is replaced.
        Dictionary members = std::move(*inner);
        // Only the members are resolved, not the inner dictionary itself; otherwise the {"$data":
        // 5} inside a $dict would be taken for data again.
        for (auto &[key, item] : members) {
            if (!resolve(item, why)) {
                return false;
            }
        }
        value = Value(std::move(members));
        return true;
    }
    for (auto &[key, item] : *dict) {
        if (!resolve(item, why)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> value_to_json(const Value &value, bool pretty) {
    Json j;
    if (!to_json(value, j, 0)) {
        return std::nullopt;
    }
    // An indent of -1 selects the compact form. The replace handler matters because the default
    // one throws on invalid UTF-8.
    return j.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Value> value_from_json(std::string_view text, std::string *why) {
    Builder builder;
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    std::string reason = builder.why();
    std::optional<Value> &root = builder.root();
    // resolve runs only on a completely parsed tree, and its reason replaces the builder's, which
    // is empty at that point.
    if (ok && root && resolve(*root, reason)) {
        return std::move(root);
    }
    if (why != nullptr) {
        *why = reason.empty() ? "not JSON" : reason;
    }
    return std::nullopt;
}

std::optional<Dictionary> read_json_object_file(const std::string &path, size_t max_size,
                                                std::string *why) {
    FileContents file = read_file(path, max_size);
    std::string reason;
    switch (file.status) {
        case FileContents::Status::kMissing:
            return Dictionary{};
        case FileContents::Status::kTooLarge:
            reason = "larger than " + std::to_string(max_size) + " bytes";
            break;
        case FileContents::Status::kError:
            reason = std::strerror(file.error);
            break;
        case FileContents::Status::kOk: {
            std::optional<Value> value = value_from_json(file.bytes, &reason);
            if (value && value->as_dictionary() != nullptr) {
                return std::move(*value->as_dictionary());
            }
            // The text parsed but holds another kind, such as an array, so value_from_json left no
            // reason.
            if (value) {
                reason = "not a JSON object";
            }
            break;
        }
    }
    if (why != nullptr) {
        *why = reason;
    }
    return std::nullopt;
}

}  // namespace pelk::ios
