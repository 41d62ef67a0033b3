// The script reader of `pelkclient --script FILE`: one step a line, a verb
// and its texts, acted out on the screen as a person would.
//
//   # a comment; blank lines are skipped
//   tap TEXT               a bar button, else a row holding TEXT, else a button
//   detail TEXT            the detail button (i) of the row holding TEXT
//   type FIELD TEXT        focus the field (placeholder or row label), clear
//                          it, type TEXT; a secure field's text is never shown
//   return                 Return in the field being edited
//   toggle TEXT            the switch of the row holding TEXT
//   alert BUTTON           the alert's button
//   back                   the back button
//   mail-to ADDRESS        the mail composer's recipient
//   mail send|save|cancel  finish the mail composer on screen
//   wait-for TEXT [SECONDS]   until the screen shows TEXT (default 10 s)
//   wait-gone TEXT [SECONDS]  until it no longer does
//   wait-file PATH [SECONDS]  until the file PATH exists (what runs the
//                          script says that something happened outside)
//   pause SECONDS          let the app run on (screens ignore a second tap
//                          within 0.5 s, the main screen's edit tap 1 s)
//   expect TEXT            the screen shows TEXT now
//   expect-not TEXT        ...or does not
//   expect-badge N         the icon badge is N
//   dump                   print the screen
//   background             the app goes to the background
//   notice                 open the last delivered notice
//
// A text is a bare word, a double-quoted text (\" and \\ escape), or
// @KEY: the text of KEY in the current language. Keys are checked when the
// script is read; texts are looked up when their step runs, so a step after
// a change of language sees the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::app {

// A script file is small; a larger one is refused before it is read.
inline constexpr size_t kMaxScriptSize = 1 << 20;
inline constexpr size_t kMaxScriptLine = 4096;
// The default and the longest bound of a wait.
inline constexpr double kDefaultWaitSeconds = 10.0;
inline constexpr double kMinWaitSeconds = 0.001;
inline constexpr double kMaxWaitSeconds = 600.0;

enum class Verb {
    kTap,
    kDetail,
    kType,
    kReturn,
    kToggle,
    kAlert,
    kBack,
    kMailTo,
    kMail,
    kWaitFor,
    kWaitGone,
    kPause,
    kExpect,
    kExpectNot,
    kExpectBadge,
    kDump,
    kBackground,
    kNotice,
    kWaitFile,
};

// A text of a step: literal, or a key looked up when the step runs.
struct ScriptText {
    std::string value;
    bool is_key = false;

    bool operator==(const ScriptText &) const = default;
};

struct ScriptStep {
    size_t line = 0;  // 1-based
    Verb verb = Verb::kDump;
    std::vector<ScriptText> texts;
    double seconds = 0;  // waits
    long number = 0;     // expect-badge

    bool operator==(const ScriptStep &) const = default;
};

struct Script {
    std::vector<ScriptStep> steps;
};

struct ScriptError {
    size_t line = 0;  // 0: the file as a whole
    std::string message;
};

// Says whether a text key exists (in the English table).
using KeyCheck = bool (*)(std::string_view key);

// Reads a script. An unknown verb, a wrong number of texts, a bad number,
// an unclosed quote, a NUL or invalid UTF-8, an over-long line or file, or
// an unknown key (when check is given) is an error naming its line.
std::optional<Script> parseScript(std::span<const uint8_t> bytes, KeyCheck check,
                                  ScriptError *error);

// The verb's name in a script.
std::string_view verbName(Verb verb);

// The step as a line of a script (texts quoted, keys as @KEY); the texts of
// a type step are shown only when show_typed is set.
std::string describeStep(const ScriptStep &step, bool show_typed);

}  // namespace pelk::app
