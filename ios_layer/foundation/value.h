// Property-list values: strings, data, numbers, booleans, arrays and
// dictionaries. They carry notification user info, provider messages and
// stored settings between the engine, the extension and the app. A value is
// always one of the six kinds; readers ask for the kind they expect and get
// nothing back for any other, so a wrongly typed entry cannot be misread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace pelk::ios {

class Value;

using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;
// Keys are ordered so that two equal dictionaries compare and print alike;
// std::less<> lets callers look up with a string_view.
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
public:
    enum class Kind { kString, kData, kNumber, kBool, kArray, kDictionary };

    // An empty string: the neutral value a dictionary entry starts as.
    Value() : v_(std::string()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    // A null pointer becomes the empty string, never a crash.
    Value(const char *s) : v_(std::string(s != nullptr ? s : "")) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(bool b) : v_(b) {}
    // Any other pointer would silently become a bool.
    template <typename T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T *)
    = delete;
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n)
        : v_(static_cast<int64_t>(n)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }

    // Each reader gives the held value when it is of that kind, else nullptr.
    const std::string *as_string() const { return std::get_if<std::string>(&v_); }
    const Data *as_data() const { return std::get_if<Data>(&v_); }
    const int64_t *as_number() const { return std::get_if<int64_t>(&v_); }
    const bool *as_bool() const { return std::get_if<bool>(&v_); }
    const Array *as_array() const { return std::get_if<Array>(&v_); }
    const Dictionary *as_dictionary() const { return std::get_if<Dictionary>(&v_); }
    Array *as_array() { return std::get_if<Array>(&v_); }
    Dictionary *as_dictionary() { return std::get_if<Dictionary>(&v_); }

    friend bool operator==(const Value &a, const Value &b);

private:
    // The order of the alternatives matches Kind.
    std::variant<std::string, Data, int64_t, bool, Array, Dictionary> v_;
};

// The entry under key when it is of the asked kind, else nullptr (also when
// the key is absent).
const Value *value_for_key(const Dictionary &dict, std::string_view key);
const std::string *string_for_key(const Dictionary &dict, std::string_view key);
const Dictionary *dictionary_for_key(const Dictionary &dict, std::string_view key);
const int64_t *number_for_key(const Dictionary &dict, std::string_view key);

// A short readable rendering for diagnostics and test failures: strings
// quoted, data as its length, dictionaries in key order. Strings are shown
// whole: never describe a value that may hold a secret into a log line.
std::string describe(const Value &value);

}  // namespace pelk::ios
