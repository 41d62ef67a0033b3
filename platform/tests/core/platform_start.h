// Starts the pieces of the platform that memory tests need, once per process.
#pragma once

#include <gtest/gtest.h>

#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_handle.h"
#include "platform/core/vos_mempt.h"

namespace pelk::test {

inline void StartMemory() {
    static const bool started = [] {
        EXPECT_EQ(vosHandleInit(nullptr), 0u);
        EXPECT_EQ(vosMemPtInit(nullptr), 0u);
        EXPECT_EQ(KZQ_MemInit(nullptr), 0u);
        return true;
    }();
    (void)started;
}

}  // namespace pelk::test
