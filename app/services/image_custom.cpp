#include "app/services/image_custom.h"

#include <algorithm>
#include <cmath>

#include "ios_layer/foundation/file_io.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app::image_custom {
namespace {

constexpr double kArrowGrey = 174.0 / 255.0;
constexpr double kLineWhite = 0.4;
constexpr double kBarImageHeight = 64;
constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLocalHost = "localhost";

bool keptInUrl(unsigned char c) {
    // Unreserved and reserved characters of RFC 3986 (sections 2.2, 2.3).
    static constexpr std::string_view kKept = "-._~:/?#[]@!$&'()*+,;=";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The file path of a file URL, unescaped; nullopt for any other URL, a
// broken escape or a NUL.
std::optional<std::string> filePath(std::string_view url) {
    if (!url.starts_with(kFileScheme)) {
        return std::nullopt;
    }
    url.remove_prefix(kFileScheme.size());
    const size_t slash = url.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = url.substr(0, slash);
    if (!host.empty() && host != kLocalHost) {
        return std::nullopt;
    }
    // A query or fragment is no part of the path.
    const std::string_view path = url.substr(slash, url.find_first_of("?#", slash) - slash);
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        const int hi = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(path[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string percentEscaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInUrl(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

ImagePtr getImageByURL(std::string_view text) {
    const std::string url = percentEscaped(text);
    if (const std::optional<std::string> path = filePath(url)) {
        // A larger file is refused before it is read whole.
        const ios::FileContents file = ios::read_file(*path, kImageReadLimits.max_body);
        if (file.status != ios::FileContents::Status::kOk) {
            return nullptr;
        }
        return ui::Image::from_png_data(file.bytes);
    }
    const std::optional<std::vector<uint8_t>> data = readHttpUrl(url, kImageReadLimits);
    if (!data) {
        return nullptr;
    }
    return ui::Image::from_png_data(
        std::string_view(reinterpret_cast<const char *>(data->data()), data->size()));
}

ImagePtr imageWithColor(const ui::Color &color, ui::Rect rect) {
    ui::GraphicsContext ctx(rect.size, false, 1.0);
    ctx.fill_rect(rect, color);
    return ctx.make_image();
}

ImagePtr OriginImage(const ui::Image &image, ui::Size size) {
    ui::GraphicsContext ctx(size, false, 1.0);
    ctx.draw_image(image, ui::Rect(ui::Point{}, size));
    return ctx.make_image();
}

ImagePtr imageWithImage(const ImagePtr &image, double width) {
    if (!image) {
        return nullptr;
    }
    const ui::Size s = image->size();
    if (width >= s.width || s.width <= 0) {
        return image;
    }
    const ui::Size target{width, s.height * width / s.width};
    ui::GraphicsContext ctx(target, false, 1.0);
    ctx.draw_image(*image, ui::Rect(ui::Point{}, target));
    return ctx.make_image();
}

ImagePtr drawRightArrowWithLength(double length, int direction) {
    ui::GraphicsContext ctx(ui::Size{length, length}, false, 0);
    if (direction == 0) {
        ctx.stroke_polyline({{0, 0}, {length / 2, length / 2}, {0, length}}, 1.0,
                            ui::Color::white_level(kArrowGrey));
    }
    return ctx.make_image();
}

ImagePtr getSnapshotImage(const ui::View &view) {
    ui::GraphicsContext ctx(view.frame().size, false, 0);
    // The view's own frame origin is the image's origin.
    const ui::Rect f = view.frame();
    view.draw_hierarchy(ctx, ui::Point{-f.x(), -f.y()});
    return ctx.make_image();
}

ImagePtr getSubImage(const ui::Image &image, ui::Rect rect) {
    const int x0 = std::max(0, static_cast<int>(std::floor(rect.min_x())));
    const int y0 = std::max(0, static_cast<int>(std::floor(rect.min_y())));
    const int x1 = std::min(image.pixel_width(), static_cast<int>(std::ceil(rect.max_x())));
    const int y1 = std::min(image.pixel_height(), static_cast<int>(std::ceil(rect.max_y())));
    if (x1 <= x0 || y1 <= y0) {
        return nullptr;
    }
    auto out = std::make_shared<ui::Image>(x1 - x0, y1 - y0, 1.0);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            out->set_pixel(x - x0, y - y0, image.pixel(x, y));
        }
    }
    return out;
}

std::optional<ui::Color> colorAtPixel(const ui::Image &image, ui::Point point) {
    const ui::Rect whole(ui::Point{}, image.size());
    if (!whole.contains(point)) {
        return std::nullopt;
    }
    const ui::Pixel p =
        image.pixel(static_cast<int>(std::trunc(point.x)), static_cast<int>(std::trunc(point.y)));
    return ui::Color{p.r / 255.0, p.g / 255.0, p.b / 255.0, p.a / 255.0};
}

ImagePtr imageWithColor(const ui::Image &image, const ui::Color &color) {
    auto out =
        std::make_shared<ui::Image>(image.pixel_width(), image.pixel_height(), image.scale());
    for (int y = 0; y < image.pixel_height(); ++y) {
        for (int x = 0; x < image.pixel_width(); ++x) {
            const uint8_t mask = image.pixel(x, y).a;
            if (mask == 0) {
                continue;
            }
            ui::Color c = color;
            c.alpha *= mask / 255.0;
            out->set_pixel(x, y, ui::premultiplied(c));
        }
    }
    return out;
}

ImagePtr drawImage() {
    const double w = ui::Screen::main_screen().bounds().width();
    ui::GraphicsContext ctx(ui::Size{w, kBarImageHeight}, false, 0);
    ctx.stroke_polyline({{0, 0}, {w, 0}}, 1.0, ui::Color::white_level(kLineWhite));
    return ctx.make_image();
}

ImagePtr imageWithMinimumSize(const ui::Image &image, ui::Size size) {
    ui::GraphicsContext ctx(size, false, 0);
    ctx.draw_image(image, ui::Rect(ui::Point{}, size));
    return ctx.make_image()->resizable(
        ui::EdgeInsets{size.height / 2, size.width / 2, size.height / 2, size.width / 2});
}

}  // namespace pelk::app::image_custom
