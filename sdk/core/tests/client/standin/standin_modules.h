// Stand-ins for the modules PREF, AUTH, CNEM and IPSC: they register the real
// request numbers and state masks, and answer each request as a test scripts
// it (a result, business events to report, a delay), recording the task type
// and thread each request ran on.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace standin {

struct Event {
    uint32_t type;
    uint32_t code;
};

struct Script {
    int32_t result = 0;
    std::vector<Event> events;  // reported through cadm_bizmsg_callback first
    uint32_t delay_ms = 0;      // then this long before returning
};

struct Call {
    uint32_t module;
    uint32_t ioctl;
    uint32_t task_type;  // tskm_get_selftype() while the module ran
    std::thread::id thread;
    uint64_t sequence;  // order among calls and callbacks, see NextSequence
    uint64_t done;      // the sequence taken just before the module returned
};

// Installs the module and task entries; call before wsdk_env_init.
void Install();
// Removes every script and recorded call.
void Reset();
// The answer of (module, request); unscripted requests give 0 with no event.
void SetScript(uint32_t module, uint32_t ioctl, const Script &script);
std::vector<Call> Calls();
// A process-wide counter shared with the tests' own callbacks.
uint64_t NextSequence();

}  // namespace standin
