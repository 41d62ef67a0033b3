/*
 * Keeps three process-wide function pointers through which the follow-up flows report results,
 * send exit codes to CADM and queue host identity steps, and adds small helpers for building
 * requests. The wrappers load their pointer at each call, so a replacement set by a setter counts
 * from the next call on. Setting null brings back the default reporter or exit sender, while the
 * step poster has no default and its callers get false.
 */
#include <atomic>
#include <cstdio>
#include <cstring>

#include "sdk/core/client/cadm.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/authflow/cauth_flow_util.h"
#include "platform/compat/vos_sock.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

void default_exit_send(wsdk_client *client, uint32_t code) {
    // The client layer's business control seam: from AUTH to CADM.
    ctx_send_updatestatus(client, SCHED_MOD_AUTH, code);
}

std::atomic<cauth_direct_report_fn> g_report{&cadm_bizmsg_callback};
std::atomic<cauth_exit_send_fn> g_exit_send{&default_exit_send};
std::atomic<cauth_step_post_fn> g_step_post{nullptr};

}  // namespace

void cauth_flow_set_reporter(cauth_direct_report_fn report) {
    g_report = report != nullptr ? report : &cadm_bizmsg_callback;
}

void cauth_flow_set_exit_sender(cauth_exit_send_fn send) {
    g_exit_send = send != nullptr ? send : &default_exit_send;
}

void cauth_flow_set_step_poster(cauth_step_post_fn post) {
    g_step_post = post;
}

namespace cauth_flow {

bool os_line(char *out) {
    char os_type[64] = {};
    // The size passed leaves out the last byte of the zeroed array, so the text still ends in a
    // zero if the call fills its whole room.
    if (VOS_Get_OSType(os_type, sizeof(os_type) - 1) != 0) {
        return false;
    }
    return fits(std::snprintf(out, kOsLineSize, "OS=%s\r\n", os_type), kOsLineSize);
}

bool gateway_host(const CAuthCtx *ctx, char *out) {
    std::memset(out, 0, kHostSize);
    int32_t port = 0;
    return JRV_ParseUrl(ctx->szGateway, out, &port) == 0 && out[0] != '\0';
}

bool fits(int n, size_t room) {
    // snprintf returns the length it wanted without the terminating zero, so for 256 bytes of room
    // 255 fits and 256 is already a cut text.
    return n >= 0 && static_cast<size_t>(n) < room;
}

void report_direct(const CAuthCtx *ctx, uint32_t type, uint32_t code) {
    report_direct_id(cauth_client_id(ctx), type, code);
}

void report_direct_id(uint32_t client_id, uint32_t type, uint32_t code) {
    (void)g_report.load()(client_id, SCHED_MOD_AUTH, type, code);
}

void exit_send(wsdk_client *client, uint32_t code) {
    g_exit_send.load()(client, code);
}

bool step_post(uint32_t client_id, uint32_t value) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the poster in between.
    cauth_step_post_fn post = g_step_post.load();
    if (post == nullptr) {
        return false;
    }
    post(client_id, value);
    return true;
}

}  // namespace cauth_flow
