// pelk-e2e-app: the app's part of the demo and the benchmark, until the app
// itself can be scripted. With PELK_HOME and PELK_RUNTIME_DIR of the running
// pelkvpnd:
//
//   pelk-e2e-app connect SERVER PORT USER [TRANSFER_MODE [GM]]
//       saves the configuration "e2e", starts it with the profile (password
//       from $PELK_E2E_PASSWORD, never an argument) and waits until it is
//       connected; prints the extension's result record.
//   pelk-e2e-app disconnect   stops it and waits until it is disconnected
//   pelk-e2e-app result       prints the extension's latest result record
//
// Exit status 0, 1 when a wait ran out or the service refused, 64 usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service_client.h"
#include "tests/e2e/e2e_app.h"

namespace {

using pelk::e2e::Manager;

constexpr std::chrono::seconds kConnectBound{60};
constexpr std::chrono::seconds kDisconnectBound{40};

int usage() {
    std::fprintf(stderr,
                 "usage: pelk-e2e-app connect SERVER PORT USER [TRANSFER_MODE [GM]]\n"
                 "       pelk-e2e-app disconnect | result\n");
    return 64;
}

void print_result() {
    const std::optional<std::string> record = pelk::e2e::ResultRecordJson();
    std::printf("result record: %s\n", record ? record->c_str() : "(none)");
}

Manager find_configuration(const std::string &name) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Manager found;
    pelk::ios::NETunnelProviderManager::load_all_from_preferences(
        [&](std::vector<Manager> all, std::optional<pelk::ios::NEError>) {
            std::lock_guard<std::mutex> lock(mu);
            for (const Manager &m : all) {
                if (m->localized_description() == name) {
                    found = m;
                }
            }
            done = true;
            cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    return found;
}

int connect(const std::vector<std::string> &args) {
    if (args.size() < 3 || args.size() > 5) {
        return usage();
    }
    pelk::e2e::Profile profile;
    profile.server = args[0];
    profile.port = args[1];
    profile.user = args[2];
    if (args.size() > 3) {
        profile.transfer_mode = args[3];
    }
    if (args.size() > 4) {
        profile.is_security = args[4];
    }
    const char *password = std::getenv("PELK_E2E_PASSWORD");
    profile.password = password != nullptr ? password : "";
    std::string why;
    Manager m = pelk::e2e::SaveConfiguration(profile, &why);
    std::optional<pelk::ios::Dictionary> options;
    if (m) {
        options = pelk::e2e::StartOptions(profile, &why);
    }
    pelk::e2e::DeleteResultRecord();
    if (!m || !options || !pelk::e2e::Start(m, *options, &why)) {
        std::fprintf(stderr, "pelk-e2e-app: %s\n", why.c_str());
        return 1;
    }
    if (!pelk::e2e::WaitStatus(m, pelk::ios::NEVPNStatus::kConnected, kConnectBound)) {
        std::fprintf(stderr, "pelk-e2e-app: not connected after %lld s\n",
                     static_cast<long long>(kConnectBound.count()));
        print_result();
        return 1;
    }
    std::printf("connected\n");
    print_result();
    return 0;
}

int disconnect() {
    Manager m = find_configuration("e2e");
    if (!m) {
        std::fprintf(stderr, "pelk-e2e-app: no configuration \"e2e\"\n");
        return 1;
    }
    m->connection().stop_vpn_tunnel();
    if (!pelk::e2e::WaitStatus(m, pelk::ios::NEVPNStatus::kDisconnected, kDisconnectBound)) {
        std::fprintf(stderr, "pelk-e2e-app: not disconnected\n");
        return 1;
    }
    std::printf("disconnected\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage();
    }
    pelk::e2e::BecomeApp();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    int status;
    if (command == "connect") {
        status = connect(args);
    } else if (command == "disconnect" && args.empty()) {
        status = disconnect();
    } else if (command == "result" && args.empty()) {
        print_result();
        status = 0;
    } else {
        status = usage();
    }
    pelk::ios::ne::ServiceClient::shared().disconnect();
    return status;
}
