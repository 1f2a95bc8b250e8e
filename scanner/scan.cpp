// scan: finds the media directories, orders and names them, and builds their groups.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/paths.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"

namespace qj {
namespace {

// Records each directory that directly holds a media file, once.
class MediaDirCollector final : public WalkVisitor {
 public:
  explicit MediaDirCollector(const std::string& root) : root_(root) {}

  Visit directory(const std::string& path, std::string_view name) override {
    recorded_ = false;
    // Hidden directories below the root are left out whole; the root itself never is.
    if (isHidden(name) && path != root_) return Visit::skip;
    return Visit::proceed;
  }

  void file(const std::string& dirPath, std::string_view name) override {
    if (recorded_ || !isMediaName(name)) return;
    dirs.push_back(dirPath);
    recorded_ = true;
  }

  std::vector<std::string> dirs;

 private:
  const std::string& root_;
  bool recorded_ = false;
};

// Counts the groups that reach the sink: the groups with items.
class CountingSink final : public GroupSink {
 public:
  explicit CountingSink(GroupSink& inner) : inner_(inner) {}
  bool beginGroup(const Group& head) override {
    ++begun;
    return inner_.beginGroup(head);
  }
  bool item(Item& item) override { return inner_.item(item); }
  bool endGroup() override { return inner_.endGroup(); }
  std::int64_t begun = 0;

 private:
  GroupSink& inner_;
};

}  // namespace

Error scanner::scan(std::optional<std::vector<Group>>& groups) {
  groups.reset();
  std::vector<Group> all;
  GroupCollector collect(all);
  if (Error e = scanInto(collect)) return e;
  if (!all.empty()) groups = std::move(all);
  return {};
}

std::vector<std::string> groupNames(std::vector<std::string>& dirs, const std::string& root,
                                    const paths::Style& st) {
  std::sort(dirs.begin(), dirs.end());
  const std::string rootBase = paths::baseName(root, st);
  std::vector<std::string> firstChoice;
  firstChoice.reserve(dirs.size());
  std::unordered_map<std::string, int> shared;
  for (const std::string& dir : dirs) {
    firstChoice.push_back(paths::baseName(dir, st));
    ++shared[firstChoice.back()];
  }
  // Names given out so far, kept or not, so that a dropped group's name still numbers a later one.
  std::unordered_set<std::string> usedNames;
  // For each candidate that needed a number, the next number to try. Names are never given
  // back, so every smaller number is still taken and the search can go on from there: many
  // directories sharing one candidate cost linear time, not quadratic.
  std::unordered_map<std::string, int> nextNumber;
  std::vector<std::string> names;
  names.reserve(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& first = firstChoice[i];
    std::string candidate = first;
    if (shared[first] > 1) {
      // Names shared by several directories are qualified by their parent.
      std::string parent = paths::parentDir(dirs[i], st);
      std::string parentBase = paths::baseName(parent, st);
      if (!parentBase.empty() && parentBase != "." && parentBase != rootBase) {
        candidate = parentBase + "/" + first;
      } else {
        candidate = parent + "/" + first;
      }
    }
    std::string name = candidate;
    if (usedNames.count(name) != 0) {
      int& k = nextNumber.try_emplace(candidate, 2).first->second;
      do {
        name = candidate + " (" + std::to_string(k++) + ")";
      } while (usedNames.count(name) != 0);
    }
    usedNames.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

Error scanner::scanInto(GroupSink& sink) {
  MediaDirCollector collector(root);
  if (Error e = walkTree(root, collector)) return Error("walk root dir: " + e.message(), e.kind());
  std::vector<std::string>& groupKeys = collector.dirs;
  const std::vector<std::string> names = groupNames(groupKeys, root);

  CountingSink counted(sink);
  for (std::size_t i = 0; i < groupKeys.size(); ++i) {
    // A group without items is dropped, but its name stays taken.
    if (!buildGroupInto(groupKeys[i], groupHead(names[i]), counted)) break;
  }
  if (limitError) return limitError;
  groupCount = counted.begun;
  return {};
}

}  // namespace qj
