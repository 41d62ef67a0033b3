// What the tunnel and log-collection tests share: a recorder of values
// other threads hand over, a wait for a manager's asynchronous call, the
// stand-in extension's log replies, and the entries of a zip archive.
#pragma once

#include <gtest/gtest.h>
#include <unzip.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/tests/fake_tunnel_managers.h"
#include "ios_layer/foundation/dispatch.h"
#include "platform/tests/support/recorder.h"

namespace pelk::app::test {

// For waits of the test itself (reached only when a case fails).
inline constexpr std::chrono::seconds kEventBound{60};

using pelk_test::Recorder;

// Runs call with a completion and waits for it.
inline bool Await(const std::function<void(std::function<void()>)> &call) {
    ios::Semaphore done;
    call([&done] { done.signal(); });
    return done.wait_for(kEventBound);
}

inline std::string Text(const ios::Data &d) {
    return std::string(d.begin(), d.end());
}

inline ios::Data Bytes(const std::string &s) {
    return ios::Data(s.begin(), s.end());
}

// The "action" of a message body ("" when there is none).
inline std::string ActionOf(const ios::Data &body) {
    const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!j.is_object() || !j.contains("action") || !j["action"].is_string()) {
        return "";
    }
    return j["action"].get<std::string>();
}

inline std::vector<std::string> Actions(const FakeTunnelManagers &fake) {
    std::vector<std::string> out;
    for (const FakeMessage &m : fake.messages()) {
        out.push_back(ActionOf(m.body));
    }
    return out;
}

// The extension's log fetch, answering from a fixed list of replies:
// "clickButton" and "getLogData" each take the next one, and nil follows
// the last.
class LogExtension {
public:
    explicit LogExtension(std::vector<ios::Data> replies) : replies_(std::move(replies)) {}

    static ios::Data File(const std::string &name, const std::string &text) {
        return Bytes(nlohmann::json{{name, text}}.dump(2));
    }

    FakeTunnelManagers::Responder responder() {
        return [this](const FakeMessage &m) -> std::optional<std::optional<ios::Data>> {
            const std::string action = ActionOf(m.body);
            if (action != "clickButton" && action != "getLogData") {
                return std::nullopt;
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (next_ >= replies_.size()) {
                return std::optional<ios::Data>();
            }
            return std::optional<ios::Data>(replies_[next_++]);
        };
    }

private:
    std::mutex mu_;
    std::vector<ios::Data> replies_;
    size_t next_ = 0;
};

// The entries of a zip archive, name to bytes; nothing when it does not
// open as one.
inline std::optional<std::map<std::string, std::string>> ZipEntries(const std::string &path) {
    // minizip cannot open an archive without entries (its end record sits
    // at offset 0, which its search takes for "not found").
    {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (bytes.size() == 22 && bytes.compare(0, 4, "PK\x05\x06") == 0) {
            return std::map<std::string, std::string>{};
        }
    }
    unzFile z = unzOpen64(path.c_str());
    if (z == nullptr) {
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    int rc = unzGoToFirstFile(z);
    while (rc == UNZ_OK) {
        char name[512];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            unzOpenCurrentFile(z) != UNZ_OK) {
            unzClose(z);
            return std::nullopt;
        }
        std::string bytes;
        char buf[8192];
        int n = 0;
        while ((n = unzReadCurrentFile(z, buf, sizeof buf)) > 0) {
            bytes.append(buf, static_cast<size_t>(n));
        }
        const bool read_ok = n == 0 && unzCloseCurrentFile(z) == UNZ_OK;
        if (!read_ok) {
            unzClose(z);
            return std::nullopt;
        }
        out[name] = std::move(bytes);
        rc = unzGoToNextFile(z);
    }
    unzClose(z);
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        return std::nullopt;
    }
    return out;
}

}  // namespace pelk::app::test
