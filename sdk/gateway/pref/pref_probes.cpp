#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/pref/pref_ctx.h"

namespace {

std::mutex g_timings_mu;
PrefTimings g_timings;

std::mutex g_current_mu;
SiteFirstConnCTX *g_pstSiteFirstConnCTX = nullptr;

}  // namespace

std::atomic<int32_t> g_iRecvMsgSize{0};

PrefTimings PREF_Get_Timings() {
    std::lock_guard<std::mutex> lock(g_timings_mu);
    return g_timings;
}

void PREF_Set_Timings(const PrefTimings &timings) {
    std::lock_guard<std::mutex> lock(g_timings_mu);
    g_timings = timings;
}

void PrefProbes::start(const std::string &name, std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([name, body = std::move(body)] {
        // Thread names are limited to 15 characters; "S15" and "L4" fit.
        (void)pthread_setname_np(pthread_self(), name.c_str());
        body();
    });
}

void PrefProbes::stop_all() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_.store(true);
        // Only connections past their connect are registered, so each
        // descriptor here is still owned by its probe.
        for (int fd : fds_) {
            (void)::shutdown(fd, SHUT_RDWR);
        }
        threads.swap(threads_);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    fds_.clear();
    stop_.store(false);
}

bool PrefProbes::attach(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_.load() || fd < 0) {
        return false;
    }
    fds_.push_back(fd);
    return true;
}

void PrefProbes::detach(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

SiteFirstConnCTX::~SiteFirstConnCTX() {
    {
        std::lock_guard<std::mutex> lock(g_current_mu);
        if (g_pstSiteFirstConnCTX == this) {
            g_pstSiteFirstConnCTX = nullptr;
        }
    }
    link_probes.stop_all();
    site_probes.stop_all();
    // The proxy record carries the proxy's password.
    pelk::wipe_secret(&stProxy, sizeof(stProxy));
}

SiteFirstConnCTX *pref_current_ctx() {
    std::lock_guard<std::mutex> lock(g_current_mu);
    return g_pstSiteFirstConnCTX;
}

void pref_set_current_ctx(SiteFirstConnCTX *ctx) {
    std::lock_guard<std::mutex> lock(g_current_mu);
    g_pstSiteFirstConnCTX = ctx;
}

void pref_stop_probes(SiteFirstConnCTX *ctx) {
    if (ctx != nullptr) {
        ctx->link_probes.stop_all();
        ctx->site_probes.stop_all();
    }
}

// The link switch keeps the current context for the whole race, so that a
// context is never destroyed under it.
std::unique_lock<std::mutex> pref_lock_current(SiteFirstConnCTX *&ctx) {
    std::unique_lock<std::mutex> lock(g_current_mu);
    ctx = g_pstSiteFirstConnCTX;
    return lock;
}
