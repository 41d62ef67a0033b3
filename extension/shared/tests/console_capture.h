// The console lines the code under test wrote, for the tests of the
// extension, its shared code and the app: point the console writer at
// ConsoleCapture::write and read the lines back. Threads of the code under
// test write while a test reads, so every access takes the lock.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace pelk::ext::test {

class ConsoleCapture {
public:
    static void write(const char *line) {
        std::lock_guard<std::mutex> lock(mu());
        lines().emplace_back(line);
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mu());
        lines().clear();
    }
    // True when some line contains text.
    static bool has(const std::string &text) {
        std::lock_guard<std::mutex> lock(mu());
        return std::any_of(lines().begin(), lines().end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
    // True when some line is exactly line.
    static bool saw(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu());
        return std::find(lines().begin(), lines().end(), line) != lines().end();
    }
    static std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mu());
        return lines();
    }

private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
};

}  // namespace pelk::ext::test
