// The progress line a run shows on a terminal while it scans.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "scanner/scanner.h"

namespace qj {

// What the line says: directories and files read so far, then, once the walk is done, the groups
// and items written of all there are. Files and items move inside a directory too, so that the
// line moves while a huge one is read and built.
std::string progressText(const ScanProgress& progress, bool building);

// Redraws the line on standard error a few times a second, from a thread of its own, and erases
// it when stopped, before anything else is printed. Shown only where standard error is a
// terminal: elsewhere nothing is written at all.
class ProgressLine {
 public:
  using Writer = std::function<void(std::string_view)>;

  explicit ProgressLine(const ScanProgress& progress);
  // Draws through write, first after one interval and then every interval after it, cut to
  // columns characters (0: however long it is).
  ProgressLine(const ScanProgress& progress, std::chrono::milliseconds interval, Writer write,
               unsigned columns = 0);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { stop(); }

  // The line says what the run waits for instead of its counts, until building().
  void waiting(std::string what);
  // The walk is done: from now on the line counts groups as well.
  void building();
  // Erases the line; nothing is drawn afterwards.
  void stop();

 private:
  void run();
  void draw();

  const ScanProgress& progress_;
  std::chrono::milliseconds interval_;
  Writer write_;
  unsigned columns_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool building_ = false;
  std::string waitingFor_;
  std::size_t shown_ = 0;  // characters of the line on the terminal now
  std::thread thread_;
};

}  // namespace qj
