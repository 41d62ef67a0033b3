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
        Store &s = store();
        std::lock_guard<std::mutex> lock(s.mu);
        s.lines.emplace_back(line);
    }
    static void clear() {
        Store &s = store();
        std::lock_guard<std::mutex> lock(s.mu);
        s.lines.clear();
    }
    // True when some line contains text.
    static bool has(const std::string &text) {
        return any([&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
    // True when some line is exactly line.
    static bool saw(const std::string &line) {
        return any([&](const std::string &l) { return l == line; });
    }
    static std::vector<std::string> all() {
        Store &s = store();
        std::lock_guard<std::mutex> lock(s.mu);
        return s.lines;
    }

private:
    struct Store {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    // Never destroyed: threads of the code under test may still write while
    // the process exits.
    static Store &store() {
        static auto *s = new Store;
        return *s;
    }
    template <typename Match>
    static bool any(const Match &match) {
        Store &s = store();
        std::lock_guard<std::mutex> lock(s.mu);
        return std::any_of(s.lines.begin(), s.lines.end(), match);
    }
};

}  // namespace pelk::ext::test
