// The profile the main screen selects and the configuration the service
// has enabled, across runs of the app: a run that ends after a save has
// made the saved profile the enabled one, but before its main screen moved
// the check mark (pelkclient --script ending right after Save, F10 right
// after Save), leaves the stored selection on the old row. The next run
// selects the enabled profile, and its switch starts that one, with the
// real pelkvpnd, which refuses a configuration that is not enabled.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/e2e_app_fixture.h"

namespace pelk::e2e {
namespace {

class AppSelectionEndToEnd : public AppFixture {
protected:
    std::string UserDefaultsFile() const {
        return world_->home() + "/containers/PelkClient/Library/Preferences/user_defaults.json";
    }
};

TEST_F(AppSelectionEndToEnd, AProfileSavedAsTheAppEndedIsSelectedAndStartedNextTime) {
    std::string out = RunApp("two", AddProfile("first") + AddProfile("second"));
    ASSERT_TRUE(Contains(out, "script passed")) << out;
    // The second save's last step, the check mark's move, as if the run had
    // ended before it: the stored selection names the first row again.
    std::string defaults = world_->ReadFile(UserDefaultsFile());
    const std::string moved = R"("lastSelected": "1")";
    const size_t at = defaults.find(moved);
    ASSERT_NE(at, std::string::npos) << defaults;
    defaults.replace(at, moved.size(), R"("lastSelected": "0")");
    std::ofstream(UserDefaultsFile(), std::ios::trunc) << defaults;

    out = RunApp("next",
                 "wait-for @UI_STATES_DISCONNECTED 30\n"
                 "pause 1\n"
                 "toggle @UI_STATES\n"
                 "wait-for @UI_LOGIN 60\n"
                 "dump\n"
                 "expect second\n"
                 "expect-not @UI_START_REFUSED\n"
                 "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                 "wait-for @UI_STATES_DISCONNECTED 60\n");
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_TRUE(Contains(world_->ReadFile(UserDefaultsFile()), moved))
        << world_->ReadFile(UserDefaultsFile());
}

}  // namespace
}  // namespace pelk::e2e
