/*
 * Compares, looks up and prints property-list values. The typed lookups all go through
 * value_for_key() and then ask the entry for the wanted kind, so an absent key and a wrong kind
 * both end as nullptr. The pointers they return refer into the caller's dictionary and last only
 * as long as that entry does. Printing recurses through arrays and dictionaries, appending to one
 * string.
 */
#include "ios_layer/foundation/value.h"

namespace pelk::ios {

bool operator==(const Value &a, const Value &b) {
    // The variant compares the held alternative before the content, so the text "1" and the number
    // 1 differ; containers come back here for each element.
    return a.v_ == b.v_;
}

const Value *value_for_key(const Dictionary &dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

const std::string *string_for_key(const Dictionary &dict, std::string_view key) {
    const Value *v = value_for_key(dict, key);
    return v != nullptr ? v->as_string() : nullptr;
}

const Dictionary *dictionary_for_key(const Dictionary &dict, std::string_view key) {
    const Value *v = value_for_key(dict, key);
    return v != nullptr ? v->as_dictionary() : nullptr;
}

const int64_t *number_for_key(const Dictionary &dict, std::string_view key) {
    const Value *v = value_for_key(dict, key);
    return v != nullptr ? v->as_number() : nullptr;
}

namespace {

// Strings and keys are not escaped, so the result is for reading, not parsing. A new kind needs
// its own case, or it would print nothing.
void describe_into(const Value &value, std::string &out) {
    switch (value.kind()) {
        case Value::Kind::kString:
            out += '"';
            out += *value.as_string();
            out += '"';
            break;
        case Value::Kind::kData:
            out += "<" + std::to_string(value.as_data()->size()) + " bytes>";
            break;
        case Value::Kind::kNumber:
            out += std::to_string(*value.as_number());
            break;
        case Value::Kind::kBool:
            out += *value.as_bool() ? "true" : "false";
            break;
        case Value::Kind::kArray: {
            out += '[';
            // Empty before the first item and ", " afterwards: the items 1 and false give [1,
            // false], and an empty array gives [].
            const char *sep = "";
            for (const Value &item : *value.as_array()) {
                out += sep;
                describe_into(item, out);
                sep = ", ";
            }
            out += ']';
            break;
        }
        case Value::Kind::kDictionary: {
            out += '{';
            const char *sep = "";
            for (const auto &[key, item] : *value.as_dictionary()) {
                out += sep;
                out += '"' + key + "\": ";
                describe_into(item, out);
                sep = ", ";
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string describe(const Value &value) {
    std::string out;
    describe_into(value, out);
    return out;
}

}  // namespace pelk::ios
