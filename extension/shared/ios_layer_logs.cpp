#include "extension/shared/ios_layer_logs.h"

#include <string>
#include <string_view>

#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/security/keychain.h"

namespace pelk::ext {
namespace {

// Every keychain line reports a refusal or a failure.
void keychainLine(const char *line) {
    WriteLog::write(kLogTag, static_cast<int>(kLogLevelErr), "keychain", 0, "%s", line);
}

}  // namespace

void route_ios_layer_logs() {
    ios::set_foundation_log_hook([](ios::LogLevel level, std::string_view line) {
        const std::string text(line);
        WriteLog::write(kLogTag, static_cast<int>(level), "foundation", 0, "%s", text.c_str());
    });
    ios::set_keychain_log_writer(&keychainLine);
}

}  // namespace pelk::ext
