// The data plane's one lock. It covers the SA database, the active SA pair,
// the expiry list and the crypto map, so that an SA can never be deleted by a
// PF_KEY request while another thread runs a packet through it. The thread
// that holds it may take it again (the outbound path nests), and the lock is
// free for other threads only after the outermost release.
//
// Calls that leave the data plane (PF_KEY notices to the IKE, the completion
// up-call, sends, delivery of inbound packets) are queued with IPSEC_Defer
// while the lock is held and run, in order, right after the outermost
// release: the IKE's notice handler may come back with a PF_KEY request, and
// nothing outside the data plane ever runs under its lock.
#pragma once

#include <cstdint>
#include <functional>

void IPSec_lock();
void IPSec_unlock();
// True when the calling thread holds the lock.
bool IPSec_IsLockedByMe();
// Queues work for the moment the outermost holder releases the lock; without
// the lock held it runs at once.
void IPSEC_Defer(std::function<void()> work);

namespace pelk::ipsec {

class DataPlaneLock {
public:
    DataPlaneLock() { IPSec_lock(); }
    ~DataPlaneLock() { IPSec_unlock(); }
    DataPlaneLock(const DataPlaneLock &) = delete;
    DataPlaneLock &operator=(const DataPlaneLock &) = delete;
};

}  // namespace pelk::ipsec
