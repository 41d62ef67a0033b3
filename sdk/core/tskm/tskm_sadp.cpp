#include <cstdint>
#include <cstdio>

#include "sdk/core/tskm/tskm.h"
#include "platform/compat/vos_kzq.h"

namespace {

// Source line the creation failure has always reported.
constexpr int kSadpCreateLine = 13;

}  // namespace

uint32_t SADP_Task_Create(const char *name, void *argument, vos_task_entry_fn entry,
                          vos_task_id *id) {
    // Only the first of the four task arguments is used.
    const uint64_t args[4] = {reinterpret_cast<uintptr_t>(argument), 0, 0, 0};
    if (VOS_T_Create(name, TSKM_TASK_PRIORITY, 0, 0, args, entry, id) != 0) {
        std::printf("%s is error####### in line:%d \r\n", "SADP_Task_Create", kSadpCreateLine);
        return 1;
    }
    return 0;
}

vos_task_id SADP_Task_Self() {
    vos_task_id id = 0;
    (void)VOS_T_GetSelfID(&id);
    return id;
}

void SADP_Task_Delay(uint32_t ms) {
    (void)VOS_T_Delay(ms);
}
