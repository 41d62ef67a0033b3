// Fuzz entry of the UTF-8 to GBK conversion (certificate subject texts of
// the gateway): the input is a UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gbk_fuzz {

// Runs the bytes through the UTF-8 reader, the GBK writer (into an output
// cut to a size the input picks) and the allocating conversion: nothing is
// written past a buffer, the counts stay inside them, ASCII comes through
// unchanged and the allocated text is terminated and freed. 1 when the whole
// text converted.
int utf8_text(const uint8_t *data, size_t size);

}  // namespace gbk_fuzz
