/*
 * Checks the translation between Value and JSON text in both directions. JSON has no type for raw
 * bytes, so these are written as an object with the single key "$data", and a real dictionary of
 * that shape is wrapped in "$dict" to keep the two apart. The tests cover the round trip, the
 * exact text, the refusals with their reasons, and the nesting limit that writer and reader share.
 */
#include "ios_layer/foundation/value_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelk::ios {
namespace {

// value wrapped in depth arrays.
Value nested_arrays(size_t depth, Value inner) {
    // With depth 0 inner comes back unchanged; depth 2 around 1 gives [[1]].
    Value v = std::move(inner);
    for (size_t i = 0; i < depth; ++i) {
        v = Value(Array{std::move(v)});
    }
    return v;
}

// Gives the compact text for the same shape as nested_arrays, so depth 2 around "1" is "[[1]]".
std::string nested_json(size_t depth, const std::string &inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ValueJson, EveryKindRoundTrips) {
    const std::vector<Value> values = {
        Value("text"),
        Value(""),
        Value("\xE4\xB8\xAD\xE6\x96\x87 \"quoted\" \\ \n\t\x01"),
        Value(int64_t{0}),
        Value(INT64_MIN),
        Value(INT64_MAX),
        Value(true),
        Value(false),
        Value(Data{}),
        Value(Data{0x00, 0x01, 0xFE, 0xFF}),
        Value(Data{'x'}),
        Value(Array{}),
        Value(Array{Value(1), Value("a"), Value(Array{Value(Data{1, 2, 3})})}),
        Value(Dictionary{}),
        Value(Dictionary{{"a", Value(1)}, {"b", Value(Dictionary{{"c", Value(false)}})}}),
        // The shapes the tags use, as plain dictionaries.
        Value(Dictionary{{"$data", Value("AAEC")}}),
        Value(Dictionary{{"$data", Value(7)}}),
        Value(Dictionary{{"$dict", Value(Dictionary{})}}),
        Value(Dictionary{{"$dict", Value(Dictionary{{"$data", Value("x")}})}}),
        Value(Dictionary{{"$data", Value("AAEC")}, {"other", Value(1)}}),
    };
    for (const Value &v : values) {
        // Both layouts must read back to an equal value.
        for (bool pretty : {false, true}) {
            std::optional<std::string> text = value_to_json(v, pretty);
            ASSERT_TRUE(text) << describe(v);
            std::string why;
            std::optional<Value> back = value_from_json(*text, &why);
            ASSERT_TRUE(back) << *text << ": " << why;
            EXPECT_EQ(*back, v) << *text;
        }
    }
}

TEST(ValueJson, WritesDataAndTagShapedDictionariesUnambiguously) {
    // Base64 turns 00 01 02 into "AAEC"; the single byte FF left over becomes "/w" and two padding
    // signs.
    EXPECT_EQ(value_to_json(Value(Data{0x00, 0x01, 0x02, 0xFF})), R"({"$data":"AAEC/w=="})");
    EXPECT_EQ(value_to_json(Value(Dictionary{{"$data", Value("AAEC")}})),
              R"({"$dict":{"$data":"AAEC"}})");
    // A second key already sets this apart from tagged bytes, so no wrapper is added.
    EXPECT_EQ(value_to_json(Value(Dictionary{{"$data", Value("A")}, {"b", Value(true)}})),
              R"({"$data":"A","b":true})");
    EXPECT_EQ(value_from_json(R"({"$data":"AAEC/w=="})"), Value(Data{0x00, 0x01, 0x02, 0xFF}));
    EXPECT_EQ(value_from_json(R"({"$data":""})"), Value(Data{}));
    // With a repeated key the last value wins.
    EXPECT_EQ(value_from_json(R"({"a":1,"a":2})"), Value(Dictionary{{"a", Value(2)}}));
}

TEST(ValueJson, RefusesWhatHasNoValue) {
    // Numbers must be whole, written without an exponent and within int64_t: "1e3" is refused, and
    // so is 9223372036854775808, one above the maximum. A lone "$data" or "$dict" key must hold
    // valid content; a bad one is refused, even deep inside, and not read as a plain dictionary.
    // "abc" fails for lack of padding.
    const std::vector<std::string> bad = {
        "",
        " ",
        "null",
        R"({"a":null})",
        "1.5",
        "1e3",
        "18446744073709551615",
        "9223372036854775808",
        "[1,]",
        "{} x",
        "{\"a\":1",
        "\"\xFF\"",
        R"({"$data":5})",
        R"({"$data":"abc"})",
        R"({"$data":"ab=c"})",
        R"({"$data":"AA AA"})",
        R"({"$data":"AA=="x})",
        R"({"$dict":1})",
        R"([{"$dict":{"k":{"$data":"!!!!"}}}])",
        nested_json(kMaxJsonDepth + 1, "1"),
        nested_json(100000, ""),
    };
    for (const std::string &text : bad) {
        // Declared inside the loop so that a reason left by an earlier row can't satisfy the
        // check.
        std::string why;
        // Cut to 80 characters because the last row is 200000 brackets long.
        EXPECT_FALSE(value_from_json(text, &why)) << text.substr(0, 80);
        EXPECT_FALSE(why.empty()) << text.substr(0, 80);
    }
}

TEST(ValueJson, NestingLimitHoldsBothWays) {
    const Value deepest = nested_arrays(kMaxJsonDepth, Value(1));
    std::optional<std::string> text = value_to_json(deepest);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, nested_json(kMaxJsonDepth, "1"));
    EXPECT_EQ(value_from_json(*text), deepest);

    EXPECT_FALSE(value_to_json(nested_arrays(kMaxJsonDepth + 1, Value(1))));
    // Data and the dictionary wrapper are containers in the text too.
    EXPECT_FALSE(value_to_json(nested_arrays(kMaxJsonDepth, Value(Data{1}))));
    // kMaxJsonDepth - 1 arrays, the dictionary and its added "$dict" wrapper come to one level too
    // many. The Data below adds a single level and lands exactly on the limit.
    EXPECT_FALSE(
        value_to_json(nested_arrays(kMaxJsonDepth - 1, Value(Dictionary{{"$dict", Value(1)}}))));
    EXPECT_TRUE(value_to_json(nested_arrays(kMaxJsonDepth - 1, Value(Data{1}))));
}

TEST(ValueJson, InvalidUtf8IsReplacedWhenWritten) {
    // The byte FF never occurs in valid UTF-8. Writing still succeeds, but the value read back
    // holds U+FFFD in its place, so such text does not round-trip.
    std::optional<std::string> text = value_to_json(Value("a\xFF-"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "\"a\uFFFD-\"");
    EXPECT_EQ(value_from_json(*text), Value("a\uFFFD-"));
}

}  // namespace
}  // namespace pelk::ios
