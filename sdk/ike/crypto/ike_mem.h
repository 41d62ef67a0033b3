// Module id under which the IKE's crypto records are allocated (VOS_Malloc).
#pragma once

#include <cstdint>

namespace ike {

inline constexpr uint32_t IKE_MEM_MID = 0x1600000;

}  // namespace ike
