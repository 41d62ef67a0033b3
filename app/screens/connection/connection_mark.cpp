#include "app/screens/connection/connection_mark.h"

#include <utility>

#include "ios_layer/foundation/user_defaults.h"

namespace pelk::app {

void rememberConnectionMark(const std::string &connectionName, const AppEXResultWait &mark) {
    ios::UserDefaults &defaults = ios::UserDefaults::standard();
    if (!mark.ok()) {
        defaults.remove_object(kConnectionMarkKey);
        return;
    }
    defaults.set_object(
        kConnectionMarkKey,
        ios::Value(ios::Dictionary{{"name", ios::Value(connectionName)},
                                   {"version", ios::Value(static_cast<int64_t>(mark.armed()))}}));
}

std::optional<AppEXResultWait> rememberedConnectionMark(const std::string &connectionName) {
    const std::optional<ios::Value> stored =
        ios::UserDefaults::standard().object_for_key(kConnectionMarkKey);
    const ios::Dictionary *d = stored ? stored->as_dictionary() : nullptr;
    if (d == nullptr) {
        return std::nullopt;
    }
    const std::string *name = ios::string_for_key(*d, "name");
    const int64_t *version = ios::number_for_key(*d, "version");
    if (name == nullptr || *name != connectionName || version == nullptr || *version < 0) {
        return std::nullopt;
    }
    return AppEXResultWait::ArmAt(static_cast<uint64_t>(*version));
}

void forgetConnectionMark() {
    ios::UserDefaults &defaults = ios::UserDefaults::standard();
    if (defaults.object_for_key(kConnectionMarkKey)) {
        defaults.remove_object(kConnectionMarkKey);
    }
}

void ConnectionResultOrigin::requestStart(const std::string &connectionName, AppEXResultWait mark) {
    request_ = mark;
    rememberConnectionMark(connectionName, mark);
}

ConnectionResultOrigin::Taken ConnectionResultOrigin::take(const std::string &connectionName) {
    std::optional<AppEXResultWait> mark = std::exchange(request_, std::nullopt);
    if (!mark || (!mark->ok() && poll_ && poll_->ok())) {
        mark = poll_;
    }
    Taken taken{AppEXResultWait::ArmAt(0)};
    if (!mark) {
        mark = rememberedConnectionMark(connectionName);
        taken.earlierRun = mark.has_value();
    }
    if (!mark) {
        mark = AppEXResultWait::Arm();
        taken.armedNow = true;
    }
    connection_ = mark;
    taken.mark = *mark;
    return taken;
}

AppEXResultWait ConnectionResultOrigin::monitorStart() const {
    std::optional<AppEXResultWait> mark = connection_;
    if (poll_) {
        mark = mark ? AppEXResultWait::Later(*mark, *poll_) : poll_;
    }
    if (!mark || !mark->ok()) {
        mark = AppEXResultWait::Arm();
    }
    return *mark;
}

}  // namespace pelk::app
