// The real service on a thread of the test process, with a platform the
// test chooses, and the app's side through the shared service client:
// statuses, saves, loads and provider messages with generous bounds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::test {

// The iOS layer's log lines while it lives. A line logged while the hook is
// taken away still lands: a call in progress keeps its copy of the hook, and
// the hook shares the lines it adds to.
class LogLines {
public:
    LogLines() {
        set_foundation_log_hook(
            [lines = lines_](LogLevel, std::string_view l) { lines->add(std::string(l)); });
    }
    ~LogLines() { set_foundation_log_hook({}); }
    bool wait_for(const std::string &text) {
        return lines_->wait_until([&](const std::vector<std::string> &v) {
            return std::any_of(v.begin(), v.end(), [&](const std::string &l) {
                return l.find(text) != std::string::npos;
            });
        });
    }
    std::string all() const {
        std::string out;
        for (const std::string &l : lines_->values()) {
            out += l + "\n";
        }
        return out;
    }

private:
    std::shared_ptr<Recorder<std::string>> lines_ = std::make_shared<Recorder<std::string>>();
};

class ServiceHarness : public AppSideTest {
protected:
    using PlatformMaker = std::function<ne::ServicePlatform()>;

    void TearDown() override {
        AppSideTest::TearDown();
        if (service_) {
            service_->request_shutdown();
            thread_.join();
            service_.reset();
        }
    }

    // Starts the service; options start from the test's folders.
    void start_service(PlatformMaker make_platform,
                       const std::function<void(ne::ServiceOptions &)> &adjust = {}) {
        if (!env_) {
            env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", tmp_.file("run"));
        }
        ne::ServiceOptions o;
        o.state_dir = tmp_.path();
        o.runtime_dir = tmp_.file("run");
        o.user = ::geteuid();
        o.group = ::getegid();
        if (adjust) {
            adjust(o);
        }
        service_ = std::make_unique<ne::Service>(o);
        std::string why;
        ASSERT_TRUE(service_->open([&](const ne::PrivateDir &) { return make_platform(); }, &why))
            << why;
        thread_ = std::thread([this] { service_->run(); });
        observe_statuses();
    }

    std::string socket_path() const { return tmp_.file("run") + "/" + ne::kServiceSocketName; }

    TempDir tmp_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<ne::Service> service_;
    std::thread thread_;
};

}  // namespace pelk::ios::test
