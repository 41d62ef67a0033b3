/*
 * Keeps a premultiplied raster and draws into it in software. A GraphicsContext owns one Image;
 * its drawing calls convert points to pixels with the image's scale and send each covered pixel
 * through blend, and make_image hands out a copy. PNG decoding enters by another path but yields
 * the same premultiplied pixels, which blend counts on. Pixel reads and writes are bounds-checked,
 * and a raster over the pixel limit becomes 0 x 0.
 */
#include "ios_layer/uikit/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "ios_layer/foundation/bundle.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::ui {
namespace {

// Rasters are for small pictures (bar backgrounds, arrows); a size past this
// is a caller's mistake and gives an empty raster rather than gigabytes.
constexpr double kMaxPixels = 16.0 * 1024 * 1024;

// Rounds up, so 10.1 points at scale 2 (20.2) take 21 pixels. The small subtraction absorbs
// floating-point noise: 20.0000000001 still gives 20. The upper bound keeps the cast within int; a
// side cut there goes past the limit in Image's constructor as soon as the other side is 2 or
// more.
int pixels_for(double points, double scale) {
    const double px = std::ceil(points * scale - 1e-9);
    return px > 0 ? static_cast<int>(std::min(px, kMaxPixels)) : 0;
}

// Clamps before scaling, so the cast cannot wrap; 0.5 becomes 127.5 and rounds to 128.
uint8_t channel(double v) {
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

// Distance from p to the segment a-b.
double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // t is where p projects onto the segment, 0 at a and 1 at b. Clamping makes points beyond an
    // end measure to that end, which gives strokes round ends. A zero-length segment uses t = 0,
    // the distance to a.
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double cx = a.x + t * dx - p.x;
    const double cy = a.y + t * dy - p.y;
    return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

// Multiplies before rounding to bytes: red 1 at alpha 0.5 gives r = 128 and a = 128. For
// components from 0 to 1 no colour comes out above the alpha.
Pixel premultiplied(const Color &c) {
    const double a = std::clamp(c.alpha, 0.0, 1.0);
    return Pixel{channel(c.r * a), channel(c.g * a), channel(c.b * a), channel(a)};
}

Image::Image(int pixel_width, int pixel_height, double scale)
    : width_(std::max(pixel_width, 0)),
      height_(std::max(pixel_height, 0)),
      scale_(scale > 0 ? scale : 1) {
    // The product is taken in double because two large int sides could overflow.
    if (static_cast<double>(width_) * height_ > kMaxPixels) {
        width_ = 0;
        height_ = 0;
    }
    pixels_.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));
}

std::shared_ptr<const Image> Image::named(std::string_view name) {
    if (name.empty()) {
        return nullptr;
    }
    std::shared_ptr<const ios::Bundle> bundle = ios::Bundle::main_bundle();
    if (bundle->path_for_resource(name, "").empty()) {
        return nullptr;
    }
    auto image = std::make_shared<Image>(0, 0, 1);
    image->name_ = std::string(name);
    // A missing key, a value that is no dictionary or a name without an entry leaves the glyph
    // empty; the image is still returned.
    if (const ios::Value *glyphs = bundle->object_for_info_key(kTextGlyphsInfoKey)) {
        if (const ios::Dictionary *d = glyphs->as_dictionary()) {
            if (const std::string *glyph = ios::string_for_key(*d, name)) {
                image->text_glyph_ = *glyph;
            }
        }
    }
    return image;
}

std::shared_ptr<Image> Image::from_png_data(std::string_view bytes, double scale) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (bytes.empty() || !png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        return nullptr;
    }
    // The header names the size: refuse before any pixel is allocated.
    if (png.width == 0 || png.height == 0 ||
        static_cast<double>(png.width) * png.height > kMaxPixels) {
        png_image_free(&png);
        return nullptr;
    }
    // The format must be set before PNG_IMAGE_SIZE, which computes the buffer from it. libpng
    // converts other colour types to this one: four bytes a pixel, alpha not yet multiplied in.
    png.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> rgba(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return nullptr;
    }
    // The size passed the same limit the constructor applies, so the raster keeps its full size
    // and the loops walk rgba in step.
    auto image =
        std::make_shared<Image>(static_cast<int>(png.width), static_cast<int>(png.height), scale);
    size_t at = 0;
    for (int y = 0; y < image->height_; ++y) {
        for (int x = 0; x < image->width_; ++x, at += 4) {
            const int a = rgba[at + 3];
            // Adding 127 rounds to nearest. Colour 255 gives exactly a, the largest result, so no
            // channel exceeds the alpha; 200 at alpha 128 gives 100.
            auto pre = [a](int c) { return static_cast<uint8_t>((c * a + 127) / 255); };
            image->set_pixel(
                x, y, Pixel{pre(rgba[at]), pre(rgba[at + 1]), pre(rgba[at + 2]), rgba[at + 3]});
        }
    }
    return image;
}

Size Image::size() const {
    return Size{width_ / scale_, height_ / scale_};
}

Pixel Image::pixel(int x, int y) const {
    // Outside the raster reads as transparent, and set_pixel drops writes there, so an empty image
    // needs no special case.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return {};
    }
    return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
}

void Image::set_pixel(int x, int y, Pixel p) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] = p;
}

// An image without pixels is blank too, as all_of holds for an empty range; that includes the
// images named() returns.
bool Image::is_blank() const {
    return std::all_of(pixels_.begin(), pixels_.end(), [](const Pixel &p) { return p.a == 0; });
}

// Copies the whole raster and leaves this image unchanged, so others sharing it see no new insets.
std::shared_ptr<Image> Image::resizable(EdgeInsets caps) const {
    auto copy = std::make_shared<Image>(*this);
    copy->cap_insets_ = caps;
    return copy;
}

// The 0 x 0 image is a placeholder: the real one can only be sized once a scale of zero or less
// has been replaced by the screen's.
GraphicsContext::GraphicsContext(Size size, bool opaque, double scale) : image_(0, 0, 1) {
    if (scale <= 0) {
        scale = Screen::main_screen().scale();
    }
    image_ = Image(pixels_for(size.width, scale), pixels_for(size.height, scale), scale);
    if (opaque) {
        fill_rect(Rect(Point{}, size), Color::black(), BlendMode::kCopy);
    }
}

// Source-over for premultiplied pixels: the source is added to what its alpha leaves of the
// destination. Half-transparent red 128 over white keeps 127 of 255, so 128 + 127 = 255. The sum
// fits a byte only because no source colour exceeds its alpha.
void GraphicsContext::blend(int x, int y, Pixel src, BlendMode mode) {
    if (mode == BlendMode::kCopy || src.a == 255) {
        image_.set_pixel(x, y, src);
        return;
    }
    const Pixel dst = image_.pixel(x, y);
    const int keep = 255 - src.a;
    auto mix = [keep](uint8_t s, uint8_t d) {
        return static_cast<uint8_t>(s + (d * keep + 127) / 255);
    };
    image_.set_pixel(
        x, y, Pixel{mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), mix(src.a, dst.a)});
}

void GraphicsContext::fill_rect(Rect rect, Color color, BlendMode mode) {
    const double s = image_.scale();
    const Pixel src = premultiplied(color);
    // Edges round to the nearest pixel boundary: 0.25 to 1.25 points at scale 2 are 0.5 and 2.5,
    // so pixels 1 and 2 are filled. Rectangles sharing an edge round it alike and neither overlap
    // nor leave a gap.
    const int x0 = std::max(0, static_cast<int>(std::floor(rect.min_x() * s + 0.5)));
    const int y0 = std::max(0, static_cast<int>(std::floor(rect.min_y() * s + 0.5)));
    const int x1 =
        std::min(image_.pixel_width(), static_cast<int>(std::floor(rect.max_x() * s + 0.5)));
    const int y1 =
        std::min(image_.pixel_height(), static_cast<int>(std::floor(rect.max_y() * s + 0.5)));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            blend(x, y, src, mode);
        }
    }
}

void GraphicsContext::stroke_polyline(const std::vector<Point> &points, double width, Color color) {
    if (points.size() < 2 || width <= 0) {
        return;
    }
    const double s = image_.scale();
    const Pixel src = premultiplied(color);
    for (int y = 0; y < image_.pixel_height(); ++y) {
        for (int x = 0; x < image_.pixel_width(); ++x) {
            const Point centre{(x + 0.5) / s, (y + 0.5) / s};
            for (size_t i = 1; i < points.size(); ++i) {
                if (distance_to_segment(centre, points[i - 1], points[i]) <= width / 2) {
                    blend(x, y, src, BlendMode::kNormal);
                    // One blend per pixel, even where segments meet; otherwise a translucent line
                    // would be darker at its joints.
                    break;
                }
            }
        }
    }
}

void GraphicsContext::draw_image(const Image &image, Rect rect, BlendMode mode) {
    if (image.pixel_width() == 0 || image.pixel_height() == 0 || rect.is_empty()) {
        return;
    }
    const double s = image_.scale();
    const int x0 = std::max(0, static_cast<int>(std::floor(rect.min_x() * s + 0.5)));
    const int y0 = std::max(0, static_cast<int>(std::floor(rect.min_y() * s + 0.5)));
    const int x1 =
        std::min(image_.pixel_width(), static_cast<int>(std::floor(rect.max_x() * s + 0.5)));
    const int y1 =
        std::min(image_.pixel_height(), static_cast<int>(std::floor(rect.max_y() * s + 0.5)));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // Nearest source pixel to this pixel's centre.
            const double u = ((x + 0.5) / s - rect.min_x()) / rect.width();
            const double v = ((y + 0.5) / s - rect.min_y()) / rect.height();
            const int sx =
                std::clamp(static_cast<int>(u * image.pixel_width()), 0, image.pixel_width() - 1);
            const int sy =
                std::clamp(static_cast<int>(v * image.pixel_height()), 0, image.pixel_height() - 1);
            blend(x, y, image.pixel(sx, sy), mode);
        }
    }
}

}  // namespace pelk::ui
