// Small readers over the text of an HTTP proxy reply. Each walks a
// pelk::ByteReader and never looks past its end.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes/byte_io.h"

namespace proxy_text {

// The text up to `length` bytes or its terminator, whichever comes first.
std::string_view view(const char *text, uint32_t length);

bool starts_with_nocase(std::string_view text, std::string_view prefix);

// From a reader placed on the first space after the version: skips the
// spaces and returns the status token, which ends at a space, a line break or
// the end of the text. The reader stays on the token's end.
std::string_view status_token(pelk::ByteReader &r);
// True when the status line goes on to a line break (after the token and
// the reason text); the reader is not moved.
bool ends_at_line_break(const pelk::ByteReader &r);

// The next line: carriage returns and line feeds before it are skipped, and
// the line ends at the first of them. False at the end and for a last line
// without a line break, which is not a complete line.
bool next_line(pelk::ByteReader &r, std::string_view &line);

// When `line` starts with `name` (any case): the value after it, with leading
// spaces and tabs skipped.
bool header_value(std::string_view line, std::string_view name, std::string_view &value);

}  // namespace proxy_text
