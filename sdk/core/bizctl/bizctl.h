// Business control: asynchronous module messages that carry a control code
// from one module to another, and CADM's side of the exit protocol of a
// logout.
//
// Exit protocol (all CADM handling runs on the CADM thread):
//   40 AUTH -> CADM   the user logs out: CADM tells every module with live
//                     state to end (41) and waits for their 43s;
//   41 CADM -> module end your work for this client;
//   42 CADM -> AUTH   every module has ended (or the wait ran out);
//   43 module -> CADM my state changed (ended: context status 4);
//   44 AUTH -> CADM   the exit is complete: client status 1, and the exit-end
//                     hook reports the logout result.
// The wait for the 43s is bounded; a logout that starts no exit protocol (no
// AUTH context, or a login still pending) is settled by CADM directly, so
// every logout ends with one call of the exit-end hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"

// Message header: six words, then `length` payload bytes.
struct bizctl_msg {
    uint32_t kind;       // SCHED_MSG_BIZCTL
    uint32_t target;     // module id 0..9
    uint32_t client_id;  // client id
    uint32_t source;     // module id 0..9
    uint32_t code;       // BIZCTL_* below
    uint32_t length;     // payload bytes after the header
};
inline constexpr size_t BIZCTL_HEAD = sizeof(bizctl_msg);

// Longest wait for the modules' 43s before the exit goes on without them.
inline constexpr uint32_t BIZCTL_EXIT_WAIT_MS = 10000;

// A new cleared message with source, code and a copy of the payload; NULL
// when the source is above 9, the payload is missing for a non-zero length,
// or the allocation fails. Free with bizctl_free.
bizctl_msg *bizctl_new(uint32_t source, uint32_t code, const void *payload, uint32_t length);
void bizctl_free(bizctl_msg *message);

// Fills kind, target and client id and posts a copy to the target's task.
// -1 when client or message is missing, the target is 10 or more or has no
// row, or its context for the client is none (0) or ended (4); else the
// post's result.
int32_t sched_bizctl_send(wsdk_client *client, uint32_t target, bizctl_msg *message);
// Builds, sends and frees a message without payload.
int32_t cadm_bizctl_send(wsdk_client *client, uint32_t source, uint32_t target, uint32_t code);

// CADM's handling of a business-control message (40, 43, 44 and its own 45,
// 46); 0 when the client exists, -1 for a missing or short message or client.
int32_t cadm_bizctl_proc(void *message);

// Called on the CADM thread when an exit ends, with the result 44.
using bizctl_exit_end_fn = void (*)(wsdk_client *client, uint32_t result);

// Installs the business-control seams of the client layer and the exit-end
// hook (NULL: none). Call before the environment starts.
void bizctl_install(bizctl_exit_end_fn exit_end);
// The bound of the wait for the 43s (tests shorten it); 0 restores 10 s.
void bizctl_exit_wait_set(uint32_t ms);
// The logout request (wsdk_client_logout), followed by a settle message to
// CADM: when the request started no exit protocol (no AUTH context, the
// client still logging in, the request refused), CADM moves the client to
// Init, sets status 1 and calls the exit-end hook itself. Gives the
// request's result; -1 for a missing client.
int32_t bizctl_logout(wsdk_client *client);
// Stops a running wait timer and joins its thread.
void bizctl_shutdown();
