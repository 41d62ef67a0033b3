#include "app/pelkclient/fuzz/script_fuzz_entry.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "app/pelkclient/script.h"

namespace pelk::app::fuzz {
namespace {

// Keys known without a bundle: upper-case letters, digits and "_".
bool fakeKeyCheck(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool sameStep(const ScriptStep &a, const ScriptStep &b) {
    return a.verb == b.verb && a.texts == b.texts && a.number == b.number &&
           std::fabs(a.seconds - b.seconds) <= 1e-5 * std::max(1.0, a.seconds);
}

}  // namespace

ScriptOutcome script_one_input(const uint8_t *data, size_t size) {
    ScriptOutcome out{false, 0, true};
    ScriptError error;
    const std::optional<Script> script =
        parseScript(std::span<const uint8_t>(data, size), &fakeKeyCheck, &error);
    if (!script) {
        out.consistent = !error.message.empty();
        return out;
    }
    out.parsed = true;
    out.steps = script->steps.size();
    const size_t lines = static_cast<size_t>(std::count(data, data + size, '\n')) + 1;
    size_t last = 0;
    for (const ScriptStep &s : script->steps) {
        if (s.line <= last || s.line > lines) {
            out.consistent = false;
        }
        last = s.line;
        const std::string again = describeStep(s, true);
        const std::optional<Script> reread = parseScript(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(again.data()), again.size()),
            &fakeKeyCheck, &error);
        if (!reread || reread->steps.size() != 1 || !sameStep(reread->steps[0], s)) {
            out.consistent = false;
        }
    }
    return out;
}

}  // namespace pelk::app::fuzz
