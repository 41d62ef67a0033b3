// pelkclient: the app. Its screens on this terminal for a person, or acted
// out by a script (--script FILE) for tests and the demo. It runs
// unprivileged and reaches the VPN service only through the framework.
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pelkclient/app_delegate.h"
#include "app/pelkclient/app_files.h"
#include "app/pelkclient/program_options.h"
#include "app/pelkclient/quit_signals.h"
#include "app/pelkclient/root_screen.h"
#include "app/pelkclient/script_runner.h"
#include "app/screens/connection/connect_view_controller.h"
#include "app/services/instance_lock.h"
#include "app/services/localized_text.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/documents.h"
#include "extension/shared/ios_layer_logs.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/container.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/security/keychain.h"
#include "ios_layer/uikit/terminal/terminal_loop.h"
#include "ios_layer/uikit/ui_thread.h"
#include "platform/core/pelk_state_dir.h"
#include "ios_layer/user_notifications/user_notifications.h"

namespace {

using namespace pelk;

// How often the script runner takes its next step or looks again.
constexpr std::chrono::milliseconds kScriptTick{20};

// How long the end of the program waits for work still on the global pool,
// and how often it looks.
constexpr std::chrono::seconds kPoolWorkBound{10};
constexpr std::chrono::milliseconds kPoolWorkLook{5};

// The exit status of a program a signal asked to end: 128 and the signal,
// as a shell reports one the signal ended.
constexpr int kExitOnSignalBase = 128;

// The keychain and container identity of the app.
void becomeApp(const ios::Bundle &bundle) {
    ios::set_deliverable_name(ios::kAppDeliverable);
    ext::set_application_container(ext::kAppContainer);
    ios::set_keychain_access_groups(ext::app_keychain_access_groups());
    ext::KeychainBundleInfo info{std::string(ext::kAppBundleIdentifier), std::nullopt};
    if (const ios::Value *v = bundle.object_for_info_key("AppIdentifierPrefix")) {
        if (const std::string *s = v->as_string()) {
            info.app_identifier_prefix = *s;
        }
    }
    ext::KeyChainManager::setBundleInfo(std::move(info));
    ext::route_ios_layer_logs();
}

// Every delivered notice goes to notifications.log and to show(text).
void deliverNoticesTo(std::function<void(const std::string &)> show) {
    const std::string log = app::appFilePath(app::kNotificationsLogName);
    ios::UNUserNotificationCenter::current().set_delivery_sink(
        [log, show = std::move(show)](const ios::UNNotification &n) {
            const std::string line = app::noticeLine(n);
            if (!app::appendLine(log, line)) {
                ext::console("notifications.log cannot be written");
            }
            show(line);
        });
}

// The user opens the newest delivered notice; false when there is none.
bool openLastNotice() {
    ios::UNUserNotificationCenter &center = ios::UNUserNotificationCenter::current();
    const std::vector<ios::UNNotification> delivered = center.delivered_notifications();
    return !delivered.empty() && center.open(delivered.back().request.identifier);
}

// Work handed to the global pool before the screens went away (the status
// poll's last load) reaches the keychain, the files and other objects of
// static storage: it ends before they are destroyed at exit. True when every
// worker is idle and nothing is queued; false when the bound passed first.
bool waitForPoolWork() {
    const auto end = std::chrono::steady_clock::now() + kPoolWorkBound;
    for (;;) {
        const ios::ThreadPool::Stats s = ios::global_pool().stats();
        if (s.queued == 0 && s.idle == s.threads) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(kPoolWorkLook);
    }
}

int runTerminal(app::AppDelegate &delegate) {
    ui::term::TerminalLoop loop;
    // The terminal's own words in the language the person chose.
    loop.view().set_text_lookup(app::localized_text_if_any);
    deliverNoticesTo([&loop](const std::string &line) { loop.view().post_banner(line); });
    loop.on_suspend([&delegate] { delegate.applicationDidEnterBackground(); });
    // Ctrl-N opens the newest notice, as a tap on its banner would; Ctrl-C
    // quits like F10 (raw mode makes it a key, not a signal).
    loop.on_control_key([&loop](char letter) {
        if (letter == 'c') {
            loop.stop();
            return false;
        }
        return letter == 'n' && openLastNotice();
    });
    return loop.run();
}

int runScript(app::AppDelegate &delegate, app::Script script) {
    ui::term::TerminalScreen screen;
    app::ScriptRunner runner(std::move(script), screen,
                             [](const std::string &text) {
                                 std::fwrite(text.data(), 1, text.size(), stdout);
                                 std::fflush(stdout);
                             },
                             {[&delegate] { delegate.applicationDidEnterBackground(); },
                              &openLastNotice, &app::ConnectViewController::firstPollAnswered});
    deliverNoticesTo([&runner](const std::string &line) { runner.post_notice(line); });
    auto timer = ios::main_run_loop().schedule_timer(kScriptTick, true, [&runner](ios::Timer &t) {
        if (runner.step(std::chrono::steady_clock::now()) != app::ScriptRunner::State::kRunning) {
            t.invalidate();
            ios::main_run_loop().stop();
        }
    });
    ios::main_run_loop().run();
    if (timer) {
        timer->invalidate();
    }
    if (runner.state() == app::ScriptRunner::State::kPassed) {
        std::printf("script passed\n");
        return app::kExitOk;
    }
    if (runner.state() == app::ScriptRunner::State::kRunning) {
        std::fprintf(stderr, "pelkclient: the script was stopped before its end\n");
    } else {
        std::fprintf(stderr, "pelkclient: %s\n", runner.failure().c_str());
    }
    return app::kExitScriptFailed;
}

}  // namespace

int main(int argc, char **argv) {
    // Worker threads may outlive main: the crypto library must not clean
    // itself up at exit under them.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::string why;
    const std::optional<app::ProgramOptions> options =
        app::parseProgramOptions(std::vector<std::string>(argv + 1, argv + argc), &why);
    if (!options) {
        std::fprintf(stderr, "pelkclient: %s\n%s", why.c_str(), app::usageText().c_str());
        return app::kExitUsage;
    }
    if (options->help) {
        std::printf("%s", app::usageText().c_str());
        return app::kExitOk;
    }
    if (!options->script_path && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) {
        std::fprintf(stderr,
                     "pelkclient: standard input and output are no terminal; run it in a "
                     "terminal, or act it out with --script FILE\n");
        return app::kExitUsage;
    }
    const std::string resources = app::resourceFolder();
    std::shared_ptr<const ios::Bundle> bundle = ios::Bundle::open(resources);
    if (!bundle || bundle->language_bundle("en") == nullptr) {
        std::fprintf(stderr,
                     "pelkclient: no resource folder at %s (set PELK_RESOURCES to the app's "
                     "resources)\n",
                     resources.c_str());
        return app::kExitEnvironment;
    }
    ios::Bundle::set_main_bundle(bundle);

    std::optional<app::Script> script;
    if (options->script_path) {
        script = app::loadScript(*options->script_path, &why);
        if (!script) {
            std::fprintf(stderr, "pelkclient: %s\n", why.c_str());
            return app::kExitUsage;
        }
    }

    becomeApp(*bundle);
    if (const std::string problem = ios::container_problem(); !problem.empty()) {
        std::fprintf(stderr, "pelkclient: %s\n", problem.c_str());
        return app::kExitEnvironment;
    }
    pid_t holder = 0;
    const std::optional<app::InstanceLock> instance = app::InstanceLock::acquire(
        ios::container_path() + "/" + app::kInstanceLockFile, &holder, &why);
    if (!instance) {
        if (holder != 0) {
            std::fprintf(stderr,
                         "pelkclient: another pelkclient (process %d) runs on the state folder "
                         "%s; use that one, or quit it first\n",
                         static_cast<int>(holder), pelk::state_dir().c_str());
        } else {
            std::fprintf(stderr, "pelkclient: the state folder cannot be claimed: %s\n",
                         why.c_str());
        }
        return app::kExitAlreadyRunning;
    }
    if (!app::routeConsoleToFile()) {
        std::fprintf(stderr, "pelkclient: console.log cannot be opened; no console lines\n");
        ext::set_console_enabled(false);
    }
    ui::claim_ui_thread();

    int status = app::kExitOk;
    app::QuitSignals quitSignals;
    if (!quitSignals.installed()) {
        ext::console("the quit signals cannot be taken: they end the app where it stands");
    }
    {
        app::AppDelegate delegate(app::mainScreenFactory(),
                                  ios::UNUserNotificationCenter::current());
        delegate.didFinishLaunchingWithOptions();
        status = script ? runScript(delegate, std::move(*script)) : runTerminal(delegate);
        ios::UNUserNotificationCenter::current().set_delivery_sink(nullptr);
    }
    if (const int signo = quitSignals.received(); signo != 0) {
        PELK_WRITE_LOG(ext::kLogLevelNotice, "ending on signal %d", signo);
        status = kExitOnSignalBase + signo;
    }
    // A tunnel a fault report started only for the extension's logs has no
    // login and is nobody's once the app is gone: it is stopped before the
    // wait below, which also ends a collection waiting on it.
    if (app::VPNManager::shareInstance()->stopLogOnlyTunnel()) {
        PELK_WRITE_LOG(ext::kLogLevelNotice, "the tunnel started for the logs is stopped at exit");
    }
    if (!waitForPoolWork()) {
        PELK_WRITE_LOG(ext::kLogLevelWarn, "work still running at exit after %lld s",
                       static_cast<long long>(kPoolWorkBound.count()));
    }
    pelk::ios::ne::ServiceClient::shared().disconnect();
    return status;
}
