// Widths, cuts and line breaks of UTF-8 text on a character terminal.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/uikit/terminal/terminal_view.h"  // the declarations

namespace pelk::ui::term {
namespace {

// Decodes one UTF-8 character at text[i]; its length in *n (1 for a byte
// that starts none).
uint32_t DecodeAt(std::string_view text, size_t i, size_t *n) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (i + len > text.size())
        len = 1;
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    *n = len;
    return cp;
}

size_t CodepointWidth(uint32_t cp) {
    if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFE0F) {
        return 0;
    }
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
                      (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
}

bool IsWide(std::string_view text, size_t i) {
    size_t n = 1;
    return CodepointWidth(DecodeAt(text, i, &n)) == 2;
}

// Closing marks that never start a line: a break before one leaves it at
// the end of the line before, as CJK typesetting does ("地址、" stays whole).
bool NoLineStart(uint32_t cp) {
    static constexpr uint32_t kClosing[] = {')',    ',',    '.',    ':',    ';',    '!',
                                            '?',    0x2019, 0x201D, 0x3001, 0x3002, 0x3009,
                                            0x300B, 0x300D, 0x300F, 0x3011, 0x3015, 0xFF01,
                                            0xFF09, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F};
    return std::find(std::begin(kClosing), std::end(kClosing), cp) != std::end(kClosing);
}

// Where the first line of text ends when it may take width columns: at the
// last space that fits, else between two characters of which one is wide
// (CJK text breaks between any two characters, though never before a
// closing mark), else inside the word (a word longer than the line). *next
// is where the next line starts, past the spaces at the break.
size_t BreakAt(std::string_view text, size_t width, size_t *next) {
    const size_t fit = fit_width(text, width).size();
    if (fit >= text.size()) {
        *next = text.size();
        return text.size();
    }
    size_t cut = 0;
    for (size_t i = 0, prev = 0; i <= fit;) {
        size_t n = 1;
        const uint32_t cp = i < text.size() ? DecodeAt(text, i, &n) : 0;
        if (i > 0 &&
            (text[i] == ' ' || ((IsWide(text, i) || IsWide(text, prev)) && !NoLineStart(cp))))
            cut = i;
        if (i == fit)
            break;
        prev = i;
        i += n;
    }
    if (cut == 0) {
        // Nothing to break at: as much of the word as fits, at least one
        // character.
        cut = fit;
        if (cut == 0)
            DecodeAt(text, 0, &cut);
    }
    size_t end = cut;
    while (end > 0 && text[end - 1] == ' ')
        --end;
    *next = cut;
    while (*next < text.size() && text[*next] == ' ')
        ++*next;
    return end;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, size_t width) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        do {
            size_t next = 0;
            const size_t end = BreakAt(line, width, &next);
            out.emplace_back(line.substr(0, end));
            line.remove_prefix(next);
        } while (!line.empty());
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return out;
}

size_t display_width(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        width += CodepointWidth(DecodeAt(text, i, &n));
        i += n;
    }
    return width;
}

std::string fit_width(std::string_view text, size_t width) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = 1;
        const size_t w = CodepointWidth(DecodeAt(text, i, &n));
        if (used + w > width)
            break;
        used += w;
        i += n;
    }
    return std::string(text.substr(0, i));
}

}  // namespace pelk::ui::term
