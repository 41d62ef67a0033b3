// One entry point for hostile picture bytes: Image::from_png_data. The
// deterministic mutation test drives it with damaged copies of the seed
// corpus; the libFuzzer target drives it with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::ui::fuzz {

struct Outcome {
    // The bytes were taken as a picture.
    bool accepted;
    // An accepted picture has a size and every pixel is premultiplied (no
    // colour above its alpha).
    bool sound;
};

Outcome one_input(const uint8_t *data, size_t size);

}  // namespace pelk::ui::fuzz
