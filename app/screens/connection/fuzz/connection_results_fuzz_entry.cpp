#include "app/screens/connection/fuzz/connection_results_fuzz_entry.h"

#include <span>
#include <string>
#include <string_view>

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

// A start's failure before the login has a text exactly for a failed first
// connect (one of the first connect's texts) or a failed link selection.
bool stageFailureHolds(const ios::Dictionary &record, uint32_t code) {
    const char *key = startStageFailureKey(record);
    const std::string *source = ios::string_for_key(record, "source");
    const std::string *type = ios::string_for_key(record, "type");
    const bool fromAppex = source != nullptr && *source == "appex" && type != nullptr;
    const bool failed = fromAppex && ((*type == "firstConnect" && code == 0x10001) ||
                                      (*type == "linkSel" && code == 0x10005));
    if (!failed) {
        return key == nullptr;
    }
    return key != nullptr && std::string_view(key).starts_with("PREF_MSGCODE_FIRSTCONN_");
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
                            notice == (mode && (*mode == 2 || *mode == 3)) && alarmHolds(*record) &&
                            stageFailureHolds(*record, code);
    return {true, code, consistent};
}

}  // namespace pelk::app::fuzz
