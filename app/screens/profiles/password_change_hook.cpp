#include "app/screens/profiles/password_change_hook.h"

#include <mutex>

#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

std::mutex g_factory_mutex;
ModifyPasswordFactory g_factory;

}  // namespace

void setModifyPasswordFactory(ModifyPasswordFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::shared_ptr<ui::ViewController> makeModifyPasswordViewController(
    const ConnectionConfiguration &config) {
    ModifyPasswordFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_factory;
    }
    if (!factory) {
        PELK_WRITE_LOG(ext::kLogLevelErr, "no password change form to open");
        return nullptr;
    }
    return factory(config);
}

}  // namespace pelk::app
