#include "app/screens/connection/fuzz/connection_results_fuzz_entry.h"

#include <span>
#include <string>

#include "app/screens/connection/connection_results.h"
#include "extension/shared/keychain_manager.h"

namespace pelk::app::fuzz {
namespace {

constexpr const char *kMaturity = "expires in 0 days (0)";

bool alarmHolds(const ios::Dictionary &record) {
    const std::optional<std::string> message = passwordAlarmMessage(record, kMaturity);
    const ios::Dictionary *content = ios::dictionary_for_key(record, "content");
    const std::string *notice = content ? ios::string_for_key(*content, "PwAlarmNotice") : nullptr;
    if (notice == nullptr || *notice != "1") {
        return !message;
    }
    const std::string *time = ios::string_for_key(*content, "PwAlarmTime");
    const std::string expected = time ? "expires in " + *time + " days (" + *time + ")" : kMaturity;
    return message == expected;
}

}  // namespace

ConnectionResultsOutcome connection_results_one_input(const uint8_t *data, size_t size) {
    const std::optional<ios::Value> object = ext::KeyChainManager::unarchiveItem(
        ext::kTransBridgeForUIKey, std::span<const uint8_t>(data, size));
    const ios::Dictionary *record = object ? object->as_dictionary() : nullptr;
    if (record == nullptr) {
        return {false, 0, true};
    }
    AppEXResultOutcome outcome;
    outcome.record = *record;
    const uint32_t code = outcome.result();
    const LoginFailureRow row = loginFailureRow(code);
    const char *modifyKey = modifyPasswordAlertKey(code);
    const std::optional<long> mode = contentAsInteger(*record);
    const bool notice = tunnelUpPostsNotice(*record);
    const bool consistent = row.alertKey != nullptr && row.logText != nullptr &&
                            modifyKey != nullptr &&
                            notice == (mode && (*mode == 2 || *mode == 3)) && alarmHolds(*record);
    return {true, code, consistent};
}

}  // namespace pelk::app::fuzz
