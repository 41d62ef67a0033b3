#include "app/pelkclient/script.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "ios_layer/uikit/unicode_text.h"
#include "platform/bytes/byte_io.h"

namespace pelk::app {
namespace {

// What a verb takes after its name.
enum class Tail {
    kNone,
    kSeconds,  // an optional bound in seconds
    kNumber,   // one whole number, no texts
    kBound,    // a bound in seconds, no texts
};

struct VerbShape {
    std::string_view name;
    Verb verb;
    size_t texts;
    Tail tail;
};

constexpr std::array<VerbShape, 19> kVerbs = {{
    {"tap", Verb::kTap, 1, Tail::kNone},
    {"detail", Verb::kDetail, 1, Tail::kNone},
    {"type", Verb::kType, 2, Tail::kNone},
    {"return", Verb::kReturn, 0, Tail::kNone},
    {"toggle", Verb::kToggle, 1, Tail::kNone},
    {"alert", Verb::kAlert, 1, Tail::kNone},
    {"back", Verb::kBack, 0, Tail::kNone},
    {"mail-to", Verb::kMailTo, 1, Tail::kNone},
    {"mail", Verb::kMail, 1, Tail::kNone},
    {"wait-for", Verb::kWaitFor, 1, Tail::kSeconds},
    {"wait-gone", Verb::kWaitGone, 1, Tail::kSeconds},
    {"pause", Verb::kPause, 0, Tail::kBound},
    {"expect", Verb::kExpect, 1, Tail::kNone},
    {"expect-not", Verb::kExpectNot, 1, Tail::kNone},
    {"expect-badge", Verb::kExpectBadge, 0, Tail::kNumber},
    {"dump", Verb::kDump, 0, Tail::kNone},
    {"background", Verb::kBackground, 0, Tail::kNone},
    {"notice", Verb::kNotice, 0, Tail::kNone},
    {"wait-file", Verb::kWaitFile, 1, Tail::kSeconds},
}};

// The largest badge a script may expect.
constexpr long kMaxBadge = 99999;

struct Token {
    std::string text;
    bool quoted = false;
};

bool isKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits one line into tokens; false with the reason for a bad quote.
bool tokenize(std::string_view line, std::vector<Token> &out, std::string *why) {
    size_t i = 0;
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            return true;
        }
        Token t;
        if (line[i] == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
                        *why = "only \\\" and \\\\ are escapes in a quoted text";
                        return false;
                    }
                    t.text.push_back(line[i++]);
                    continue;
                }
                t.text.push_back(c);
            }
            if (!closed) {
                *why = "a quoted text is not closed";
                return false;
            }
            if (i < line.size() && !isBlank(line[i])) {
                *why = "a quoted text must be followed by a blank";
                return false;
            }
        } else {
            while (i < line.size() && !isBlank(line[i])) {
                t.text.push_back(line[i++]);
            }
        }
        out.push_back(std::move(t));
    }
    return true;
}

bool parseSeconds(const Token &t, double *out) {
    if (t.quoted) {
        return false;
    }
    double v = 0;
    const char *end = t.text.data() + t.text.size();
    const auto [ptr, ec] = std::from_chars(t.text.data(), end, v);
    if (ec != std::errc() || ptr != end || !std::isfinite(v) || v < kMinWaitSeconds ||
        v > kMaxWaitSeconds) {
        return false;
    }
    *out = v;
    return true;
}

bool parseNumber(const Token &t, long *out) {
    if (t.quoted || t.text.empty()) {
        return false;
    }
    long v = 0;
    const char *end = t.text.data() + t.text.size();
    const auto [ptr, ec] = std::from_chars(t.text.data(), end, v);
    if (ec != std::errc() || ptr != end || v < 0 || v > kMaxBadge) {
        return false;
    }
    *out = v;
    return true;
}

// One text of a step; false with the reason for a bad key.
bool makeText(const Token &t, KeyCheck check, ScriptText *out, std::string *why) {
    if (t.quoted || t.text.size() < 2 || t.text[0] != '@') {
        *out = {t.text, false};
        return true;
    }
    const std::string key = t.text.substr(1);
    for (char c : key) {
        if (!isKeyChar(c)) {
            *why = "\"" + t.text + "\" is no text key (write it quoted to mean the text)";
            return false;
        }
    }
    if (check != nullptr && !check(key)) {
        *why = "unknown text key @" + key;
        return false;
    }
    *out = {key, true};
    return true;
}

// The step of one line's tokens; false with the reason.
bool makeStep(const std::vector<Token> &tokens, KeyCheck check, ScriptStep *step,
              std::string *why) {
    const Token &head = tokens.front();
    const VerbShape *shape = nullptr;
    for (const VerbShape &v : kVerbs) {
        if (!head.quoted && head.text == v.name) {
            shape = &v;
        }
    }
    if (shape == nullptr) {
        *why = "unknown verb \"" + head.text + "\"";
        return false;
    }
    step->verb = shape->verb;
    const size_t args = tokens.size() - 1;
    const std::string usage = "\"" + std::string(shape->name) + "\" takes ";
    switch (shape->tail) {
        case Tail::kNumber:
            if (args != 1 || !parseNumber(tokens[1], &step->number)) {
                *why = usage + "one whole number";
                return false;
            }
            return true;
        case Tail::kBound:
            if (args != 1 || !parseSeconds(tokens[1], &step->seconds)) {
                *why = usage + "a time in seconds (0.001 to " +
                       std::to_string(static_cast<int>(kMaxWaitSeconds)) + ")";
                return false;
            }
            return true;
        case Tail::kSeconds:
            step->seconds = kDefaultWaitSeconds;
            if (args == shape->texts + 1) {
                if (!parseSeconds(tokens.back(), &step->seconds)) {
                    *why = usage + "a text and a bound in seconds (0.001 to " +
                           std::to_string(static_cast<int>(kMaxWaitSeconds)) + ")";
                    return false;
                }
            } else if (args != shape->texts) {
                *why = usage + "a text and an optional bound in seconds";
                return false;
            }
            break;
        case Tail::kNone:
            if (args != shape->texts) {
                *why =
                    usage + std::to_string(shape->texts) + (shape->texts == 1 ? " text" : " texts");
                return false;
            }
            break;
    }
    for (size_t i = 0; i < shape->texts; ++i) {
        ScriptText text;
        if (!makeText(tokens[1 + i], check, &text, why)) {
            return false;
        }
        step->texts.push_back(std::move(text));
    }
    if (step->verb == Verb::kMail &&
        (step->texts[0].is_key ||
         (step->texts[0].value != "send" && step->texts[0].value != "save" &&
          step->texts[0].value != "cancel"))) {
        *why = "\"mail\" takes send, save or cancel";
        return false;
    }
    return true;
}

// Reads the next line's bytes (without its newline); false at the end.
bool nextLine(ByteReader &r, std::string *line, bool *too_long) {
    if (r.empty()) {
        return false;
    }
    line->clear();
    *too_long = false;
    uint8_t c = 0;
    while (r.read_u8(c)) {
        if (c == '\n') {
            break;
        }
        if (line->size() < kMaxScriptLine) {
            line->push_back(static_cast<char>(c));
        } else {
            *too_long = true;
        }
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

}  // namespace

std::optional<Script> parseScript(std::span<const uint8_t> bytes, KeyCheck check,
                                  ScriptError *error) {
    if (bytes.size() > kMaxScriptSize) {
        *error = {0, "the script is larger than " + std::to_string(kMaxScriptSize) + " bytes"};
        return std::nullopt;
    }
    ByteReader r(bytes);
    Script script;
    std::string line;
    bool too_long = false;
    size_t number = 0;
    while (nextLine(r, &line, &too_long)) {
        ++number;
        std::string why;
        if (too_long) {
            why = "the line is longer than " + std::to_string(kMaxScriptLine) + " bytes";
        } else if (line.find('\0') != std::string::npos) {
            why = "the line holds a NUL byte";
        } else if (ui::valid_utf8(line) != line) {
            why = "the line is no UTF-8 text";
        }
        std::vector<Token> tokens;
        if (why.empty() && !tokenize(line, tokens, &why)) {
            // why is set.
        }
        ScriptStep step;
        step.line = number;
        if (why.empty() && !tokens.empty() && makeStep(tokens, check, &step, &why)) {
            script.steps.push_back(std::move(step));
        }
        if (!why.empty()) {
            *error = {number, why};
            return std::nullopt;
        }
    }
    return script;
}

std::string_view verbName(Verb verb) {
    for (const VerbShape &v : kVerbs) {
        if (v.verb == verb) {
            return v.name;
        }
    }
    return "?";
}

std::string describeStep(const ScriptStep &step, bool show_typed) {
    std::string out(verbName(step.verb));
    for (size_t i = 0; i < step.texts.size(); ++i) {
        const ScriptText &t = step.texts[i];
        if (step.verb == Verb::kType && i == 1 && !show_typed) {
            out += " (text not shown)";
            continue;
        }
        if (t.is_key) {
            out += " @" + t.value;
            continue;
        }
        out += " \"";
        for (char c : t.value) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
        out += "\"";
    }
    if (step.verb == Verb::kWaitFor || step.verb == Verb::kWaitGone ||
        step.verb == Verb::kWaitFile || step.verb == Verb::kPause) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %g", step.seconds);
        out += buf;
    }
    if (step.verb == Verb::kExpectBadge) {
        out += " " + std::to_string(step.number);
    }
    return out;
}

}  // namespace pelk::app
