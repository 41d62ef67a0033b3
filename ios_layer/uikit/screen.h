// The screen and the device the app runs on. A phone of 320 x 568 points at
// scale 2 unless configured: tests and the terminal renderer set another
// screen or a pad before the first screen is built.
#pragma once

#include <string>

#include "ios_layer/foundation/system_info.h"
#include "ios_layer/uikit/geometry.h"

namespace pelk::ui {

enum class InterfaceIdiom { kUnspecified = -1, kPhone = 0, kPad = 1 };

struct ScreenConfig {
    Size bounds{320, 568};
    double scale = 2;
};

struct DeviceConfig {
    InterfaceIdiom idiom = InterfaceIdiom::kPhone;
    // Whether the device answers the idiom query at all (every device of
    // this system does; code that guards the query treats "no" as a phone).
    bool answers_idiom = true;
    // The platform version the stand-ins offer (ios_layer/foundation/system_info.h).
    std::string system_version = ios::system_info().interface_version;
    std::string model = "iPhone";
};

class Screen {
public:
    static const Screen &main_screen();
    // Replaces the main screen's configuration (before the screens are made).
    static void configure(ScreenConfig config);
    // A pad: 768 x 1024 at scale 2. A phone: the default above.
    static ScreenConfig pad_config() { return ScreenConfig{{768, 1024}, 2}; }

    Rect bounds() const { return Rect(Point{}, config_.bounds); }
    double scale() const { return config_.scale; }

    explicit Screen(ScreenConfig config) : config_(config) {}

private:
    ScreenConfig config_;
};

class Device {
public:
    static const Device &current();
    static void configure(DeviceConfig config);

    InterfaceIdiom user_interface_idiom() const { return config_.idiom; }
    bool responds_to_idiom() const { return config_.answers_idiom; }
    // "12.4"
    const std::string &system_version() const { return config_.system_version; }
    // The leading number of the version as the platform reads it ("12.4" -> 12.4).
    double system_version_value() const;
    const std::string &model() const { return config_.model; }

    explicit Device(DeviceConfig config) : config_(std::move(config)) {}

private:
    DeviceConfig config_;
};

// True when the device answers the idiom query and answers pad.
bool is_pad();

}  // namespace pelk::ui
