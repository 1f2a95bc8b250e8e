// Throughput of the playlist serialization on a document the size of a very large library.
//
//   json_bench [--items N] [--groups N] [--reps N]
//
// Builds one Playlist (by default 1,000,000 items in 10,000 groups) with the field values a
// real scan gives, serializes it several times, and prints the document's size and the
// throughput of the best and the median repetition: streamed group by group through one
// reused buffer as a run does it, and as one whole document into a fresh or reused string.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "playlist/json.h"
#include "playlist/model.h"
#include "playlist/output.h"

namespace qj {
namespace {

struct Options {
  long items = 1'000'000;
  long groups = 10'000;
  int reps = 7;
};

bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1) return false;
  out = v;
  return true;
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    long v = 0;
    if (!parseCount(argv[++i], v)) return false;
    if (a == "--items") {
      o.items = v;
    } else if (a == "--groups") {
      o.groups = v;
    } else if (a == "--reps") {
      o.reps = static_cast<int>(std::min(v, 1000L));
    } else {
      return false;
    }
  }
  return o.groups <= o.items;
}

// Fixed-width decimal, as the scanner pads item numbers and the library pads its folder names.
std::string padded(long n, int width) {
  std::string s = std::to_string(n);
  if (s.size() < static_cast<std::size_t>(width))
    s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// Eight hexadecimal digits that differ from group to group, like the digest part of an identifier.
std::string hex8(unsigned long v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  v = (v + 1) * 2654435761UL;
  for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 0xf];
  return s;
}

// Show names as libraries hold them, a few of them outside ASCII, so that the UTF-8 path of the
// string escaping is measured too.
std::string showName(long show) {
  static constexpr std::string_view kNonAscii[] = {"Café", "Ōkami", "Смешарики", "アニメ"};
  if (show % 25 == 7) return std::string(kNonAscii[show % 4]) + " " + padded(show, 3);
  return "Show " + padded(show, 3);
}

std::string escapeSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

Playlist buildPlaylist(const Options& o) {
  const std::string prefix = "http://192.168.1.20:8000/";
  Playlist p = playlistTemplate;
  p.Title = "Local Library";
  std::vector<Group> groups(static_cast<std::size_t>(o.groups));
  long item = 0;
  for (long gi = 0; gi < o.groups; ++gi) {
    Group& g = groups[static_cast<std::size_t>(gi)];
    const std::string show = showName(gi / 10);
    const std::string season = "Season " + padded(gi % 10 + 1, 2);
    const std::string digest = hex8(static_cast<unsigned long>(gi));
    const std::string dirURL = prefix + escapeSpaces(show + "/" + season) + "/";
    g.ID = "g_" + digest + "_" + padded(100 + gi % 900, 3);
    g.Name = show + "/" + season;
    // Spread the items evenly, the remainder over the first groups.
    long count = o.items / o.groups + (gi < o.items % o.groups ? 1 : 0);
    g.Items.resize(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k, ++item) {
      Item& it = g.Items[static_cast<std::size_t>(k)];
      const std::string base = (item % 50 == 25 ? "Épisode " : "Episode ") + padded(k + 1, 3);
      const std::string fileURL = dirURL + escapeSpaces(base);
      it.ID = digest + "_" + padded(100 + item % 900, 3) + "_" + padded(k + 1, 3);
      it.Name = base;
      it.URL = fileURL + (item % 3 == 2 ? ".mkv" : ".mp4");
      it.Type = "mp4";
      if (item % 3 == 0) it.Subtitle.push_back(fileURL + ".srt");
      if (item % 4 == 0) it.Poster = fileURL + "-poster.jpg";
      if (item % 5 == 0) it.Thumbnail = fileURL + "-thumb.png";
      if (item % 7 == 0) it.Chapter = fileURL + ".chapter.json";
    }
  }
  p.Groups = std::move(groups);
  return p;
}

struct Timings {
  std::vector<double> seconds;

  void print(const char* label, double mb) {
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    const double best = seconds.front();
    const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    std::printf("%-18s %10.1f %10.1f %10.1f %10.1f\n", label, best * 1e3, mb / best, median * 1e3,
                mb / median);
  }
};

void writeGroup(PlaylistWriter& w, const Group& g) {
  w.beginGroup(g);
  for (const Item& it : g.Items) w.item(it);
  w.endGroup();
}

// The whole document into one string.
bool timeOnce(const Playlist& p, std::string& out, Timings& t) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  out.clear();
  PlaylistWriter w(out);
  w.begin(p);
  for (const Group& g : *p.Groups) writeGroup(w, g);
  w.end();
  auto t1 = Clock::now();
  t.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
  return true;
}

// The way a run serializes: group by group into one buffer that is emptied whenever it is
// full (here it is dropped instead of written, to time the encoder alone).
bool timeStreamed(const Playlist& p, std::string& buf, Timings& t, std::size_t& bytes) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  buf.clear();
  bytes = 0;
  PlaylistWriter w(buf);
  w.begin(p);
  for (const Group& g : *p.Groups) {
    writeGroup(w, g);
    if (buf.size() >= PlaylistOutput::kBuffer) {
      bytes += buf.size();
      buf.clear();
    }
  }
  w.end();
  bytes += buf.size();
  auto t1 = Clock::now();
  t.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
  return true;
}

int run(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: json_bench [--items N] [--groups N] [--reps N]\n");
    return 2;
  }
  const Playlist p = buildPlaylist(o);

  // Streamed is what a run pays. Whole, fresh: the document in a new string each time, so the
  // first touch of every page is paid too. Whole, reused: one string whose capacity stays.
  Timings fresh;
  Timings warm;
  Timings streamed;
  std::string reused;
  std::string buffer;
  buffer.reserve(2 * PlaylistOutput::kBuffer);
  std::size_t streamedBytes = 0;
  for (int r = 0; r < o.reps; ++r) {
    std::string out;
    if (!timeOnce(p, out, fresh) || !timeOnce(p, reused, warm)) return 1;
    timeStreamed(p, buffer, streamed, streamedBytes);
  }
  if (streamedBytes != reused.size()) {
    std::fprintf(stderr, "json_bench: streamed %zu bytes, whole document %zu\n", streamedBytes,
                 reused.size());
    return 1;
  }
  const double mb = static_cast<double>(reused.size()) / 1e6;
  std::printf("document    %ld items in %ld groups, %zu bytes (%.1f MB), %d reps\n", o.items,
              o.groups, reused.size(), mb, o.reps);
  std::printf("%-18s %10s %10s %10s %10s\n", "buffer", "best ms", "best MB/s", "median ms",
              "median MB/s");
  streamed.print("streamed (a run)", mb);
  fresh.print("whole, fresh", mb);
  warm.print("whole, reused", mb);
  return 0;
}

}  // namespace
}  // namespace qj

int main(int argc, char** argv) { return qj::run(argc, argv); }
