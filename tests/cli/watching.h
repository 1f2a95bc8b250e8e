// What the end-to-end tests of -watch look at: when the first scan is done, the items of a
// playlist, and how often the watch has listed a folder.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/expected.h"
#include "tests/support/process.h"

namespace qj::watching {

// The closing hint of the first scan's summary: the watch's own lines come after it.
inline const std::string kHintEnd = expected::kArrow + " " + expected::kHome + "\n";

// Whether the first scan's summary is out: the watch's own loop runs from then on.
inline bool started(const testing::RunningTool& tool) {
  return tool.out().find(kHintEnd) != std::string::npos;
}

// The arguments of a watch over root with the prefix P, then extra.
inline std::vector<std::string> watchArgs(const std::string& root,
                                          std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-watch", "-dir", root, "-prefix", "P"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

inline std::string errAndOut(const testing::RunningTool& tool) {
  return "stderr: " + tool.err() + "\nstdout: " + tool.out();
}

// The addresses of the items in a playlist, in document order.
inline std::vector<std::string> urlsIn(const std::string& doc) {
  static const std::regex kUrl("\"url\": \"([^\"]*)\"");
  std::vector<std::string> urls;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), kUrl); it != std::sregex_iterator();
       ++it) {
    urls.push_back((*it)[1].str());
  }
  return urls;
}

// The listings of some folders, as the test's own inotify instance hears of them: every walk of
// the library lists each folder it reads, and so tells a rescan from no rescan without waiting
// for its outcome. The test must not list those folders itself meanwhile.
class Listings {
 public:
  Listings() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~Listings() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  void watch(const std::string& dir) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_ACCESS | IN_ONLYDIR), 0) << dir;
  }
  // How many listings were heard of so far.
  std::size_t seen() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        // A folder listed is an access of the folder itself, which names nothing.
        if ((ev.mask & IN_ACCESS) != 0 && ev.len == 0) ++seen_;
      }
    }
    return seen_;
  }

 private:
  int fd_;
  std::size_t seen_ = 0;
};

}  // namespace qj::watching
