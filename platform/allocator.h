// The memory allocator of a process that scans again and again: a watch, whose every rescan runs
// on threads of its own, is to hold as much after its hundredth rescan as after its first.
#pragma once

namespace qj::platform {

// Made once, before the first scan, by a process that goes on to rescan: keeps the pools the
// allocator holds for threads few, so that the threads of a rescan share the pools of those
// before them rather than each keeping one at its own high-water mark. Costs the first scan a
// little speed where its threads contend for a pool.
void fewAllocatorPools();

// Made after each scan of such a process: hands the memory that the scan's data freed back to
// the system, rather than keeping it for a next scan that may be hours away.
void releaseFreeMemory();

}  // namespace qj::platform
