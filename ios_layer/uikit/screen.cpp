/*
 * Holds the process-wide screen and device objects, each in a slot filled with defaults on first
 * use. One mutex guards the slots and the lists of replaced objects.
 */
#include "ios_layer/uikit/screen.h"

#include <memory>
#include <mutex>
#include <vector>

#include "ios_layer/foundation/string_values.h"

namespace pelk::ui {
namespace {

std::mutex &config_mu() {
    static std::mutex mu;
    return mu;
}

// Configurations are replaced, never changed in place, so that a reference
// handed out stays valid: the old ones are kept until the process ends.
std::shared_ptr<Screen> &screen_slot() {
    static std::shared_ptr<Screen> slot = std::make_shared<Screen>(ScreenConfig{});
    return slot;
}

std::shared_ptr<Device> &device_slot() {
    static std::shared_ptr<Device> slot = std::make_shared<Device>(DeviceConfig{});
    return slot;
}

// Each type gets its own list, since each instantiation has its own static.
template <typename T>
std::vector<std::shared_ptr<T>> &retired() {
    static std::vector<std::shared_ptr<T>> old;
    return old;
}

}  // namespace

// The lock covers only the choice of object. Reading it afterwards needs none, as Screen has no
// member that changes it.
const Screen &Screen::main_screen() {
    std::lock_guard<std::mutex> lock(config_mu());
    return *screen_slot();
}

void Screen::configure(ScreenConfig config) {
    std::lock_guard<std::mutex> lock(config_mu());
    // The old object must be stored before the slot is overwritten, or its last owner would go.
    retired<Screen>().push_back(screen_slot());
    screen_slot() = std::make_shared<Screen>(config);
}

const Device &Device::current() {
    std::lock_guard<std::mutex> lock(config_mu());
    return *device_slot();
}

void Device::configure(DeviceConfig config) {
    std::lock_guard<std::mutex> lock(config_mu());
    retired<Device>().push_back(device_slot());
    device_slot() = std::make_shared<Device>(std::move(config));
}

double Device::system_version_value() const {
    return ios::double_value(config_.system_version);
}

bool is_pad() {
    // Fetched once, so both answers come from the same configuration.
    const Device &device = Device::current();
    return device.responds_to_idiom() && device.user_interface_idiom() == InterfaceIdiom::kPad;
}

}  // namespace pelk::ui
