/*
 * Gives the service its devices, its extension and a sink for its settings, all inside the calling
 * process. The three pieces share one PlatformLog, each through a shared_ptr, so it lives at least
 * as long as they do. Descriptors and settings go from the service's calls into the log, where a
 * test picks them up or steers what happens next.
 */
#include "ios_layer/network_extension/tests/in_process_platform.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/tests/test_provider.h"

namespace pelk::ios::test {
namespace {

class PairTun final : public ne::TunFactory {
public:
    explicit PairTun(std::shared_ptr<PlatformLog> log) : log_(std::move(log)) {}

    std::optional<ne::TunDevice> create(std::string *why) override {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
            *why = "socketpair failed";
            return std::nullopt;
        }
        ne::TunDevice tun;
        tun.fd.reset(pair[0]);
        tun.name = "faketun" + std::to_string(next_);
        // The name used next_ before this increment, so the two agree: the first device is
        // faketun0 with index 1000, the second faketun1 with 1001.
        tun.ifindex = 1000 + next_++;
        std::lock_guard<std::mutex> lock(log_->mu);
        log_->far_ends[tun.name].reset(pair[1]);
        return tun;
    }

private:
    std::shared_ptr<PlatformLog> log_;
    int next_ = 0;
};

// The provider host on a thread; its end is announced on an eventfd.
class ThreadProcess final : public ne::ProviderProcess {
public:
    // control_ duplicates the channel before the thread takes the original, so terminate() does
    // not depend on a descriptor number the thread may have closed.
    explicit ThreadProcess(ne::UniqueFd channel)
        : exit_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          control_(::fcntl(channel.get(), F_DUPFD_CLOEXEC, 0)) {
        const int fd = channel.release();
        thread_ = std::thread([this, fd] {
            status_ = run_packet_tunnel_provider_on(fd, make_test_provider);
            // Written after status_ is stored, so exit_fd() turns readable only once there is a
            // status to reap.
            const uint64_t one = 1;
            (void)!::write(exit_.get(), &one, sizeof one);
        });
    }
    ~ThreadProcess() override {
        kill();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int exit_fd() const override { return exit_.get(); }
    // Blocks until the thread has ended. The join also makes the thread's write of status_ visible
    // here, and a second call gives the same status.
    bool reap(int *status) override {
        if (thread_.joinable()) {
            thread_.join();
        }
        *status = status_;
        return true;
    }
    // The thread ends when its channel does.
    void terminate() override { ::shutdown(control_.get(), SHUT_RDWR); }
    void kill() override { terminate(); }
    long id() const override { return 0; }

private:
    ne::UniqueFd exit_;
    ne::UniqueFd control_;
    std::thread thread_;
    int status_ = 0;
};

class ThreadLauncher final : public ne::ProviderLauncher {
public:
    explicit ThreadLauncher(std::shared_ptr<PlatformLog> log) : log_(std::move(log)) {}

    std::unique_ptr<ne::ProviderProcess> launch(ne::UniqueFd channel, std::string *) override {
        {
            std::lock_guard<std::mutex> lock(log_->mu);
            log_->extension_channels.emplace_back(::fcntl(channel.get(), F_DUPFD_CLOEXEC, 0));
        }
        return std::make_unique<ThreadProcess>(std::move(channel));
    }

private:
    std::shared_ptr<PlatformLog> log_;
};

class RecordingApplier final : public ne::NetworkApplier {
public:
    explicit RecordingApplier(std::shared_ptr<PlatformLog> log) : log_(std::move(log)) {
        ++log_->appliers_alive;
    }
    ~RecordingApplier() override {
        clear();
        --log_->appliers_alive;
    }

    std::optional<std::string> apply(const ne::TunDevice &,
                                     const ne::ValidatedSettings &settings) override {
        // Clearing first makes a replacement read "clear", "apply" in the log, and leaves nothing
        // applied when the new settings fail.
        clear();
        // exchange() resets the flag as it reads it, so setting it once fails one application.
        if (log_->fail_apply.exchange(false)) {
            return std::string("told to fail");
        }
        applied_ = true;
        log_->applied.add(settings);
        log_->events.add("apply");
        return std::nullopt;
    }
    void clear() override {
        // With nothing applied no event is added, so the destructor after an explicit clear()
        // leaves no second "clear".
        if (applied_) {
            applied_ = false;
            log_->events.add("clear");
        }
    }

private:
    std::shared_ptr<PlatformLog> log_;
    bool applied_ = false;
};

}  // namespace

ne::ServicePlatform in_process_platform(std::shared_ptr<PlatformLog> log) {
    ne::ServicePlatform p;
    p.tun = std::make_unique<PairTun>(log);
    p.launcher = std::make_unique<ThreadLauncher>(log);
    p.make_applier = [log] { return std::make_unique<RecordingApplier>(log); };
    return p;
}

}  // namespace pelk::ios::test
