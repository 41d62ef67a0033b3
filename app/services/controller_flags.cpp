#include "app/services/controller_flags.h"

namespace pelk::app {
namespace {

constexpr const char *kFlagKey = "useCustomLeftBarButtonItem";

}  // namespace

bool useCustomLeftBarButtonItem(ui::ViewController &vc) {
    const int64_t *n = ios::number_for_key(vc.associated_values(), kFlagKey);
    return n != nullptr && *n != 0;
}

void setUseCustomLeftBarButtonItem(ui::ViewController &vc, bool use) {
    vc.associated_values()[kFlagKey] = ios::Value(use ? 1 : 0);
}

}  // namespace pelk::app
