// Fuzz entry of the bounded formatter: the input is a format string.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::safec_fuzz {

// Runs the format (up to its first zero byte) through the formatter with a
// fixed set of arguments that every conversion may take: no byte may land
// outside the destination, a cut destination must hold a prefix of the full
// text, and each conversion that printf defines the same way must give the
// C library's text. 1 when the formatter accepted the format, 0 otherwise.
int format_input(const uint8_t *data, size_t size);

}  // namespace pelk::safec_fuzz
