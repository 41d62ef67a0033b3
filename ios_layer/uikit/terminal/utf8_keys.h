// The bytes a terminal sends for typed text, assembled into characters.
// A complete UTF-8 sequence gives its character; a byte that can neither
// begin nor continue one is dropped alone, and the bytes after it are read
// afresh, so that one stray byte never takes the characters behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk::ui::term {

class Utf8Keys {
public:
    // The characters that byte completes, in order: none while a sequence
    // is still open, one in most cases, and none for a byte that is dropped.
    std::vector<std::string> push(uint8_t byte);
    // A sequence has begun and waits for more bytes.
    bool pending() const { return !pending_.empty(); }

private:
    std::string pending_;
    // Bytes the open sequence still needs.
    size_t need_ = 0;
    // The range the next byte must fall in (narrower than 80..BF after some
    // lead bytes: no overlong forms, no surrogates, nothing past U+10FFFF).
    uint8_t low_ = 0x80;
    uint8_t high_ = 0xBF;
};

}  // namespace pelk::ui::term
