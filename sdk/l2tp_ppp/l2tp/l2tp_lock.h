// The one lock of the L2TP layer. Every entry (the controller's calls, the
// received datagrams, data from PPP) and every timer callback runs under it,
// so the send ring, the counters and the tunnel and call records are only
// touched by one thread at a time. It is re-entrant: a received message that
// makes this side send, or a retransmission that gives up and stops the
// tunnel, enters it again on the same thread.
#pragma once

#include <condition_variable>
#include <mutex>

std::recursive_mutex &L2TP_Lock();

using L2TP_LockGuard = std::lock_guard<std::recursive_mutex>;

// Signalled under the lock whenever an acknowledgement empties the tunnel's
// send window: the stop waits on it for the acknowledgement of its StopCCN.
std::condition_variable_any &L2TP_SendWindowEmptied();
