/*
 * Decodes one byte string as a PNG and, if it is accepted, scans the raster until a pixel breaks
 * the premultiplied rule.
 */
#include "ios_layer/uikit/fuzz/png_fuzz_entry.h"

#include <string_view>

#include "ios_layer/uikit/image.h"

namespace pelk::ui::fuzz {

Outcome one_input(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::shared_ptr<Image> image = Image::from_png_data(bytes);
    if (!image) {
        // Refused bytes count as sound, so only an accepted picture can be unsound.
        return {false, true};
    }
    bool sound = image->pixel_width() > 0 && image->pixel_height() > 0;
    for (int y = 0; sound && y < image->pixel_height(); ++y) {
        for (int x = 0; x < image->pixel_width(); ++x) {
            const Pixel p = image->pixel(x, y);
            if (p.r > p.a || p.g > p.a || p.b > p.a) {
                sound = false;
                break;
            }
        }
    }
    return {true, sound};
}

}  // namespace pelk::ui::fuzz
