// select back end on bit arrays of its own: descriptor d is bit d % 32 of
// 32-bit word d / 32, which is the kernel's layout on little-endian hosts, so
// descriptors beyond FD_SETSIZE work once the arrays have grown.
#include <sys/select.h>

#include <cerrno>
#include <new>

#include <openssl/rand.h>

#include "sdk/core/evloop/evloop_internal.h"

namespace evloop {
namespace {

// Records read and write interest in bit arrays and uses select to find the descriptors that are
// ready. Add and del edit the input arrays; dispatch copies them to the output arrays, lets select
// overwrite those, and passes each ready descriptor to evmap_event_active. The highest descriptor
// added so far bounds both the select call and the scan, and it is not lowered by a delete. The
// state is reached through base->sel, which must be set before add or del runs, and the functions
// are reached through g_selectops.
constexpr size_t words_of(int32_t bytes) {
    return static_cast<size_t>(bytes) / sizeof(uint32_t);
}

void bit_set(std::vector<uint32_t> &bits, int32_t fd) {
    // Descriptor 37 lands in word 37 / 32 = 1 at bit 37 % 32 = 5, mask 0x20. The arrays must
    // already be long enough to cover fd.
    bits[static_cast<size_t>(fd) / 32] |= 1u << (static_cast<uint32_t>(fd) % 32);
}

void bit_clear(std::vector<uint32_t> &bits, int32_t fd) {
    bits[static_cast<size_t>(fd) / 32] &= ~(1u << (static_cast<uint32_t>(fd) % 32));
}

bool bit_test(const std::vector<uint32_t> &bits, int32_t fd) {
    return (bits[static_cast<size_t>(fd) / 32] & (1u << (static_cast<uint32_t>(fd) % 32))) != 0;
}

select_state *select_init(event_base * /*base*/) {
    auto *state = new (std::nothrow) select_state{};
    if (state == nullptr) {
        return nullptr;
    }
    try {
        state->size = kSelectInitialBytes;
        state->read_in.assign(words_of(state->size), 0);
        state->write_in.assign(words_of(state->size), 0);
        state->read_out.assign(words_of(state->size), 0);
        state->write_out.assign(words_of(state->size), 0);
    } catch (const std::bad_alloc &) {
        delete state;
        return nullptr;
    }
    return state;
}

int32_t select_add(event_base *base, int32_t fd, uint32_t /*old_events*/, uint32_t new_events) {
    select_state *state = base->sel;
    if ((new_events & (EV_READ | EV_WRITE)) == 0) {
        return 0;
    }
    if (fd > state->highest) {
        int64_t size = state->size;
        // Descriptor 1023 needs 4096 bytes and still fits; descriptor 3000 needs 12004, so 4096
        // doubles to 8192 and then to 16384.
        while (size < 4 * (static_cast<int64_t>(fd) + 1)) {
            size *= 2;
        }
        if (size != state->size) {
            // size and highest are updated only after all four arrays have grown. If an allocation
            // fails midway, the old highest still fits every array and a later add can try again.
            try {
                state->read_in.resize(words_of(static_cast<int32_t>(size)), 0);
                state->write_in.resize(words_of(static_cast<int32_t>(size)), 0);
                state->read_out.resize(words_of(static_cast<int32_t>(size)), 0);
                state->write_out.resize(words_of(static_cast<int32_t>(size)), 0);
            } catch (const std::bad_alloc &) {
                return -1;
            }
            state->size = static_cast<int32_t>(size);
        }
        state->highest = fd;
    }
    if ((new_events & EV_READ) != 0) {
        bit_set(state->read_in, fd);
    }
    if ((new_events & EV_WRITE) != 0) {
        bit_set(state->write_in, fd);
    }
    return 0;
}

int32_t select_del(event_base *base, int32_t fd, uint32_t /*old_events*/, uint32_t removed) {
    select_state *state = base->sel;
    // A descriptor above highest was never added, and its word may lie beyond the end of the
    // arrays.
    if (fd <= state->highest) {
        if ((removed & EV_READ) != 0) {
            bit_clear(state->read_in, fd);
        }
        if ((removed & EV_WRITE) != 0) {
            bit_clear(state->write_in, fd);
        }
    }
    return 0;
}

int32_t select_dispatch(event_base *base, const evtimeval *wait) {
    if (base == nullptr || wait == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][select dispatch failed][reason:invalid parameter]");
        return -1;
    }
    select_state *state = base->sel;
    if (state == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][select dispatch failed][reason:get select box error]");
        return -1;
    }
    // select overwrites the sets it is given, so it works on copies and the registered interest
    // survives for the next pass.
    state->read_out = state->read_in;
    state->write_out = state->write_in;
    timeval tv{static_cast<time_t>(wait->sec), static_cast<suseconds_t>(wait->usec)};
    // highest starts at 0, so n is at least 1 even with nothing registered, and the remainder
    // taken below never divides by zero.
    const int32_t n = state->highest + 1;
    const int rc = ::select(n, reinterpret_cast<fd_set *>(state->read_out.data()),
                            reinterpret_cast<fd_set *>(state->write_out.data()), nullptr, &tv);
    if (rc == -1) {
        // errno is saved first because the log call may change it before the test below.
        const int err = errno;
        DDM_LOG(kFrame, kError, "[%lu][select dispatch failed][reason:select error(%d %d)]", -1,
                err);
        // A signal or a transient shortage only costs this pass.
        return (err == EINTR || err == EAGAIN) ? 0 : -1;
    }
    if (rc == 0) {
        return 0;
    }
    // The scan starts at a random descriptor so that a busy low descriptor
    // cannot always run first.
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) <= 0) {
        r = 0;
    }
    uint32_t i = r % static_cast<uint32_t>(n);
    for (int32_t visited = 0; visited < n; ++visited) {
        // The index advances before it is used, so the scan begins one past the remainder. With n
        // = 5 and r = 7, i starts at 2 and the order is 3, 4, 0, 1, 2, which visits each
        // descriptor once.
        i = (i + 1 == static_cast<uint32_t>(n)) ? 0 : i + 1;
        const auto fd = static_cast<int32_t>(i);
        uint32_t ready = 0;
        if (bit_test(state->read_out, fd)) {
            ready |= EV_READ;
        }
        if (bit_test(state->write_out, fd)) {
            ready |= EV_WRITE;
        }
        if (ready != 0) {
            evmap_event_active(base, fd, ready);
        }
    }
    return 0;
}

void select_release(event_base *base) {
    delete base->sel;
    base->sel = nullptr;
}

}  // namespace

// The entries are positional and must follow the field order of selectops. add and del have the
// same signature, so swapping them would still compile.
const selectops g_selectops = {select_init, select_release, select_add, select_del,
                               select_dispatch};

}  // namespace evloop
