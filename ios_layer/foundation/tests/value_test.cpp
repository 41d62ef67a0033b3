/*
 * Checks the property-list value type by itself; the tests share no state and can run in any
 * order. Construction is checked at run time by kind and content, and at compile time where a
 * pointer must or must not be accepted. The remaining tests cover equality, lookup in a dictionary
 * by key and kind, and the text rendering. Table-driven tests put the row's name into the failure
 * output through SCOPED_TRACE, so one loop covers many inputs and still points at the row that
 * broke.
 */
#include "ios_layer/foundation/value.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace pelk::ios {
namespace {

TEST(Value, EachKindReadsOnlyAsItself) {
    struct Case {
        const char *name;
        Value value;
        Value::Kind kind;
    };
    // The rows cover all six kinds, and reach the empty string in two ways: the default
    // constructor and a null text pointer.
    const std::vector<Case> cases = {
        {"string", Value("abc"), Value::Kind::kString},
        {"empty default", Value(), Value::Kind::kString},
        {"null text", Value(static_cast<const char *>(nullptr)), Value::Kind::kString},
        {"data", Value(Data{1, 2, 3}), Value::Kind::kData},
        {"int", Value(-5), Value::Kind::kNumber},
        {"uint32", Value(uint32_t{0xFFFFFFFFu}), Value::Kind::kNumber},
        {"bool", Value(true), Value::Kind::kBool},
        {"array", Value(Array{Value("x")}), Value::Kind::kArray},
        {"dictionary", Value(Dictionary{{"k", Value("v")}}), Value::Kind::kDictionary},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.kind(), c.kind);
        // Each check compares "the reader gave something" with "this is the reader's kind", so a
        // row fails both when its own reader returns nullptr and when a foreign one returns a
        // value. For the int row only as_number() may be non-null.
        EXPECT_EQ(c.value.as_string() != nullptr, c.kind == Value::Kind::kString);
        EXPECT_EQ(c.value.as_data() != nullptr, c.kind == Value::Kind::kData);
        EXPECT_EQ(c.value.as_number() != nullptr, c.kind == Value::Kind::kNumber);
        EXPECT_EQ(c.value.as_bool() != nullptr, c.kind == Value::Kind::kBool);
        EXPECT_EQ(c.value.as_array() != nullptr, c.kind == Value::Kind::kArray);
        EXPECT_EQ(c.value.as_dictionary() != nullptr, c.kind == Value::Kind::kDictionary);
    }
}

// A stray pointer must not turn into a bool; text pointers are strings.
static_assert(!std::is_constructible_v<Value, int *>);
static_assert(!std::is_constructible_v<Value, const void *>);
// The deleted pointer constructor leaves out char, so char * converts to const char * and is taken
// as text.
static_assert(std::is_constructible_v<Value, char *>);

TEST(Value, HeldValuesSurvive) {
    EXPECT_EQ(*Value(static_cast<const char *>(nullptr)).as_string(), "");
    // All 32 bits set must widen to 4294967295; a detour through a signed 32-bit type would give
    // -1.
    EXPECT_EQ(*Value(uint32_t{0xFFFFFFFFu}).as_number(), 4294967295LL);
    EXPECT_EQ(*Value(int16_t{-2}).as_number(), -2);
    EXPECT_EQ(*Value(Data{0, 0xFF}).as_data(), (Data{0, 0xFF}));
    // A string containing NUL keeps every byte.
    EXPECT_EQ(Value(std::string("a\0b", 3)).as_string()->size(), 3u);
}

TEST(Value, EqualityIsByKindAndContent) {
    struct Case {
        const char *name;
        Value a;
        Value b;
        bool equal;
    };
    // The differing row changes only the inner n, from 1 to 2, so equality has to descend through
    // both dictionaries to notice.
    const Dictionary nested{{"k", Value(Dictionary{{"n", Value(1)}})}};
    const std::vector<Case> cases = {
        {"same text", Value("1"), Value("1"), true},
        {"text vs number", Value("1"), Value(1), false},
        {"number vs bool", Value(1), Value(true), false},
        {"nested equal", Value(nested), Value(nested), true},
        {"nested differs", Value(nested),
         Value(Dictionary{{"k", Value(Dictionary{{"n", Value(2)}})}}), false},
        {"array order", Value(Array{Value(1), Value(2)}), Value(Array{Value(2), Value(1)}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

TEST(Value, KeyedReadersRefuseOtherKindsAndMissingKeys) {
    const Dictionary dict{
        {"text", Value("t")},
        {"num", Value(7)},
        {"sub", Value(Dictionary{{"x", Value("y")}})},
    };
    // ASSERT ends the test on nullptr, which the next line would otherwise dereference.
    ASSERT_NE(string_for_key(dict, "text"), nullptr);
    EXPECT_EQ(*string_for_key(dict, "text"), "t");
    EXPECT_EQ(string_for_key(dict, "num"), nullptr);
    EXPECT_EQ(string_for_key(dict, "absent"), nullptr);
    ASSERT_NE(number_for_key(dict, "num"), nullptr);
    EXPECT_EQ(*number_for_key(dict, "num"), 7);
    EXPECT_EQ(number_for_key(dict, "text"), nullptr);
    ASSERT_NE(dictionary_for_key(dict, "sub"), nullptr);
    EXPECT_EQ(*string_for_key(*dictionary_for_key(dict, "sub"), "x"), "y");
    EXPECT_EQ(dictionary_for_key(dict, "text"), nullptr);
}

TEST(Value, DescribeShowsStructureAndHidesDataBytes) {
    // The keys go in as b, a, secret and must come out in map order.
    const Value v(Dictionary{
        {"b", Value(Array{Value(1), Value(false)})},
        {"a", Value("x")},
        {"secret", Value(Data{0x41, 0x42})},
    });
    EXPECT_EQ(describe(v), R"({"a": "x", "b": [1, false], "secret": <2 bytes>})");
}

}  // namespace
}  // namespace pelk::ios
