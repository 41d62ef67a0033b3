// Platform start-up for the path's test programs. Every test runs as its own
// process, so each starts what it needs once.
#pragma once

#include <cstdint>

namespace pelk::ipsc {

// Memory partitions and the compatibility memory calls only: no threads.
void StartMemoryForTest();
// The whole platform (clock threads, semaphores, timers), with a private
// state folder that is removed when the process ends.
void StartPlatformForTest();
// Free bytes of the partition behind VOS_Malloc: back at its earlier value
// once every block taken since has been returned.
uint64_t EngineMemoryFree();
// Adds a holder to a platform block, as a second packet sharing the block
// would: its reference count goes up by one. 0 on success.
uint32_t ShareBlockForTest(void *block);

}  // namespace pelk::ipsc
