// What every gateway fuzz entry needs once per process: the engine memory
// behind VOS_Malloc, and a log callback that takes every line and drops it,
// so that hostile text also runs through the log formatting.
#pragma once

namespace gateway_fuzz {

void setup();

}  // namespace gateway_fuzz
