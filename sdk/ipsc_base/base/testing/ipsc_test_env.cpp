/*
 * Brings up the platform for test programs and offers two probes into its memory: free partition
 * space and block reference counts. Each start-up sits in a static initialiser, so repeated or
 * concurrent calls run it once.
 */
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

#include "platform/alloc/vos_dlm.h"
#include "platform/clock/vos_cputick.h"
#include "platform/compat/vos_start.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_handle.h"
#include "platform/core/vos_mempt.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ipsc {
void StartMemoryForTest() {
    static const bool started = [] {
        (void)vosHandleInit(nullptr);
        (void)vosMemPtInit(nullptr);
        (void)KZQ_MemInit(nullptr);
        return true;
    }();
    (void)started;
}

void StartPlatformForTest() {
    static const bool started = [] {
        (void)pelk_test::UseProcessStateFolder("pelk-ipsc");
        // Installed before VOS_Start, so the tick source is in place when the platform comes up.
        vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
        return VOS_Start() == 0;
    }();
    (void)started;
}

uint64_t EngineMemoryFree() {
    return VOS_MemPtFreeSizeGet(g_ucKzqBlockPtNo.load());
}

uint32_t ShareBlockForTest(void *block) {
    if (block == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    // The reference count is reached from the block's head, which lies VOS_MEMPT_HEAD_SIZE bytes
    // before the caller's pointer.
    return DLM_IncRef(static_cast<uint8_t *>(block) - VOS_MEMPT_HEAD_SIZE);
}

}  // namespace pelk::ipsc
