/*
 * Checks which texts pass as a version and where the system's name, version and interface version
 * come from. The defaults combine uname with the PELK_SYSTEM_VERSION variable, and a configured
 * SystemInfo then takes their place. The environment and the configured info belong to the whole
 * process, so the tests set or clear the variable themselves before they read.
 */
#include "ios_layer/foundation/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

namespace pelk::ios {
namespace {

TEST(SystemInfo, VersionTexts) {
    struct Case {
        const char *text;
        bool version;
    };
    // One to three numbers joined by single dots pass. "12345" has only digits and still fails, so
    // the length of a number is limited too.
    for (const Case &c : std::vector<Case>{{"9.3", true},
                                           {"10", true},
                                           {"12.4.1", true},
                                           {"1.2.3.4", false},
                                           {"", false},
                                           {"9.", false},
                                           {".9", false},
                                           {"9..3", false},
                                           {"12345", false},
                                           {"9.3a", false},
                                           {"-9", false},
                                           {" 9", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_version_text(c.text), c.version);
    }
}

TEST(SystemInfo, DefaultsComeFromUnameAndTheEnvironment) {
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    struct Case {
        const char *variable;  // nullptr: unset
        std::string interface_version;
    };
    for (const Case &c : std::vector<Case>{{nullptr, "12.4"},
                                           {"9.3", "9.3"},
                                           {"10", "10"},
                                           {"nine", "12.4"},
                                           {"9.3; rm", "12.4"}}) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        if (c.variable) {
            // The final 1 lets setenv overwrite the value left by the row before.
            ASSERT_EQ(setenv("PELK_SYSTEM_VERSION", c.variable, 1), 0);
        } else {
            ASSERT_EQ(unsetenv("PELK_SYSTEM_VERSION"), 0);
        }
        const SystemInfo info = default_system_info();
        EXPECT_EQ(info.name, u.sysname);
        EXPECT_EQ(info.version, u.release);
        // Text that is no version as a whole falls back to 12.4; "9.3; rm" is not cut down to its
        // valid start.
        EXPECT_EQ(info.interface_version, c.interface_version);
    }
    // Keeps the last row's value from reaching tests that run later in the same process.
    unsetenv("PELK_SYSTEM_VERSION");
}

TEST(SystemInfo, ASettingReplacesTheDefaults) {
    unsetenv("PELK_SYSTEM_VERSION");
    // This must come before configure_system_info, and needs a process in which no other info was
    // configured earlier.
    EXPECT_EQ(system_info().interface_version, kDefaultInterfaceVersion);
    configure_system_info(SystemInfo{"Linux", "6.1.0-28-amd64", "9.3"});
    const SystemInfo info = system_info();
    EXPECT_EQ(info.name, "Linux");
    EXPECT_EQ(info.version, "6.1.0-28-amd64");
    EXPECT_EQ(info.interface_version, "9.3");
}

}  // namespace
}  // namespace pelk::ios
