// The watch's rules over a fake clock: when a rescan is due, and what a rescan does with the
// playlist, the change source and the folders it could not watch, over the fake system layer.
#include "cli/watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_system.h"
#include "tests/support/names.h"

namespace qj {
namespace {

using namespace std::chrono_literals;
using platform::NameChange;
using platform::Woken;
using testing::FakeSystem;
using testing::Step;
using Time = RescanSchedule::Time;
using Ms = std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// When a rescan is due.

struct ScheduleStep {
  enum Kind { change, request, scan } kind;
  Ms at;
  Ms end{};  // a scan's
};

ScheduleStep changeAt(Ms t) { return {ScheduleStep::change, t}; }
ScheduleStep requestAt(Ms t) { return {ScheduleStep::request, t}; }
ScheduleStep scanned(Ms from, Ms to) { return {ScheduleStep::scan, from, to}; }

constexpr Ms kNever = Ms::max();
constexpr Ms kAtOnce = Ms::min();

struct ScheduleCase {
  const char* what;
  std::optional<Ms> every;
  std::vector<ScheduleStep> steps;
  Ms due;
  friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.what; }
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, DueWhenTheRulesSay) {
  const ScheduleCase& c = GetParam();
  const Time t0 = Time() + 1000h;
  RescanSchedule s(c.every);
  for (const ScheduleStep& st : c.steps) {
    switch (st.kind) {
      case ScheduleStep::change:
        s.changed(t0 + st.at);
        break;
      case ScheduleStep::request:
        s.requested();
        break;
      case ScheduleStep::scan:
        s.scanned(t0 + st.at, t0 + st.end);
        break;
    }
  }
  const Time due = s.due();
  if (c.due == kNever) {
    EXPECT_EQ(due, Time::max());
  } else if (c.due == kAtOnce) {
    EXPECT_EQ(due, Time::min());
  } else {
    EXPECT_EQ(std::chrono::duration_cast<Ms>(due - t0), c.due);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Watch, Schedule,
    ::testing::Values(
        ScheduleCase{"nothing changed, no interval: never", {}, {scanned(0s, 1s)}, kNever},
        ScheduleCase{"2 s after a change", {}, {scanned(0s, 1s), changeAt(10s)}, 12s},
        ScheduleCase{"each change puts it off",
                     {},
                     {scanned(0s, 1s), changeAt(10s), changeAt(11s), changeAt(11500ms)},
                     13500ms},
        ScheduleCase{"at most 60 s after a burst's first change",
                     {},
                     {scanned(0s, 1s), changeAt(10s), changeAt(40s), changeAt(69s), changeAt(70s)},
                     70s},
        ScheduleCase{
            "no sooner after a rescan than it took", {}, {scanned(0s, 30s), changeAt(31s)}, 60s},
        ScheduleCase{"a rescan's length outweighs the 60 s",
                     {},
                     {scanned(0s, 90s), changeAt(91s), changeAt(92s)},
                     180s},
        ScheduleCase{
            "a quick rescan spaces nothing", {}, {scanned(0s, 100ms), changeAt(100ms)}, 2100ms},
        ScheduleCase{"a rescan ends the burst", {}, {changeAt(5s), scanned(7s, 8s)}, kNever},
        ScheduleCase{"a change while it ran is a new burst",
                     {},
                     {changeAt(5s), scanned(7s, 8s), changeAt(8500ms)},
                     10500ms},
        ScheduleCase{"the interval after the last rescan", 10min, {scanned(0s, 1s)}, 601s},
        ScheduleCase{
            "a change before the interval is up", 10min, {scanned(0s, 1s), changeAt(5s)}, 7s},
        ScheduleCase{"the interval before a burst is still",
                     10s,
                     {scanned(0s, 1s), changeAt(9s), changeAt(10s)},
                     11s},
        ScheduleCase{"the interval spaced by a long rescan", 10s, {scanned(0s, 30s)}, 60s},
        ScheduleCase{"a request comes at once", {}, {scanned(0s, 1s), requestAt(2s)}, kAtOnce},
        ScheduleCase{"a request outweighs the spacing",
                     {},
                     {scanned(0s, 30s), changeAt(31s), requestAt(31s)},
                     kAtOnce},
        ScheduleCase{"a rescan answers a request",
                     {},
                     {scanned(0s, 1s), requestAt(2s), scanned(2s, 3s)},
                     kNever}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// The watch over the fake system: a change source whose clock moves only as the script says.

constexpr const char* kRoot = "/srv/lib";
constexpr const char* kPlaylist = "/srv/lib/playlist.json";
constexpr const char* kStamp = "2026-12-17 04:30:12";

// The key of a folder's changes: its inode in the fake system.
std::uint64_t keyOf(FakeSystem& fs, const platform::Dir& dir) {
  platform::DirId id;
  EXPECT_FALSE(fs.identify(dir, id));
  return id.inode;
}

std::uint64_t keyOf(FakeSystem& fs, const char* path) {
  platform::Dir d;
  EXPECT_FALSE(fs.open(path, true, d));
  return keyOf(fs, d);
}

// The watch's change source and its stop source: a wait ends with what the test set for the
// time, a request (Woken::requested) asks for a rescan, and at the stop time the source tells a
// stop.
class FakeWatch final : public platform::ChangeWatch, public platform::StopSource {
 public:
  explicit FakeWatch(FakeSystem& fs) : service(*this), fs_(fs) {}

  // The service manager: what it was told, and when.
  struct Service final : platform::ServiceManager {
    explicit Service(FakeWatch& w) : w_(w) {}
    void notify(std::string_view message) override {
      told.push_back({w_.elapsed(), std::string(message)});
    }
    std::optional<std::chrono::microseconds> watchdog() const override { return every; }

    struct Told {
      Ms at;
      std::string message;
      bool operator==(const Told&) const = default;
    };
    std::vector<Told> told;
    std::optional<std::chrono::microseconds> every;

   private:
    FakeWatch& w_;
  } service;

  // At t from the start, act runs (on the fake system, say), and then the wait ends with woken;
  // for Woken::changed with changes given, only if one of them matters; Woken::requested with a
  // rescan asked for.
  void at(Ms t, std::function<void()> act, Woken woken = Woken::changed,
          std::vector<NameChange> changes = {}) {
    events_.push_back(Event{t, std::move(act), woken, std::move(changes)});
  }
  // The watch is stopped at t.
  void stopAt(Ms t) { stopAt_ = t; }
  void scanTakes(Ms d) { scanTakes_ = d; }
  // In each scan, the folders past the first n cannot be watched.
  void watchAtMost(std::size_t n) { most_ = n; }
  void hears(bool h) { hears_ = h; }
  // Each scan finds this part of the library on a share.
  void remote(std::optional<platform::RemotePart> part) { remote_ = std::move(part); }
  // The names each listing leaves out as being written, and whether the scan that met one asks
  // to look again at the next quiet.
  void writing(std::vector<std::string> names, bool recheck = false) {
    writing_ = std::move(names);
    recheck_ = recheck;
  }

  // When each scan began, from the start.
  const std::vector<Ms>& scans() const { return scans_; }
  const std::vector<bool>& completeScans() const { return complete_; }
  std::size_t waits() const { return waits_; }

  bool hearsChanges() const override { return hears_; }
  void beginScan(FunctionRef<void(const NameChange&)>) override {
    scans_.push_back(elapsed());
    watched_ = 0;
    failed_ = 0;
    now_ += scanTakes_;
  }
  void watch(const platform::Dir&, std::string_view) override {
    if (++watched_ > most_) ++failed_;
  }
  void beingWritten(const platform::Dir&, std::vector<std::string>& names) override {
    names = writing_;
  }
  std::optional<std::uint64_t> watchPlaylistFolder(const platform::Dir& dir) override {
    return keyOf(fs_, dir);
  }
  std::size_t descriptors() const override { return 1; }
  platform::WatchReport endPartialScan(const std::vector<std::string>& gone) override {
    partial_.push_back(scans_.size() - 1);
    gone_.push_back(gone);
    platform::WatchReport report = endScan(true);
    complete_.pop_back();
    return report;
  }
  // The scans, by number, that read only the folders heard of, and the folders each let go.
  const std::vector<std::size_t>& partialScans() const { return partial_; }
  const std::vector<std::vector<std::string>>& gone() const { return gone_; }
  platform::WatchReport endScan(bool complete) override {
    complete_.push_back(complete);
    platform::WatchReport report;
    report.watched = watched_ - failed_;
    report.unwatched = failed_;
    if (failed_ > 0) report.why = "the limit is reached";
    report.remote = remote_;
    report.recheck = recheck_ && !writing_.empty();
    return report;
  }
  Time now() override { return now_; }
  std::string localTime() override { return kStamp; }
  Woken wait(Time deadline, FunctionRef<bool(const NameChange&)> matters) override {
    ++waits_;
    for (;;) {
      const Ms next = next_ < events_.size() ? events_[next_].at : Ms::max();
      const Ms stop = std::min(next, stopAt_);
      if (deadline != Time::max() && t0_ + stop > deadline) {
        now_ = std::max(now_, deadline);
        return Woken::deadline;
      }
      if (stopAt_ <= next) {
        now_ = std::max(now_, t0_ + stopAt_);
        request_ = platform::Request::stop;
        return Woken::requested;
      }
      Event& e = events_[next_++];
      now_ = std::max(now_, t0_ + e.at);
      if (e.act) e.act();
      if (e.woken == Woken::requested) request_ = platform::Request::rescan;
      if (e.woken != Woken::changed || e.changes.empty()) return e.woken;
      for (const NameChange& c : e.changes) {
        if (matters(c)) return Woken::changed;
      }
    }
  }

  platform::Request take() override {
    const platform::Request r = request_;
    if (r != platform::Request::stop) request_ = platform::Request::none;
    return r;
  }

 private:
  struct Event {
    Ms at;
    std::function<void()> act;
    Woken woken;
    std::vector<NameChange> changes;
  };
  Ms elapsed() const { return std::chrono::duration_cast<Ms>(now_ - t0_); }

  FakeSystem& fs_;
  const Time t0_ = Time() + 1000h;
  Time now_ = t0_;
  std::vector<Event> events_;
  std::size_t next_ = 0;
  Ms stopAt_ = 10min;
  platform::Request request_ = platform::Request::none;
  Ms scanTakes_{};
  std::size_t most_ = SIZE_MAX;
  bool hears_ = true;
  std::optional<platform::RemotePart> remote_;
  std::vector<std::string> writing_;
  bool recheck_ = false;
  std::vector<Ms> scans_;
  std::vector<bool> complete_;
  std::vector<std::size_t> partial_;
  std::vector<std::vector<std::string>> gone_;
  std::size_t watched_ = 0;
  std::size_t failed_ = 0;
  std::size_t waits_ = 0;
};

void smallLibrary(FakeSystem& fs) {
  fs.file("/srv/lib/Kids/Ep 1.mp4");
  fs.file("/srv/lib/Films/Big.mkv");
}

int watchOver(FakeSystem& fs, FakeWatch& w, const std::string& out = "",
              std::optional<std::chrono::nanoseconds> every = std::nullopt) {
  const RunSettings settings{kRoot, "http://h:8000",   outputTarget(kRoot, out),
                             "",    WalkReaders{1, 1}, 1};
  return runWatch(settings, WatchSettings{every}, fs.system(), w, w, w.service);
}

// "2 groups, 3 items (+1), 1 folder changed": the counts, how they moved, the folders changed.
std::string replacedLine(const std::string& what) {
  return std::string(kStamp) + "  playlist replaced: " + what + "\n";
}

// What follows the first scan's summary and the line of what the watch watches on standard
// output.
std::string afterSummary(const std::string& out) {
  const std::string end = "https://qjplayer.net\n";
  std::size_t at = out.find(end);
  if (at == std::string::npos) return out;
  at += end.size();
  if (out.compare(at, 9, "watching ") == 0) at = out.find('\n', at) + 1;
  return out.substr(at);
}

TEST(Watching, ReplacesThePlaylistOnlyWhenTheNamesChange) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.at(1s, nullptr);  // a change that leaves the names as they were
  w.at(10s, [&] { fs.file("/srv/lib/Kids/Ep 2.mp4"); });
  w.at(20s, [&] { fs.remove("/srv/lib/Films"); });
  w.stopAt(30s);
  std::string before;
  w.at(
      5s, [&] { before = fs.content(kPlaylist); }, Woken::deadline);

  EXPECT_EQ(watchOver(fs, w), 0) << fs.err();
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 12s, 22s}));
  EXPECT_EQ(fs.calls(Step::createNew), 3U) << "the first scan and two that found new names";
  EXPECT_EQ(afterSummary(fs.out()),
            replacedLine("2 groups, 3 items (+1), 1 folder changed") +
                replacedLine("1 groups (-1), 2 items (-1), 1 folder changed"));
  EXPECT_EQ(fs.err(), "");
  const std::string doc = fs.content(kPlaylist);
  EXPECT_NE(doc.find("Ep%202.mp4"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("Big.mkv"), std::string::npos) << doc;
  EXPECT_NE(before.find("Big.mkv"), std::string::npos) << before;
}

TEST(Watching, ARescanRequestComesAtOnce) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.scanTakes(30s);
  w.at(31s, nullptr);                    // due at 60 s, spaced by the 30 s scan
  w.at(32s, nullptr, Woken::requested);  // but asked for now
  w.stopAt(200s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 32s}));
}

TEST(Watching, FirstScanThatFailsEndsTheRun) {
  FakeSystem fs;
  smallLibrary(fs);
  fs.fail(Step::readDir, EIO);
  FakeWatch w(fs);
  EXPECT_EQ(watchOver(fs, w), 1);
  EXPECT_EQ(w.waits(), 0U);
  EXPECT_EQ(fs.err(), "scan failed: walk root dir: read /srv/lib: input/output error\n");
}

// Which changes of names start a rescan.
struct ChangeCase {
  const char* what;
  const char* name;
  bool inRoot = false;         // in the playlist's folder, else in Kids
  bool pathBelowRoot = false;  // name is a path below the root, as a subtree's watch tells it
  bool isDir = false;
  bool attributesOnly = false;
  bool rescans;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }
};

class Changes : public ::testing::TestWithParam<ChangeCase> {};

// A change told with its folder's path is read again in that folder alone; a lost count, a
// change of a folder whose path the watch does not know, SIGHUP and the hourly net read it all.
TEST(Watching, RescansTheFoldersHeardOfAndTheWholeTreeWhereNeeded) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  auto named = [](const char* folder, const char* name) {
    NameChange c;
    c.folder = 1;
    c.folderPath = folder;
    c.name = name;
    return c;
  };
  NameChange lost;
  lost.scope = platform::ChangeScope::everything;
  NameChange keyOnly;
  keyOnly.folder = 7;
  keyOnly.name = "Ep 4.mp4";
  w.at(10s, [&] { fs.file("/srv/lib/Kids/Ep 2.mp4"); }, Woken::changed,
       {named("/srv/lib/Kids", "Ep 2.mp4")});
  w.at(20s, [&] { fs.remove("/srv/lib/Films"); }, Woken::changed, {named("/srv/lib", "Films")});
  w.at(30s, [&] { fs.file("/srv/lib/Kids/Ep 3.mp4"); }, Woken::changed, {lost});
  w.at(40s, [&] { fs.file("/srv/lib/Kids/Ep 4.mp4"); }, Woken::changed, {keyOnly});
  w.at(50s, nullptr, Woken::requested);
  w.at(60s, [&] { fs.file("/srv/lib/Kids/Ep 5.mp4"); }, Woken::changed,
       {named("/srv/lib/Kids", "Ep 5.mp4")});
  w.stopAt(2h);

  EXPECT_EQ(watchOver(fs, w), 0) << fs.err();
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 12s, 22s, 32s, 42s, 50s, 62s, 3662s}));
  EXPECT_EQ(w.partialScans(), (std::vector<std::size_t>{1, 2, 6}));
  EXPECT_EQ(w.gone(), (std::vector<std::vector<std::string>>{{}, {"/srv/lib/Films"}, {}}));
  const std::string doc = fs.content(kPlaylist);
  EXPECT_NE(doc.find("Ep%205.mp4"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("Big.mkv"), std::string::npos) << doc;
}

TEST_P(Changes, RescanOnlyWhereTheyMayChangeThePlaylist) {
  const ChangeCase& c = GetParam();
  FakeSystem fs;
  smallLibrary(fs);
  NameChange change;
  change.folder = keyOf(fs, c.inRoot ? kRoot : "/srv/lib/Kids");
  change.name = c.name;
  change.isDir = c.isDir;
  change.attributesOnly = c.attributesOnly;
  change.pathBelowRoot = c.pathBelowRoot;
  FakeWatch w(fs);
  w.at(1s, nullptr, Woken::changed, {change});
  w.stopAt(10s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans().size(), c.rescans ? 2U : 1U);
}

// One row a line or two, as a table reads.
// clang-format off
const ChangeCase kChangeCases[] = {
    {.what = "a media file", .name = "Ep 2.mp4", .rescans = true},
    {.what = "any file", .name = "notes.txt", .rescans = true},
    {.what = "a folder", .name = "Season 1", .isDir = true, .rescans = true},
    {.what = "a hidden file", .name = ".Ep 2.mp4.partial", .rescans = false},
    {.what = "a hidden folder", .name = ".cache", .inRoot = true, .isDir = true, .rescans = false},
    {.what = "the mark that leaves a folder out", .name = ".nomedia", .rescans = true},
    {.what = "a system folder", .name = "@eaDir", .isDir = true, .rescans = true},
    {.what = "a file's attributes", .name = "Ep 1.mp4", .attributesOnly = true, .rescans = false},
    {.what = "a folder's attributes", .name = "Season 1", .isDir = true, .attributesOnly = true,
     .rescans = true},
    {.what = "the playlist itself", .name = "playlist.json", .inRoot = true, .rescans = false},
    {.what = "the playlist's new file", .name = ".playlist.json.a1b2", .inRoot = true,
     .rescans = false},
    {.what = "a playlist's name elsewhere", .name = "playlist.json", .rescans = true},
    {.what = "a path below the root", .name = "Kids/Ep 2.mp4", .inRoot = true,
     .pathBelowRoot = true, .rescans = true},
    {.what = "a folder's path", .name = "Kids/Season 1", .inRoot = true, .pathBelowRoot = true,
     .isDir = true, .rescans = true},
    {.what = "a path in a hidden folder", .name = "Kids/.cache/Ep 2.mp4", .inRoot = true,
     .pathBelowRoot = true, .rescans = false},
    {.what = "a hidden folder's path", .name = ".cache", .inRoot = true, .pathBelowRoot = true,
     .isDir = true, .rescans = false},
    {.what = "a hidden name's path", .name = "Kids/.Ep 2.mp4.part", .inRoot = true,
     .pathBelowRoot = true, .rescans = false},
    {.what = "a mark's path", .name = "Kids/.nomedia", .inRoot = true, .pathBelowRoot = true,
     .rescans = true},
    {.what = "the playlist's path", .name = "playlist.json", .inRoot = true, .pathBelowRoot = true,
     .rescans = false},
    {.what = "a playlist's name below the root", .name = "Kids/playlist.json", .inRoot = true,
     .pathBelowRoot = true, .rescans = true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Watch, Changes, ::testing::ValuesIn(kChangeCases),
                         ::qj::testing::CaseName());

TEST(Watching, FoldersThatCannotBeWatchedAreRescannedOnATimer) {
  FakeSystem fs;
  smallLibrary(fs);  // the root, Kids and Films
  FakeWatch w(fs);
  w.watchAtMost(1);
  w.at(70s, [&] { fs.file("/srv/lib/New/a.mp4"); });
  w.at(
      100s, [&] { w.watchAtMost(SIZE_MAX); }, Woken::deadline);
  w.stopAt(10min);
  EXPECT_EQ(watchOver(fs, w), 0);
  // At 60 s on the timer; at 72 s for the change, now with one more folder not watched; on the
  // timer at 132 s, the same number; at 192 s, every folder watched again, and no timer after.
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 60s, 72s, 132s}));
  EXPECT_EQ(fs.err(),
            "warning: 2 folders are not watched: the limit is reached; changes there show at the "
            "rescans every 1m0s\n"
            "warning: 3 folders are not watched: the limit is reached; changes there show at the "
            "rescans every 1m0s\n");
}

TEST(Watching, AnIntervalOfItsOwnIsKeptWhereFoldersCannotBeWatched) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.watchAtMost(2);
  w.stopAt(25min);
  EXPECT_EQ(watchOver(fs, w, "", std::chrono::minutes(10)), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 10min, 20min}));
  EXPECT_EQ(fs.err(),
            "warning: 1 folder is not watched: the limit is reached; changes there show at the "
            "rescans every 10m0s\n");
}

TEST(Watching, WithoutAChangeSourceTheTimerKeepsUp) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.hears(false);
  w.at(
      30s, [&] { fs.file("/srv/lib/Kids/Ep 2.mp4"); }, Woken::deadline);
  w.stopAt(150s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 60s, 120s}));
  EXPECT_EQ(afterSummary(fs.out()), replacedLine("2 groups, 3 items (+1), 1 folder changed"));
  EXPECT_EQ(fs.err(), "");
}

// A rescan that fails says why and keeps the playlist; the watch goes on and the next rescan
// tries again.
TEST(Watching, FailedRescansKeepThePlaylistAndTheWatch) {
  FakeSystem fs;
  smallLibrary(fs);
  fs.dir("/srv/out");
  const std::string out = "/srv/out/playlist.json";
  FakeWatch w(fs);
  std::string first;
  w.at(1s, [&] {
    first = fs.content(out);
    fs.remove(kRoot);
  });
  w.at(10s, [&] {
    fs.file("/srv/lib/Kids/Ep 1.mp4");
    fs.file("/srv/lib/Kids/Ep 2.mp4");
    fs.fail(Step::createNew, ENOSPC);
  });
  w.at(20s, [&] { fs.stopFailing(Step::createNew); });
  // Another disk's empty mount point where the library was.
  w.at(30s, [&] {
    fs.remove(kRoot);
    fs.dir(kRoot);
    fs.onDevice(kRoot, 2);
    fs.file("/srv/lib/Other/x.mp4");
  });
  w.stopAt(40s);

  EXPECT_EQ(watchOver(fs, w, out), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 12s, 22s, 32s}));
  EXPECT_EQ(w.completeScans(), (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ(fs.err(),
            "root dir not found or not a directory: /srv/lib\n"
            "write failed: open /srv/out/playlist.json: no space left on device\n"
            "root dir is on another device than when the watch began (unmounted?): /srv/lib\n");
  EXPECT_EQ(afterSummary(fs.out()), replacedLine("1 groups (-1), 2 items, 2 folders changed"));
  const std::string doc = fs.content(out);
  EXPECT_NE(doc.find("Ep%202.mp4"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("x.mp4"), std::string::npos) << doc;
  EXPECT_NE(first.find("Big.mkv"), std::string::npos);
  EXPECT_FALSE(fs.removalArmed());
}

// A playlist removed from under the watch is written again, though the names are the same; its
// removal is a change, where its replacement is not.
TEST(Watching, ARemovedPlaylistIsWrittenAgain) {
  FakeSystem fs;
  smallLibrary(fs);
  NameChange removal;
  removal.folder = keyOf(fs, kRoot);
  removal.name = "playlist.json";
  removal.removed = true;
  FakeWatch w(fs);
  w.at(1s, [&] { fs.remove(kPlaylist); }, Woken::changed, {removal});
  w.at(5s, nullptr);  // and then nothing new: the playlist written again stays
  w.stopAt(10s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 7s}));
  EXPECT_TRUE(fs.exists(kPlaylist));
  // The same names: no folder changed.
  EXPECT_EQ(afterSummary(fs.out()), replacedLine("2 groups, 2 items"));
}

// While the root is lost, nothing tells of its return: the timed rescans look for it.
TEST(Watching, ALostRootIsLookedForOnTheTimer) {
  FakeSystem fs;
  smallLibrary(fs);
  fs.dir("/srv/out");
  FakeWatch w(fs);
  w.at(1s, [&] { fs.remove(kRoot); });
  w.at(
      30s, [&] { fs.file("/srv/lib/Kids/Ep 2.mp4"); }, Woken::deadline);
  w.stopAt(10min);
  EXPECT_EQ(watchOver(fs, w, "/srv/out/playlist.json"), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 63s}));
  EXPECT_EQ(afterSummary(fs.out()), replacedLine("1 groups (-1), 1 items (-1), 2 folders changed"));
  EXPECT_EQ(fs.err(), "root dir not found or not a directory: /srv/lib\n");
}

// Folders the walk cannot read are warned of once, not at every rescan, and again when they
// change.
// A rescan warns of the folders it could not read only where they differ from those last warned
// of, by a folder or by the reason. A set that empties says nothing, and the next one that does
// not is warned of again, even the set warned of before.
TEST(Watching, UnreadFoldersAreWarnedOfWhenTheyChange) {
  FakeSystem fs;
  smallLibrary(fs);
  fs.file("/srv/lib/Locked/a.mp4", "", 0644);
  fs.file("/srv/lib/Kids/Ep 2.mp4");
  // The first folder the walk opens below the root is Locked: each act makes the next scan fail.
  auto lockedOnce = [&fs](int error) {
    return [&fs, error] { fs.failOnce(Step::openBelow, error); };
  };
  auto allFolders = [&fs] { fs.fail(Step::openBelow, EACCES); };
  lockedOnce(EACCES)();
  FakeWatch w(fs);
  w.at(1s, lockedOnce(EACCES));                         // the same folder for the same reason
  w.at(10s, lockedOnce(EIO));                           // the same folder for another reason
  w.at(20s, allFolders);                                // every folder below the root
  w.at(30s, [&] { fs.stopFailing(Step::openBelow); });  // none
  w.at(40s, allFolders);                                // every folder again
  w.stopAt(50s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 12s, 22s, 32s, 42s}));
  // Each scan left out what it could not read: the playlist changed only with the set's folders.
  EXPECT_EQ(afterSummary(fs.out()),
            replacedLine("0 groups (-2), 0 items (-3), 2 folders changed") +
                replacedLine("3 groups (+3), 4 items (+4), 3 folders changed") +
                replacedLine("0 groups (-3), 0 items (-4), 3 folders changed"));
  const std::string every =
      "warning: skipped folder /srv/lib/Films: permission denied\n"
      "warning: skipped folder /srv/lib/Kids: permission denied\n"
      "warning: skipped folder /srv/lib/Locked: permission denied\n";
  EXPECT_EQ(fs.err(),
            "warning: skipped folder /srv/lib/Locked: permission denied\n"
            "warning: skipped folder /srv/lib/Locked: input/output error\n" +
                every + every);
}

// ---------------------------------------------------------------------------------------------
// The timed rescans: the hourly net, a share's ten minutes, -every.

const platform::RemotePart kShare{"/srv/lib/NAS", "nfs"};
const std::string kShareWarning =
    "warning: /srv/lib/NAS is on a network or FUSE file system (nfs): changes made elsewhere "
    "send no notice; rescanning every 10m0s (give -every to choose)\n";

struct TimerCase {
  const char* what;
  std::optional<std::chrono::nanoseconds> every{};
  bool share = false;
  std::size_t watchAtMost = SIZE_MAX;
  std::vector<Ms> scans;  // in the first 150 minutes
  std::string err{};
  friend void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.what; }
};

class Timers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timers, RescanAsTheRulesSay) {
  const TimerCase& c = GetParam();
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  if (c.share) w.remote(kShare);
  w.watchAtMost(c.watchAtMost);
  w.stopAt(150min);
  EXPECT_EQ(watchOver(fs, w, "", c.every), 0);
  std::vector<Ms> scans = w.scans();
  if (scans.size() > 6) scans.resize(6);
  EXPECT_EQ(scans, c.scans);
  EXPECT_EQ(fs.err(), c.err);
  // A timed rescan that finds the same names writes nothing, and says nothing.
  EXPECT_EQ(fs.calls(Step::createNew), 1U);
  EXPECT_EQ(afterSummary(fs.out()), "");
}

// clang-format off
const TimerCase kTimerCases[] = {
    {.what = "every hour, without a word", .scans = {0s, 60min, 120min}},
    {.what = "at -every where it is shorter", .every = 40min, .scans = {0s, 40min, 80min, 120min}},
    {.what = "hourly where -every is longer", .every = 3h, .scans = {0s, 60min, 120min}},
    {.what = "every ten minutes with a share, warned of once", .share = true,
     .scans = {0s, 10min, 20min, 30min, 40min, 50min}, .err = kShareWarning},
    {.what = "a share with -every: no warning", .every = 30min, .share = true,
     .scans = {0s, 30min, 60min, 90min, 120min}},
    {.what = "a share and a folder not watched: every minute", .share = true, .watchAtMost = 2,
     .scans = {0s, 1min, 2min, 3min, 4min, 5min},
     .err = "warning: /srv/lib/NAS is on a network or FUSE file system (nfs): changes made "
            "elsewhere send no notice; rescanning every 1m0s (give -every to choose)\n"
            "warning: 1 folder is not watched: the limit is reached; changes there show at the "
            "rescans every 1m0s\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Watch, Timers, ::testing::ValuesIn(kTimerCases),
                         ::qj::testing::CaseName());

// A share that is no longer there (unmounted) leaves the hourly net alone.
TEST(Watching, AShareGoneLeavesTheHourlyNet) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.remote(kShare);
  w.at(
      15min, [&] { w.remote(std::nullopt); }, Woken::deadline);
  w.stopAt(150min);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 10min, 20min, 80min, 140min}));
  EXPECT_EQ(fs.err(), kShareWarning);
}

// ---------------------------------------------------------------------------------------------
// What the watch says, on standard output and to the service manager.

TEST(Watching, SaysWhatItWatchesAndWhatARequestFound) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.at(5s, nullptr, Woken::requested);  // the same names: said
  w.at(
      10s, [&] { fs.file("/srv/lib/Kids/Ep 1.srt"); }, Woken::requested);
  w.at(70min, nullptr, Woken::requested);  // after the hourly rescan that said nothing
  w.stopAt(80min);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 5s, 10s, 60min + 10s, 70min}));
  const std::string out = fs.out();
  const std::string end = "https://qjplayer.net\n";
  EXPECT_EQ(out.substr(out.find(end) + end.size()),
            "watching 3 folders for changes\n" + std::string(kStamp) + "  rescanned: no change\n" +
                // A companion added: the counts stay, the folder changed.
                replacedLine("2 groups, 2 items, 1 folder changed") + kStamp +
                "  rescanned: no change\n");
  using Told = FakeWatch::Service::Told;
  EXPECT_EQ(w.service.told,
            (std::vector<Told>{
                {0s, "READY=1\nSTATUS=watching 3 folders for changes"},
                {5s, std::string("STATUS=") + kStamp + "  rescanned: no change"},
                {10s, std::string("STATUS=") + kStamp +
                          "  playlist replaced: 2 groups, 2 items, 1 folder changed"},
                {70min, std::string("STATUS=") + kStamp + "  rescanned: no change"},
                {80min, "STOPPING=1"},
            }));
}

TEST(Watching, WhereNothingCanBeWatchedSaysItsTimer) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.hears(false);
  w.watchAtMost(0);
  w.stopAt(1s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_NE(fs.out().find("https://qjplayer.net\nrescanning every 1m0s\n"), std::string::npos)
      << fs.out();
}

// The watchdog hears from the loop that waits, at half its interval, through waits of any
// length, and as each rescan begins; a failed rescan is the status.
TEST(Watching, TellsTheWatchdogAndItsFailures) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.service.every = std::chrono::seconds(4);
  w.at(3s, [&] {
    fs.file("/srv/lib/Kids/Ep 2.mp4");
    fs.fail(Step::createNew, ENOSPC);
  });
  w.at(
      5500ms, [&] { fs.stopFailing(Step::createNew); }, Woken::deadline);
  w.stopAt(7s);
  EXPECT_EQ(watchOver(fs, w, "/srv/lib/out.json"), 0);
  std::vector<std::string> told;
  for (const auto& t : w.service.told) {
    told.push_back(std::to_string(t.at.count()) + " " + t.message);
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "0 READY=1\nSTATUS=watching 3 folders for changes",
                      "2000 WATCHDOG=1",
                      "4000 WATCHDOG=1",
                      "5000 WATCHDOG=1",  // as the rescan begins
                      "5000 STATUS=write failed: open /srv/lib/out.json: no space left on device",
                      "7000 STOPPING=1",
                  }));
}

// Out of descriptors, the line names what the watch holds itself.
TEST(Watching, OutOfDescriptorsNamesTheWatchsOwn) {
  FakeSystem fs;
  smallLibrary(fs);
  fs.fail(Step::openDir, EMFILE);
  FakeWatch w(fs);
  const RunSettings settings{kRoot, "http://h:8000",   outputTarget(kRoot, ""),
                             "",    WalkReaders{1, 1}, 1};
  EXPECT_EQ(runWatch(settings, WatchSettings{.every = std::nullopt, .ownDescriptors = 4},
                     fs.system(), w, w, w.service),
            1);
  EXPECT_EQ(fs.err(),
            "scan failed: walk root dir: open /srv/lib: too many open files (the watch holds 4 "
            "descriptors of its own beside the standard streams: raise the open-file limit, "
            "ulimit -n)\n");
}

// ---------------------------------------------------------------------------------------------
// Files being written are left out until they are done.

TEST(Watching, FilesBeingWrittenWaitForTheirEnd) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.at(1s, [&] {
    fs.file("/srv/lib/Kids/Ep 2.mp4");
    fs.file("/srv/lib/Kids/Ep 3.mp4");
    w.writing({"Ep 2.mp4"});
  });
  std::string during;
  w.at(
      10s, [&] { during = fs.content(kPlaylist); }, Woken::deadline);
  w.at(20s, [&] { w.writing({}); });  // its close
  w.stopAt(30s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 22s}));
  EXPECT_EQ(during.find("Ep%202.mp4"), std::string::npos) << during;
  EXPECT_NE(during.find("Ep%203.mp4"), std::string::npos) << during;
  EXPECT_NE(fs.content(kPlaylist).find("Ep%202.mp4"), std::string::npos);
}

// Where no notice tells that a file is done (Windows), it is looked at again at the next quiet.
TEST(Watching, FilesBeingWrittenWithoutANoticeAreLookedAtAgain) {
  FakeSystem fs;
  smallLibrary(fs);
  FakeWatch w(fs);
  w.at(1s, [&] {
    fs.file("/srv/lib/Kids/Ep 2.mp4");
    w.writing({"Ep 2.mp4"}, true);
  });
  w.at(
      6s, [&] { w.writing({}); }, Woken::deadline);
  w.stopAt(30s);
  EXPECT_EQ(watchOver(fs, w), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 3s, 5s, 7s}));
  EXPECT_NE(fs.content(kPlaylist).find("Ep%202.mp4"), std::string::npos);
}

// The playlist's folder outside the library: only the playlist's own removal there matters.
TEST(Watching, APlaylistFolderApartHearsOnlyThePlaylist) {
  FakeSystem fs;
  smallLibrary(fs);
  fs.dir("/srv/lists");
  const std::uint64_t lists = keyOf(fs, "/srv/lists");
  auto change = [&](const char* name, bool removed) {
    NameChange c;
    c.folder = lists;
    c.name = name;
    c.removed = removed;
    return c;
  };
  FakeWatch w(fs);
  w.at(1s, nullptr, Woken::changed, {change("other.json", false), change("other.json", true)});
  w.at(2s, nullptr, Woken::changed, {change("playlist.json", false)});
  w.at(10s, [&] { fs.remove("/srv/lists/playlist.json"); }, Woken::changed,
       {change("playlist.json", true)});
  w.stopAt(20s);
  EXPECT_EQ(watchOver(fs, w, "/srv/lists/playlist.json"), 0);
  EXPECT_EQ(w.scans(), (std::vector<Ms>{0s, 12s}));
  EXPECT_TRUE(fs.exists("/srv/lists/playlist.json"));
}

}  // namespace
}  // namespace qj
