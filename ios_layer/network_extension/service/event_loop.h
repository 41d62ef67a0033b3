// The service's one thread: descriptors watched with epoll, one-shot timers,
// and tasks handed in from other threads. Handlers run on the loop's thread
// one at a time, so the service's state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {

class EventLoop {
public:
    using IoHandler = std::function<void(uint32_t events)>;
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    bool valid() const { return epoll_.valid() && wake_.valid(); }

    // Calls handler with the epoll events each time fd is ready. A handler
    // may watch, change and unwatch any descriptor, its own included.
    bool watch(int fd, uint32_t events, IoHandler handler);
    bool modify(int fd, uint32_t events);
    void unwatch(int fd);

    // Runs task once delay has passed; 0 is never handed out.
    TimerId after(std::chrono::milliseconds delay, Task task);
    void cancel(TimerId id);

    // Runs task on the loop's thread after the current handler; callable
    // from any thread.
    void post(Task task);

    // Runs until quit().
    void run();
    // Makes run() return after the current handler; loop thread only.
    void quit() { quit_ = true; }

private:
    using Clock = std::chrono::steady_clock;

    struct Watch {
        uint64_t tag;
        std::shared_ptr<IoHandler> handler;
    };

    int next_timeout_ms() const;
    void run_due_timers();
    void run_posted();

    UniqueFd epoll_;
    UniqueFd wake_;
    std::unordered_map<int, Watch> watches_;
    // epoll hands back the tag; a tag outlives no unwatch, so an event for a
    // descriptor number already reused reaches nobody.
    std::unordered_map<uint64_t, int> fd_of_tag_;
    uint64_t next_tag_ = 1;
    std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
    std::unordered_map<TimerId, Clock::time_point> timer_due_;
    TimerId next_timer_ = 1;
    std::mutex post_mu_;
    std::vector<Task> posted_;
    bool quit_ = false;
};

}  // namespace pelk::ios::ne
