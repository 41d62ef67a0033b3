// One entry point for hostile typed bytes: Utf8Keys, as the terminal loop
// feeds it one byte at a time, and the joining of the characters read into
// the view's keys (join_text_runs) and through the paste marks
// (PasteMarks), and the key splitter over the same bytes (KeySplitter).
// The deterministic mutation test drives it
// with damaged copies of the seed corpus; the libFuzzer target with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::ui::term::fuzz {

struct Outcome {
    // Every character given is one well-formed UTF-8 code point; bytes that
    // are well-formed UTF-8 come out as they went in; nothing is left open
    // once a byte that can only start afresh (ASCII) has come; the keys
    // joined from the characters carry the same text, each control
    // character alone and each run of printable ones whole; the paste marks
    // give typed characters as they came and pastes without control
    // characters; the key splitter leaves nothing open once its deadlines
    // pass and gives whole characters, keys and clean pastes.
    bool sound;
};

Outcome keys_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::ui::term::fuzz
