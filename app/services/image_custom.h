// Image drawing and scaling on the toolkit's RGBA raster. "Scale 1" images
// are made at scale 1.0, "screen scale" ones at the main screen's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/url_data.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/view.h"

namespace pelk::app::image_custom {

using ImagePtr = std::shared_ptr<const ui::Image>;

// A picture is small, and its reader waits on the calling thread.
inline constexpr UrlReadLimits kImageReadLimits{16 << 20, std::chrono::seconds(15)};

// An image of rect's size (scale 1) with rect filled in color.
ImagePtr imageWithColor(const ui::Color &color, ui::Rect rect);
// image stretched into size (scale 1).
ImagePtr OriginImage(const ui::Image &image, ui::Size size);
// The very same image when width is at least its width; else the image
// drawn into width and the proportional height (scale 1).
ImagePtr imageWithImage(const ImagePtr &image, double width);
// The text percent-escaped as UTF-8 (every byte outside the characters a URL
// may hold, "%" included) and made a URL; the data it names read
// synchronously and turned into an image; nullptr when any step fails. File
// URLs ("file:///path", "file://localhost/path") are read from disk, http and
// https URLs from their server (url_data.h) within kImageReadLimits; PNG is
// the picture format decoded.
ImagePtr getImageByURL(std::string_view text);
// The percent-escaping step of getImageByURL.
std::string percentEscaped(std::string_view text);

// length x length (screen scale): direction 0 a right-pointing chevron
// through (0, 0), (length / 2, length / 2) and (0, length), a 1-point grey
// (174) stroke; any other direction a blank image.
ImagePtr drawRightArrowWithLength(double length, int direction);
// The view's frame size at screen scale with the view drawn into it.
ImagePtr getSnapshotImage(const ui::View &view);
// The part of image inside rect (pixel coordinates), as a new image;
// nullptr when rect misses the image.
ImagePtr getSubImage(const ui::Image &image, ui::Rect rect);
// nullopt outside (0, 0, image size); else the pixel at the point (x and y
// cut to whole numbers) as premultiplied components divided by 255.
std::optional<ui::Color> colorAtPixel(const ui::Image &image, ui::Point point);
// image's shape in color: same size and scale, color wherever image is not
// transparent (its alpha scales the colour's).
ImagePtr imageWithColor(const ui::Image &image, const ui::Color &color);
// The screen's width x 64 (screen scale) with one 1-point line in white 0.4
// from (0, 0) to (screen width, 0).
ImagePtr drawImage();
// image stretched into size (screen scale), resizable with caps of half the
// height at top and bottom and half the width at left and right.
ImagePtr imageWithMinimumSize(const ui::Image &image, ui::Size size);

}  // namespace pelk::app::image_custom
