// Test fixtures: a temporary directory tree built by the test and removed afterwards.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qj::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The absolute path of the tree's top directory (no trailing separator).
  const std::string& root() const { return root_; }
  // root joined with a relative path written with "/".
  std::string path(std::string_view rel) const;

  // Creates an empty (or given) file and every missing directory above it.
  void file(std::string_view rel, std::string_view content = {}) const;
  void files(std::initializer_list<std::string_view> rels) const;
  void dir(std::string_view rel) const;
  // A symbolic link at rel pointing to target (taken literally).
  void symlink(std::string_view target, std::string_view rel) const;

 private:
  std::string root_;
};

std::string readFile(const std::string& path);

// The names in dir, sorted.
std::vector<std::string> namesIn(const std::string& dir);

// Every entry below root, root included, with its mode, size and modification time, sorted: two
// snapshots are equal when nothing in the tree was written.
std::vector<std::string> snapshot(const std::string& root);

// s with every key replaced by value, as a table row writes "{T}" for the tree's root.
std::string expand(std::string s, std::string_view key, const std::string& value);
std::vector<std::string> expand(const std::vector<std::string>& args, std::string_view key,
                                const std::string& value);

// s written n times over.
std::string repeat(std::string_view s, int n);

// What lstat reports of path; a failed call fails the test and gives all zeros.
struct stat statOf(const std::string& path);

// A chain of nested directories below top whose whole path runs past the system's path limit,
// made one level at a time from its open parent. It is removed bottom up through "..", since no
// call takes the whole path; the files and links a test leaves in its last directory go too.
class LongPath {
 public:
  LongPath(const std::string& top, int levels);
  ~LongPath();
  LongPath(const LongPath&) = delete;
  LongPath& operator=(const LongPath&) = delete;

  bool made() const { return fd_ >= 0 && made_ == levels_; }
  // top joined with every level.
  const std::string& path() const { return path_; }
  // The last directory, open.
  int fd() const { return fd_; }

 private:
  std::string path_;
  int levels_;
  int made_ = 0;
  int fd_ = -1;
};

}  // namespace qj::testing
