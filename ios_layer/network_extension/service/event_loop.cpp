/*
 * Runs descriptor handlers, one-shot timers and tasks from other threads on whichever thread calls
 * run(). Each round drains the posted tasks, sleeps in epoll_wait until a descriptor is ready or
 * the earliest timer is due, hands out the events and then runs the due timers. An event leads
 * through its tag to a descriptor and from there to a handler. Only the posted tasks sit behind a
 * mutex; watches and timers have none and belong to the loop's thread.
 */
#include "ios_layer/network_extension/service/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {
namespace {

// The wake-up descriptor's tag; watched descriptors get tags from 1 up.
constexpr uint64_t kWakeTag = 0;
constexpr int kMaxEvents = 32;

}  // namespace

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (valid()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
            // A constructor cannot return failure: without its wake-up descriptor the loop reports
            // itself through valid().
            wake_.reset();
        }
    }
}

// The caller keeps owning fd. Watching a descriptor twice fails in epoll_ctl and leaves the first
// watch in place.
bool EventLoop::watch(int fd, uint32_t events, IoHandler handler) {
    const uint64_t tag = next_tag_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        foundation_log(LogLevel::kError, "pelkvpnd: watching descriptor %d failed: %s", fd,
                       std::strerror(errno));
        return false;
    }
    watches_[fd] = Watch{tag, std::make_shared<IoHandler>(std::move(handler))};
    fd_of_tag_[tag] = fd;
    return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        return false;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = it->second.tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

// Call this before closing fd, as epoll is told by number. Events for it already fetched in this
// round then find no tag and are skipped.
void EventLoop::unwatch(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        return;
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    fd_of_tag_.erase(it->second.tag);
    watches_.erase(it);
}

EventLoop::TimerId EventLoop::after(std::chrono::milliseconds delay, Task task) {
    const TimerId id = next_timer_++;
    const Clock::time_point due = Clock::now() + delay;
    // The id in the key keeps timers due at the same instant apart and runs them in the order they
    // were made.
    timers_.emplace(std::make_pair(due, id), std::move(task));
    timer_due_[id] = due;
    return id;
}

void EventLoop::cancel(TimerId id) {
    auto it = timer_due_.find(id);
    if (it == timer_due_.end()) {
        return;
    }
    timers_.erase(std::make_pair(it->second, id));
    timer_due_.erase(it);
}

void EventLoop::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(post_mu_);
        posted_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is readable already and the loop will
    // wake.
    if (::write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
        foundation_log(LogLevel::kError, "pelkvpnd: loop wake-up failed: %s", std::strerror(errno));
    }
}

int EventLoop::next_timeout_ms() const {
    if (timers_.empty()) {
        return -1;
    }
    // Rounded up: 0.4 ms cut to 0 would make the loop spin until the timer is due.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
    if (wait.count() <= 0) {
        return 0;
    }
    return wait.count() > INT_MAX ? INT_MAX : static_cast<int>(wait.count());
}

void EventLoop::run_due_timers() {
    const Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto it = timers_.begin();
        Task task = std::move(it->second);
        // Out of both maps before it runs, so the task may cancel its own id or add timers.
        timer_due_.erase(it->first.second);
        timers_.erase(it);
        task();
    }
}

void EventLoop::run_posted() {
    for (;;) {
        std::vector<Task> tasks;
        {
            std::lock_guard<std::mutex> lock(post_mu_);
            // Swapped out so that tasks run without the lock and may post; what they post runs in
            // the next pass.
            tasks.swap(posted_);
        }
        if (tasks.empty()) {
            return;
        }
        for (Task &task : tasks) {
            task();
        }
    }
}

void EventLoop::run() {
    quit_ = false;
    epoll_event events[kMaxEvents];
    while (!quit_) {
        run_posted();
        // A posted task may have quit; epoll_wait could otherwise sleep with nothing left to wake
        // it.
        if (quit_) {
            break;
        }
        const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, next_timeout_ms());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            foundation_log(LogLevel::kError, "pelkvpnd: epoll_wait failed: %s",
                           std::strerror(errno));
            return;
        }
        for (int i = 0; i < n && !quit_; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                uint64_t count;
                while (::read(wake_.get(), &count, sizeof count) > 0) {
                }
                continue;
            }
            auto fd = fd_of_tag_.find(tag);
            if (fd == fd_of_tag_.end()) {
                continue;
            }
            // The handler stays alive through its call even if it unwatches
            // its own descriptor.
            std::shared_ptr<IoHandler> handler = watches_[fd->second].handler;
            (*handler)(events[i].events);
        }
        run_due_timers();
    }
}

}  // namespace pelk::ios::ne
