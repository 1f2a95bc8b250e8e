// qjscan: turns a folder tree of audio and video files into one playlist for the player.
#include <cstdlib>

#include "cli/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // The C++ runtime takes the object of every exception it throws from the heap, and falls back
  // on a pool it set aside as the process started only where that fails. In an address space so
  // tight that not even the pool could be had, the first allocation that fails cannot throw
  // std::bad_alloc, and the process aborts. So before anything else the heap is asked for a
  // little more than that pool, and below the size the allocator maps on its own, so that it
  // would come from where the pool did: where it cannot be had, the run ends as any run out of
  // memory does, with its line written from a constant. Volatile, so that the compiler cannot
  // drop the request as one whose memory goes unused.
  constexpr std::size_t kRoomToFail = std::size_t{96} << 10;
  void* volatile room = std::malloc(kRoomToFail);
  if (room == nullptr) {
    qj::platform::writeErr("scan failed: out of memory\n");
    return 1;
  }
  std::free(room);
  return qj::runMain(argc, argv);
}
