// The memory allocator of a process that scans again and again: a watch, whose every rescan runs
// on threads of its own, is to hold as much after its hundredth rescan as after its first.
#pragma once

namespace qj::platform {

// Made once, before the first scan, by a process that goes on to rescan: keeps the pools the
// allocator holds for threads few, so that the threads of a rescan share the pools of those
// before them rather than each keeping one at its own high-water mark. Costs every scan after it
// a little speed, where its threads contend for a pool.
void fewAllocatorPools();

// Made after each rescan of such a process: hands the memory that the rescan's data freed back to
// the system, rather than keeping it for a next one that may be hours away. After every rescan, not
// only those that wrote: one that finds nothing changed leaves freed memory behind too (a watch
// over 118,000 folders went from 46 to 57 MB in 25 such rescans untrimmed). Under glibc it takes
// some 10 to 40 ms after a rescan of that library, which itself takes a second or more, and the
// playlist is in place before it.
void releaseFreeMemory();

}  // namespace qj::platform
