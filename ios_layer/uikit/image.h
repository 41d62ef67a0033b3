// Images: a small RGBA raster (8 bits a channel, premultiplied alpha, rows
// from the top) with a scale, and a drawing context that makes them. Images
// named after a resource of the main bundle carry the resource's name and
// the short text a text screen shows for them (the glyph the bundle's info
// dictionary gives the name under kTextGlyphsInfoKey); their pixels are not
// decoded (no screen shows pixels headless), so such an image has no raster
// and size (0, 0).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/uikit/color.h"
#include "ios_layer/uikit/geometry.h"

namespace pelk::ui {

// One pixel, premultiplied.
struct Pixel {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Pixel &, const Pixel &) = default;
};

class Image {
public:
    // The info dictionary's key of the glyphs: an object of image name ->
    // text ("select@3x.png": "\u2713").
    static constexpr std::string_view kTextGlyphsInfoKey = "ImageTextGlyphs";

    // A raster of pixel_width x pixel_height transparent pixels.
    Image(int pixel_width, int pixel_height, double scale);

    // The image of the main bundle's resource name ("set1.png"); nullptr for
    // an empty name or a missing resource.
    static std::shared_ptr<const Image> named(std::string_view name);
    // The picture a PNG file's bytes hold, premultiplied, at scale; nullptr
    // for bytes that are no PNG, a damaged one, or one past the raster limit.
    static std::shared_ptr<Image> from_png_data(std::string_view bytes, double scale = 1);

    int pixel_width() const { return width_; }
    int pixel_height() const { return height_; }
    double scale() const { return scale_; }
    // In points: pixels divided by the scale.
    Size size() const;
    const std::string &name() const { return name_; }
    // What a text screen shows for the image; empty for a drawn image and
    // for a resource the bundle gives no glyph.
    const std::string &text_glyph() const { return text_glyph_; }

    Pixel pixel(int x, int y) const;
    void set_pixel(int x, int y, Pixel p);
    bool is_blank() const;

    // Cap insets of a resizable image (points); nullopt for a plain one.
    const std::optional<EdgeInsets> &cap_insets() const { return cap_insets_; }
    std::shared_ptr<Image> resizable(EdgeInsets caps) const;

private:
    int width_;
    int height_;
    double scale_;
    std::string name_;
    std::string text_glyph_;
    std::optional<EdgeInsets> cap_insets_;
    std::vector<Pixel> pixels_;
};

enum class BlendMode { kNormal, kCopy };

// Draws into a new image of a size in points at a scale (0: the main
// screen's), like a bitmap context; coordinates are points from the top left.
class GraphicsContext {
public:
    GraphicsContext(Size size, bool opaque, double scale);

    double scale() const { return image_.scale(); }
    void fill_rect(Rect rect, Color color, BlendMode mode = BlendMode::kNormal);
    // Straight segments through points, width points wide: every pixel whose
    // centre lies within width / 2 of a segment.
    void stroke_polyline(const std::vector<Point> &points, double width, Color color);
    // image stretched into rect (nearest pixel).
    void draw_image(const Image &image, Rect rect, BlendMode mode = BlendMode::kNormal);

    std::shared_ptr<Image> make_image() const { return std::make_shared<Image>(image_); }

private:
    void blend(int x, int y, Pixel src, BlendMode mode);

    Image image_;
};

Pixel premultiplied(const Color &c);

}  // namespace pelk::ui
