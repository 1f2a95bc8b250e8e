// A differential test of -watch through the binary: a generated library of a few thousand folders
// is changed at random in bursts, and after each burst the watch's playlist must be the one a run
// over the library as it then is writes, identifiers' random digits aside; the groups a burst did
// not touch must keep their very bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cli/watching.h"
#include "tests/support/json_check.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::readFile;
using ::qj::testing::RunningTool;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using ::qj::testing::withoutIds;
using namespace ::qj::watching;

// A rescan writes anew only what changed: every group whose folder the burst left alone keeps
// its bytes, the random digits of its identifiers included.
constexpr bool kUntouchedGroupsKeepBytes = true;

constexpr int kChanges = 200;
// The watch waits for 2 s of quiet and then rescans some thousand folders; a sanitized build on
// two busy cores takes several times as long as a plain one.
constexpr auto kSettle = std::chrono::seconds(30);
// Longer than the quiet delay after which a change is rescanned, with room for the rescan.
constexpr auto kNothingHappens = std::chrono::milliseconds(3500);

// ---------------------------------------------------------------------------------------------
// The library as the test made it: every folder below the root ("" is the root) with the names
// of the files directly in it.

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool within(const std::string& path, const std::string& top) {
  return top.empty() || path == top || (path.starts_with(top) && path[top.size()] == '/');
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The folders systems make for themselves, which the walk never enters, in the letter cases
// systems write them and others.
constexpr std::array<const char*, 10> kSystemFolders{
    "@eaDir",    "$RECYCLE.BIN", "System Volume Information", "#recycle",   "@EADIR",
    "#snapshot", "@Recycle",     "@Recently-Snapshot",        "lost+found", "$Recycle.Bin"};

bool isSystemName(std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
  };
  return std::any_of(kSystemFolders.begin(), kSystemFolders.end(),
                     [&](const char* s) { return same(name, s); });
}

bool isMediaName(const std::string& name) {
  static const std::array<const char*, 7> kExts{".mp4", ".mkv", ".webm", ".mp3",
                                                ".m4v", ".mov", ".m3u8"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name[0] == '.') return false;
  const std::string ext = lower(name.substr(dot));
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

std::string stemOf(const std::string& name) { return name.substr(0, name.rfind('.')); }

// One burst: what was done, for the failure message, and the folders whose groups it may have
// changed: those with a name made, removed or renamed directly in them, and every folder of a
// subtree that was made, moved, removed, hidden or shut.
struct Burst {
  int number = 0;
  std::vector<std::string> changes;
  std::set<std::string> touched;

  std::string listed() const {
    std::string s = "burst " + std::to_string(number) + ", " + std::to_string(changes.size()) +
                    (changes.size() == 1 ? " change:\n" : " changes:\n");
    for (const std::string& c : changes) s += "  " + c + "\n";
    return s;
  }
};

enum class Kind {
  mediaMade,
  companionMade,
  noiseMade,
  fileRenamed,
  fileMoved,
  fileRemoved,
  folderMade,
  folderRenamed,
  folderMoved,
  folderMovedIn,
  folderMovedOut,
  folderRemoved,
  nomediaMade,
  nomediaRemoved,
  systemFolderMade,
  folderShut,
  folderOpened,
};

// How often each kind comes among the changes; every kind comes at least once.
struct KindWeight {
  Kind kind;
  int weight;
};
constexpr std::array<KindWeight, 17> kWeights{{
    {Kind::mediaMade, 14},
    {Kind::companionMade, 10},
    {Kind::noiseMade, 4},
    {Kind::fileRenamed, 10},
    {Kind::fileMoved, 4},
    {Kind::fileRemoved, 10},
    {Kind::folderMade, 8},
    {Kind::folderRenamed, 5},
    {Kind::folderMoved, 5},
    {Kind::folderMovedIn, 4},
    {Kind::folderMovedOut, 4},
    {Kind::folderRemoved, 4},
    {Kind::nomediaMade, 2},
    {Kind::nomediaRemoved, 2},
    {Kind::systemFolderMade, 3},
    {Kind::folderShut, 2},
    {Kind::folderOpened, 2},
}};

// The library on disk and its model, and the random changes made to both.
class Library {
 public:
  Library(const TempTree& tree, std::uint32_t seed, bool mayShut)
      : tree_(tree), lib_(tree.path("lib")), rng_(seed), mayShut_(mayShut) {}

  const std::string& root() const { return lib_; }

  // A few thousand folders: shows under a few top folders, seasons under the shows, a few
  // extras under the seasons. Show names repeat between top folders, and every show has its
  // "Season 1", so that group names are qualified by their parents and numbered.
  void generate() {
    static const std::array<const char*, 8> kTops{"TV",     "Films",  "Kids",     "Archive",
                                                  "Old TV", "Backup", "Lectures", "Music"};
    static const std::array<const char*, 14> kWords{
        "Amber",  "Basalt", "Cedar",   "Delta",   "Ember", "Fjord",  "Garnet",
        "Harbor", "Indigo", "Juniper", "Kestrel", "Lumen", "Meadow", "Nimbus"};
    addFolder("");
    for (const char* top : kTops) {
      addFolder(top);
      // Fifty shows of some seventy names: most names are some other top folder's show too.
      std::vector<std::string> shows;
      for (const char* a : kWords) {
        for (const char* b : {"", " Hill", " Bay", " Road", " Line"}) {
          shows.push_back(a + std::string(b));
        }
      }
      std::shuffle(shows.begin(), shows.end(), rng_);
      shows.resize(50);
      for (const std::string& name : shows) {
        const std::string show = join(top, name);
        addFolder(show);
        if (chance(30)) addMedia(show, "Trailer.mp4");
        if (chance(10)) addFile(show, "poster.jpg");
        const int seasons = 1 + below(8);
        for (int s = 1; s <= seasons; ++s) {
          const std::string season = join(show, "Season " + std::to_string(s));
          addFolder(season);
          if (!chance(10)) {
            const int episodes = 1 + below(4);
            for (int e = 1; e <= episodes; ++e) {
              addMedia(season, "Ep " + std::to_string(e) + (chance(70) ? ".mp4" : ".mkv"));
            }
          }
          if (chance(10)) addFile(season, "notes.txt");
          if (chance(5)) addFile(season, ".DS_Store");
          if (chance(10)) {
            const std::string extras = join(season, "Extras");
            addFolder(extras);
            addMedia(extras, "Making of.webm");
          }
          if (chance(3)) {
            const std::string system = join(season, kSystemFolders[below(kSystemFolders.size())]);
            addFolder(system);
            addFile(system, "Ep 1.mp4");
          }
          if (chance(2)) {
            addFolder(join(season, ".thumbs"));
            addFile(join(season, ".thumbs"), "Ep 1.mp4");
          }
        }
      }
    }
  }

  // The kinds of kChanges changes, in the order they are made: each kind once, the rest drawn by
  // weight, shuffled; an opening or unmarking never before its shutting or marking.
  std::vector<Kind> plan() {
    std::vector<Kind> kinds;
    int total = 0;
    for (const KindWeight& w : kWeights) {
      if (!allowed(w.kind)) continue;
      kinds.push_back(w.kind);
      total += w.weight;
    }
    while (kinds.size() < static_cast<std::size_t>(kChanges)) {
      int at = below(total);
      for (const KindWeight& w : kWeights) {
        if (!allowed(w.kind)) continue;
        if ((at -= w.weight) < 0) {
          kinds.push_back(w.kind);
          break;
        }
      }
    }
    std::shuffle(kinds.begin(), kinds.end(), rng_);
    const auto pairUp = [&](Kind make, Kind undo) {
      int open = 0;
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == make) ++open;
        if (kinds[i] != undo) continue;
        if (open > 0) {
          --open;
          continue;
        }
        const auto next =
            std::find(kinds.begin() + static_cast<std::ptrdiff_t>(i) + 1, kinds.end(), make);
        if (next == kinds.end()) {
          kinds[i] = make;
        } else {
          std::swap(kinds[i], *next);
        }
        ++open;
      }
    };
    pairUp(Kind::nomediaMade, Kind::nomediaRemoved);
    pairUp(Kind::folderShut, Kind::folderOpened);
    return kinds;
  }

  // How many changes the next burst makes: one to ten, mostly many, so that the two seconds of
  // quiet each burst waits out stay few.
  int burstSize() { return chance(20) ? 1 + below(10) : 7 + below(4); }

  // Makes one change of the kind on disk and in the model, or one of another kind where none of
  // this kind can be made (no media file for a companion, say).
  void change(Kind kind, Burst& b) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (make(kind, b)) return;
    }
    ASSERT_TRUE(make(Kind::mediaMade, b)) << "no change could be made";
  }

  // Everything shut is opened again, so that the tree can be removed by an unprivileged user.
  void openAll() {
    for (const std::string& f : shut_) ::chmod(path(f).c_str(), 0755);
    shut_.clear();
  }

 private:
  bool allowed(Kind k) const {
    return mayShut_ || (k != Kind::folderShut && k != Kind::folderOpened);
  }

  bool chance(int percent) { return below(100) < percent; }
  int below(std::size_t n) { return static_cast<int>(rng_() % n); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(below(v.size()))];
  }

  std::string path(const std::string& rel) const { return rel.empty() ? lib_ : lib_ + "/" + rel; }
  std::string number() { return std::to_string(++counter_); }

  void addFolder(const std::string& rel) {
    if (::mkdir(path(rel).c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << path(rel) << ": " << std::strerror(errno);
    }
    folders_[rel];
    foldersChanged();
  }
  void addFile(const std::string& dir, const std::string& name) {
    const std::string p = path(join(dir, name));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ADD_FAILURE() << "create " << p << ": " << std::strerror(errno);
      return;
    }
    ::close(fd);
    folders_[dir].insert(name);
  }
  // A media file and, at random, companions of it.
  void addMedia(const std::string& dir, const std::string& name) {
    addFile(dir, name);
    const std::string stem = stemOf(name);
    if (chance(50)) addFile(dir, stem + ".srt");
    if (chance(20)) addFile(dir, stem + ".en.vtt");
    if (chance(20)) addFile(dir, stem + "-poster.jpg");
    if (chance(10)) addFile(dir, stem + "_thumb.png");
  }

  // A folder the walk reads, as far as the test knows: no hidden or system folder on its way,
  // none shut.
  bool walked(const std::string& rel) const {
    for (const std::string& s : shut_) {
      if (within(rel, s)) return false;
    }
    const std::string_view path(rel);
    for (std::size_t at = 0; at < path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view name = path.substr(at, end - at);
      if (name[0] == '.' || isSystemName(name)) return false;
      at = end + 1;
    }
    return true;
  }
  bool holdsShut(const std::string& rel) const {
    for (const std::string& s : shut_) {
      if (within(s, rel)) return true;
    }
    return false;
  }

  // The folders the walk reads, the root first; worked out again only after folders changed.
  const std::vector<std::string>& walkedFolders() {
    if (walked_.empty()) {
      for (const auto& entry : folders_) {
        if (walked(entry.first)) walked_.push_back(entry.first);
      }
    }
    return walked_;
  }
  void foldersChanged() { walked_.clear(); }
  std::string pickFolder(bool rootToo) {
    const std::vector<std::string>& all = walkedFolders();
    const std::size_t first = rootToo || all.size() == 1 ? 0 : 1;
    return all[first + static_cast<std::size_t>(below(all.size() - first))];
  }
  // A folder that may be moved or removed whole.
  std::optional<std::string> pickMovable() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::string f = pickFolder(false);
      if (!holdsShut(f)) return f;
    }
    return std::nullopt;
  }
  std::vector<std::string> visibleFiles(const std::string& dir) const {
    std::vector<std::string> v;
    for (const std::string& f : folders_.at(dir)) {
      if (f != ".nomedia") v.push_back(f);
    }
    return v;
  }
  bool taken(const std::string& dir, const std::string& name) const {
    const std::string rel = join(dir, name);
    return folders_.count(rel) != 0 || folders_.at(dir).count(name) != 0 ||
           folders_.lower_bound(rel + "/") != folders_.lower_bound(rel + "0");
  }
  // A name some group of the library has now, for a folder to share it.
  std::optional<std::string> groupName() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string f = pickFolder(false);
      for (const std::string& n : folders_.at(f)) {
        if (isMediaName(n)) return baseOf(f);
      }
    }
    return std::nullopt;
  }

  void touchTree(const std::string& top, Burst& b) const {
    b.touched.insert(top);
    for (auto it = folders_.lower_bound(top + "/"); it != folders_.end() && within(it->first, top);
         ++it) {
      b.touched.insert(it->first);
    }
  }
  std::vector<std::string> subtree(const std::string& top) const {
    std::vector<std::string> v{top};
    for (auto it = folders_.lower_bound(top + "/"); it != folders_.end() && within(it->first, top);
         ++it) {
      v.push_back(it->first);
    }
    return v;
  }
  void forget(const std::string& top) {
    for (const std::string& f : subtree(top)) folders_.erase(f);
    foldersChanged();
  }
  void moveModel(const std::string& from, const std::string& to) {
    std::map<std::string, std::set<std::string>> moved;
    for (const std::string& f : subtree(from)) moved[to + f.substr(from.size())] = folders_.at(f);
    forget(from);
    folders_.merge(moved);
    foldersChanged();
  }

  bool renamePath(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    ADD_FAILURE() << "rename " << from << " to " << to << ": " << std::strerror(errno);
    return false;
  }

  bool make(Kind kind, Burst& b) {
    switch (kind) {
      case Kind::mediaMade: {
        static const std::array<const char*, 6> kExts{".mp4", ".mkv", ".webm",
                                                      ".mp3", ".M4V", ".mov"};
        const std::string dir = pickFolder(true);
        const std::string name = "New " + number() + kExts[below(kExts.size())];
        addFile(dir, name);
        b.touched.insert(dir);
        b.changes.push_back("media file made: " + join(dir, name));
        return true;
      }
      case Kind::companionMade: {
        static const std::array<const char*, 7> kSuffixes{
            ".srt", ".en.vtt", "-poster.jpg", "_thumb.png", ".chapter.json", "-forced.srt", ".ass"};
        const std::string dir = pickFolder(true);
        std::vector<std::string> media;
        for (const std::string& n : folders_.at(dir)) {
          if (isMediaName(n)) media.push_back(n);
        }
        if (media.empty()) return false;
        const std::string name = stemOf(pick(media)) + kSuffixes[below(kSuffixes.size())];
        if (taken(dir, name)) return false;
        addFile(dir, name);
        b.touched.insert(dir);
        b.changes.push_back("companion made: " + join(dir, name));
        return true;
      }
      case Kind::noiseMade: {
        static const std::array<const char*, 5> kNoise{"notes ", "cover ", ".part ", "Thumbs ",
                                                       "readme "};
        static const std::array<const char*, 5> kExts{".txt", ".jpg", ".mp4", ".db", ".nfo"};
        const int k = below(kNoise.size());
        const std::string dir = pickFolder(true);
        const std::string name = kNoise[k] + number() + kExts[k];
        addFile(dir, name);
        b.touched.insert(dir);
        b.changes.push_back("other file made: " + join(dir, name));
        return true;
      }
      case Kind::fileRenamed: {
        const std::string dir = pickFolder(true);
        const std::vector<std::string> files = visibleFiles(dir);
        if (files.empty()) return false;
        const std::string from = pick(files);
        std::string to;
        const int how = below(10);
        if (how < 5) {
          to = "Renamed " + number() + (isMediaName(from) ? from.substr(from.rfind('.')) : ".mkv");
        } else if (how < 8) {
          to = "Renamed " + number() + ".srt";
        } else {
          to = "." + from;  // hidden, as a copying tool hides what it has not finished
        }
        if (taken(dir, to)) return false;
        if (!renamePath(path(join(dir, from)), path(join(dir, to)))) return true;
        folders_[dir].erase(from);
        folders_[dir].insert(to);
        b.touched.insert(dir);
        b.changes.push_back("file renamed: " + join(dir, from) + " -> " + to);
        return true;
      }
      case Kind::fileMoved: {
        const std::string from = pickFolder(true);
        const std::string to = pickFolder(true);
        const std::vector<std::string> files = visibleFiles(from);
        if (from == to || files.empty()) return false;
        const std::string name = pick(files);
        if (taken(to, name)) return false;
        if (!renamePath(path(join(from, name)), path(join(to, name)))) return true;
        folders_[from].erase(name);
        folders_[to].insert(name);
        b.touched.insert(from);
        b.touched.insert(to);
        b.changes.push_back("file moved: " + join(from, name) + " -> " + join(to, name));
        return true;
      }
      case Kind::fileRemoved: {
        const std::string dir = pickFolder(true);
        const std::vector<std::string> files = visibleFiles(dir);
        if (files.empty()) return false;
        const std::string name = pick(files);
        if (::unlink(path(join(dir, name)).c_str()) != 0) {
          ADD_FAILURE() << "unlink " << join(dir, name) << ": " << std::strerror(errno);
          return true;
        }
        folders_[dir].erase(name);
        b.touched.insert(dir);
        b.changes.push_back("file removed: " + join(dir, name));
        return true;
      }
      case Kind::folderMade: {
        const std::string parent = pickFolder(true);
        if (std::count(parent.begin(), parent.end(), '/') >= 3) return false;
        std::string name = "Added " + number();
        if (chance(50)) {
          if (std::optional<std::string> shared = groupName()) name = *shared;
        }
        if (taken(parent, name)) return false;
        const std::string dir = join(parent, name);
        addFolder(dir);
        const int n = 1 + below(3);
        for (int i = 1; i <= n; ++i) addMedia(dir, "Clip " + std::to_string(i) + ".mp4");
        touchTree(dir, b);
        b.changes.push_back("folder made: " + dir + " with " +
                            std::to_string(folders_[dir].size()) + " files");
        return true;
      }
      case Kind::folderRenamed:
      case Kind::folderMoved: {
        const std::optional<std::string> moved = pickMovable();
        if (!moved) return false;
        const std::string from = *moved;
        std::string parent = parentOf(from);
        if (kind == Kind::folderMoved) {
          parent = pickFolder(true);
          if (parent == parentOf(from) || within(parent, from)) return false;
          if (std::count(parent.begin(), parent.end(), '/') >= 4) return false;
        }
        std::string name = kind == Kind::folderMoved ? baseOf(from) : "Renamed " + number();
        if (kind == Kind::folderRenamed && chance(30)) {
          if (std::optional<std::string> shared = groupName()) name = *shared;
        }
        const std::string to = join(parent, name);
        if (taken(parent, name)) return false;
        if (!renamePath(path(from), path(to))) return true;
        touchTree(from, b);
        moveModel(from, to);
        touchTree(to, b);
        b.changes.push_back(
            std::string(kind == Kind::folderMoved ? "folder moved: " : "folder renamed: ") + from +
            " -> " + to);
        return true;
      }
      case Kind::folderMovedIn: {
        const std::string parent = pickFolder(true);
        if (std::count(parent.begin(), parent.end(), '/') >= 3) return false;
        const std::string name = "Incoming " + number();
        if (taken(parent, name)) return false;
        // Made outside the library, where the watch hears nothing, then moved in at once.
        const std::string outside = tree_.path("outside/" + name);
        std::vector<std::string> files{"Season 1/Ep 1.mp4", "Season 1/Ep 1.srt",
                                       "Season 1/Ep 2.mkv", "Feature.mp4", "Feature-poster.jpg"};
        for (const std::string& f : files) tree_.file("outside/" + name + "/" + f);
        const std::string dir = join(parent, name);
        if (!renamePath(outside, path(dir))) return true;
        folders_[dir] = {"Feature.mp4", "Feature-poster.jpg"};
        folders_[join(dir, "Season 1")] = {"Ep 1.mp4", "Ep 1.srt", "Ep 2.mkv"};
        foldersChanged();
        touchTree(dir, b);
        b.changes.push_back("folder moved in from outside: " + dir);
        return true;
      }
      case Kind::folderMovedOut: {
        const std::optional<std::string> picked = pickMovable();
        if (!picked) return false;
        const std::string from = *picked;
        const std::string to = tree_.path("outside/Gone " + number());
        if (!renamePath(path(from), to)) return true;
        touchTree(from, b);
        forget(from);
        b.changes.push_back("folder moved out of the library: " + from);
        return true;
      }
      case Kind::folderRemoved: {
        const std::optional<std::string> picked = pickMovable();
        if (!picked) return false;
        const std::string from = *picked;
        std::error_code ec;
        fs::remove_all(path(from), ec);
        if (ec) {
          ADD_FAILURE() << "remove " << from << ": " << ec.message();
          return true;
        }
        touchTree(from, b);
        forget(from);
        b.changes.push_back("folder removed: " + from);
        return true;
      }
      case Kind::nomediaMade: {
        const std::string dir = pickFolder(false);
        if (folders_.at(dir).count(".nomedia") != 0) return false;
        addFile(dir, ".nomedia");
        touchTree(dir, b);
        b.changes.push_back(".nomedia made: " + join(dir, ".nomedia"));
        return true;
      }
      case Kind::nomediaRemoved: {
        std::vector<std::string> marked;
        for (const std::string& f : walkedFolders()) {
          if (folders_.at(f).count(".nomedia") != 0) marked.push_back(f);
        }
        if (marked.empty()) return make(Kind::nomediaMade, b);
        const std::string dir = pick(marked);
        if (::unlink(path(join(dir, ".nomedia")).c_str()) != 0) {
          ADD_FAILURE() << "unlink " << join(dir, ".nomedia") << ": " << std::strerror(errno);
          return true;
        }
        folders_[dir].erase(".nomedia");
        touchTree(dir, b);
        b.changes.push_back(".nomedia removed: " + join(dir, ".nomedia"));
        return true;
      }
      case Kind::systemFolderMade: {
        const std::string parent = pickFolder(true);
        const std::string name = kSystemFolders[below(kSystemFolders.size())];
        if (taken(parent, name)) return false;
        const std::string dir = join(parent, name);
        addFolder(dir);
        addFile(dir, "Ep 1.mp4");
        addFile(dir, "Old " + number() + ".mkv");
        b.changes.push_back("system folder made: " + dir + " with media files");
        return true;
      }
      case Kind::folderShut: {
        const std::string dir = pickFolder(false);
        if (::chmod(path(dir).c_str(), 0) != 0) {
          ADD_FAILURE() << "chmod " << dir << ": " << std::strerror(errno);
          return true;
        }
        touchTree(dir, b);
        shut_.push_back(dir);
        foldersChanged();
        b.changes.push_back("folder made unreadable: " + dir);
        return true;
      }
      case Kind::folderOpened: {
        if (shut_.empty()) return make(Kind::folderShut, b);
        const std::size_t i = static_cast<std::size_t>(below(shut_.size()));
        const std::string dir = shut_[i];
        if (::chmod(path(dir).c_str(), 0755) != 0) {
          ADD_FAILURE() << "chmod " << dir << ": " << std::strerror(errno);
          return true;
        }
        shut_.erase(shut_.begin() + static_cast<std::ptrdiff_t>(i));
        foldersChanged();
        touchTree(dir, b);
        b.changes.push_back("folder made readable again: " + dir);
        return true;
      }
    }
    return false;
  }

  const TempTree& tree_;
  std::string lib_;
  std::mt19937 rng_;
  bool mayShut_;
  std::map<std::string, std::set<std::string>> folders_;
  std::vector<std::string> shut_;
  std::vector<std::string> walked_;
  int counter_ = 0;
};

// ---------------------------------------------------------------------------------------------
// What the test reads in a playlist.

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Where two texts first part: the line, the group it lies in, and a few lines of each from there.
std::string firstDifference(const std::string& left, const std::string& right,
                            const char* leftName = "watch", const char* rightName = "run") {
  const std::vector<std::string> a = linesOf(left);
  const std::vector<std::string> b = linesOf(right);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::string group;
  // A difference at a group's id line lies in the group whose name comes next.
  for (std::size_t k = std::min(i + 2, a.size()); k-- > 0;) {
    if (a[k].starts_with("      \"name\": ")) {
      group = a[k].substr(14, a[k].size() - 14 - (a[k].ends_with(',') ? 1 : 0));
      break;
    }
  }
  std::string s = std::string(leftName) + " has " + std::to_string(a.size()) + " lines, " +
                  rightName + " " + std::to_string(b.size()) + "; first difference at line " +
                  std::to_string(i + 1) + (group.empty() ? "" : ", in the group named " + group) +
                  ":\n";
  const std::size_t width = std::max(std::strlen(leftName), std::strlen(rightName));
  const auto label = [&](const char* n) {
    return std::string(n) + std::string(width - std::strlen(n), ' ');
  };
  for (std::size_t k = i; k < i + 6 && (k < a.size() || k < b.size()); ++k) {
    s += "  " + label(leftName) + " " + std::to_string(k + 1) + ": " +
         (k < a.size() ? a[k] : "(end)") + "\n";
    s += "  " + label(rightName) + " " + std::to_string(k + 1) + ": " +
         (k < b.size() ? b[k] : "(end)") + "\n";
  }
  return s;
}

std::string unescaped(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      out += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

// A group of a playlist as written: its name and its whole text, from its opening brace to its
// closing one (the comma after it belongs to the list), both within the playlist's text.
struct GroupText {
  std::string_view name;
  std::string_view text;
};

// The groups of a playlist by the folder below the root that they show, as their first item's
// address tells.
std::map<std::string, GroupText> groupsOf(std::string_view doc) {
  std::map<std::string, GroupText> groups;
  constexpr std::string_view kOpen = "\n    {\n";
  constexpr std::string_view kName = "\n      \"name\": \"";
  constexpr std::string_view kUrl = "\"url\": \"P/";
  for (std::size_t at = doc.find(kOpen); at != std::string_view::npos; at = doc.find(kOpen, at)) {
    const std::size_t end = doc.find("\n    }", at + 1);
    if (end == std::string_view::npos) break;
    const std::string_view text = doc.substr(at + 1, end + 6 - (at + 1));
    at = end;
    const std::size_t name = text.find(kName);
    const std::size_t url = text.find(kUrl);
    if (name == std::string_view::npos || url == std::string_view::npos) continue;
    const std::size_t nameAt = name + kName.size();
    const std::size_t urlAt = url + kUrl.size();
    const std::string_view address = text.substr(urlAt, text.find('"', urlAt) - urlAt);
    const std::size_t slash = address.rfind('/');
    const std::string folder =
        slash == std::string_view::npos ? "" : unescaped(address.substr(0, slash));
    groups[folder] = {text.substr(nameAt, text.find('"', nameAt) - nameAt), text};
  }
  return groups;
}

// The groups a burst left alone, by whether they kept their bytes: how many did, how many did
// not, and what the first few of those look like (name, folder, first differing lines).
struct ByteCheck {
  std::size_t kept = 0;
  std::size_t changed = 0;
  std::string shown;
};

ByteCheck checkUntouched(const std::string& before, const std::string& after,
                         const std::set<std::string>& touched) {
  const std::map<std::string, GroupText> was = groupsOf(before);
  ByteCheck c;
  for (const auto& [folder, now] : groupsOf(after)) {
    const auto old = was.find(folder);
    if (old == was.end() || old->second.name != now.name || touched.count(folder) != 0) continue;
    if (old->second.text == now.text) {
      ++c.kept;
      continue;
    }
    if (++c.changed <= 3) {
      c.shown +=
          "group \"" + std::string(now.name) + "\" (folder " + folder + ") has other bytes: " +
          firstDifference(std::string(old->second.text), std::string(now.text), "before", "after");
    }
  }
  return c;
}

// The warnings a watch may give: folders it cannot read.
bool onlySkippedFolders(const std::string& err) {
  for (const std::string& line : linesOf(err)) {
    if (!line.starts_with("warning: skipped folder ") || !line.ends_with(": permission denied")) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The watch against a run, burst by burst.

std::uint32_t seedOf() {
  if (const char* s = std::getenv("QJSCAN_TEST_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  }
  return std::random_device{}();
}

TEST(SlowWatchDiff, EveryBurstEndsAsARunOfTheSameTree) {
  const std::uint32_t seed = seedOf();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QJSCAN_TEST_SEED=" + std::to_string(seed) +
               " repeats this run)");
  // A folder shut to its owner is still open to the superuser: the tool then runs as nobody.
  // Where it cannot, no folder is shut.
  const bool asNobody = testing::isRoot() && testing::whyNotAsNobody().empty();
  const bool mayShut = !testing::isRoot() || asNobody;
  TempTree t;
  Library library(t, seed, mayShut);
  struct Reopen {
    Library& library;
    ~Reopen() { library.openAll(); }
  } reopen{library};

  library.generate();
  ASSERT_FALSE(::testing::Test::HasFailure());
  t.dir("outside");
  t.dir("out");
  ASSERT_EQ(::chmod(t.path("out").c_str(), 0777), 0);
  const std::string playlist = t.path("out/watched.json");
  const std::string once = t.path("out/once.json");

  testing::ProcessOptions o;
  o.asNobody = asNobody;
  RunningTool tool(watchArgs(library.root(), {"-out", playlist}), o);
  ASSERT_TRUE(waitUntil([&] { return started(tool); }, std::chrono::seconds(60)))
      << errAndOut(tool);

  // What a run over the library as it is now writes, identifiers' digits masked.
  std::string runErr;
  const auto runNow = [&]() -> std::optional<std::string> {
    const testing::ProcessResult r =
        testing::runTool({"-q", "-dir", library.root(), "-prefix", "P", "-out", once}, o);
    runErr = r.err;
    if (r.status != 0) return std::nullopt;
    return withoutIds(readFile(once));
  };

  std::string before = readFile(playlist);
  std::string beforeMasked = withoutIds(before);
  {
    const std::optional<std::string> expected = runNow();
    ASSERT_TRUE(expected) << runErr;
    ASSERT_TRUE(beforeMasked == *expected)
        << "the first scan: " << firstDifference(beforeMasked, *expected);
  }

  const std::vector<Kind> plan = library.plan();
  std::size_t next = 0;
  std::set<std::string> pending;  // touched by bursts that needed no rewrite, perhaps not rescanned
  std::size_t keptGroups = 0;
  for (int number = 1; next < plan.size(); ++number) {
    Burst b;
    b.number = number;
    const int size = library.burstSize();
    for (int i = 0; i < size && next < plan.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(library.change(plan[next++], b)) << b.listed();
    }
    ASSERT_FALSE(::testing::Test::HasFailure()) << b.listed();
    const std::optional<std::string> expected = runNow();
    ASSERT_TRUE(expected) << "the run failed: " << runErr << b.listed();

    // The watch's playlist as it was last read, so that each new one is masked once.
    std::string seen;
    std::string seenMasked;
    const bool settled = waitUntil(
        [&] {
          std::string doc = readFile(playlist);
          if (doc != seen) {
            seen = std::move(doc);
            seenMasked = withoutIds(seen);
          }
          return seenMasked == *expected;
        },
        kSettle);
    ASSERT_TRUE(settled) << "the watch's playlist is not the run's " << kSettle.count()
                         << " s after " << b.listed() << firstDifference(seenMasked, *expected)
                         << errAndOut(tool);

    std::set<std::string> touched = b.touched;
    touched.insert(pending.begin(), pending.end());
    if (kUntouchedGroupsKeepBytes) {
      const ByteCheck c = checkUntouched(before, seen, touched);
      keptGroups += c.kept;
      ASSERT_EQ(c.changed, 0U) << c.changed << " groups the burst did not touch were written anew ("
                               << c.kept << " kept their bytes) after " << b.listed() << c.shown
                               << (c.changed > 3 ? "and more\n" : "");
    }
    // A burst that changes nothing the playlist shows may not have been rescanned yet: the
    // groups it touched may still be written anew with the next.
    if (beforeMasked == *expected) {
      pending = touched;
    } else {
      pending.clear();
    }
    before = std::move(seen);
    beforeMasked = std::move(seenMasked);
  }
  // Once all is told, the watch rewrites nothing more: its own write is no change.
  std::this_thread::sleep_for(kNothingHappens);
  EXPECT_TRUE(readFile(playlist) == before)
      << "the playlist was written again after the last burst";
  EXPECT_TRUE(onlySkippedFolders(tool.err())) << errAndOut(tool);
  EXPECT_TRUE(tool.running());
  // The check above held for many groups, not for none.
  if (kUntouchedGroupsKeepBytes) {
    EXPECT_GT(keptGroups, 1000U);
  }
}

}  // namespace
}  // namespace qj
