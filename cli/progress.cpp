// The progress line: drawn over itself with a carriage return, blanked out at the end.
#include "cli/progress.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace qj {

std::string progressText(const ScanProgress& p, bool building) {
  auto n = [](const std::atomic<std::uint64_t>& v) {
    return std::to_string(v.load(std::memory_order_relaxed));
  };
  std::string s = n(p.directories) + " directories, " + n(p.files) + " files read";
  // Until the walk's totals are both known, the line does not say "0 of 0".
  if (building && p.counted.load(std::memory_order_acquire)) {
    s += ", " + n(p.groupsBuilt) + " of " + n(p.groups) + " groups, " + n(p.itemsBuilt) + " of " +
         n(p.items) + " items written";
  }
  return s;
}

// A few times a second; a run that is over within the first quarter of a second shows nothing.
constexpr std::chrono::milliseconds kInterval(250);

ProgressLine::ProgressLine(const ScanProgress& progress)
    : ProgressLine(progress, kInterval,
                   platform::stderrIsTerminal() ? Writer(platform::writeErr) : Writer(),
                   platform::stderrColumns()) {}

ProgressLine::ProgressLine(const ScanProgress& progress, std::chrono::milliseconds interval,
                           Writer write, unsigned columns)
    : progress_(progress), interval_(interval), write_(std::move(write)), columns_(columns) {
  if (!write_) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the run goes on without its progress line.
  }
}

void ProgressLine::waiting(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  waitingFor_ = std::move(what);
}

void ProgressLine::building() {
  std::lock_guard<std::mutex> lock(mu_);
  building_ = true;
  waitingFor_.clear();
}

void ProgressLine::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Blanked from a fixed run of spaces: nothing is allocated, even where memory ran out.
  static constexpr char kSpaces[] =
      "                                                                ";
  if (shown_ > 0) {
    write_("\r");
    for (std::size_t left = shown_; left > 0;) {
      const std::size_t n = std::min(left, sizeof kSpaces - 1);
      write_(std::string_view(kSpaces, n));
      left -= n;
    }
    write_("\r");
    shown_ = 0;
  }
}

void ProgressLine::run() {
  std::unique_lock<std::mutex> lock(mu_);
  try {
    while (!wake_.wait_for(lock, interval_, [&] { return stopping_; })) draw();
  } catch (...) {
    // Out of memory for a line of text: the run goes on without its progress line.
  }
}

void ProgressLine::draw() {
  std::string text = "\r";
  text += waitingFor_.empty() ? progressText(progress_, building_) : waitingFor_;
  // A line wider than the terminal would wrap, and a carriage return could no longer take it
  // back: it is cut to the width.
  if (columns_ > 1 && text.size() > columns_) text.resize(columns_);
  // A shorter line than the one before leaves no tail of it behind.
  const std::size_t length = text.size() - 1;
  if (length < shown_) text.append(shown_ - length, ' ');
  write_(text);
  shown_ = length > shown_ ? length : shown_;
}

}  // namespace qj
