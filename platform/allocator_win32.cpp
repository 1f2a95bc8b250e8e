// The allocator's pools and free memory on Windows: nothing to do. The C runtime allocates from
// the process heap, one heap shared by every thread (its low-fragmentation front end keeps
// buckets by size, not by thread), which decommits the free pages above its own threshold.
#include "platform/allocator.h"

namespace qj::platform {

void fewAllocatorPools() {}

void releaseFreeMemory() {}

}  // namespace qj::platform
