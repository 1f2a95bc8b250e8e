// Test fixtures: temporary directory trees.
#include "tests/support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qj::testing {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX inside the string's own buffer, which is why the name is built as a
// writable std::string. canonical resolves any link in the temporary directory's path, so root()
// matches the resolved paths a program reports.
TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "qjscan-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(tmpl.c_str(), 0755);  // so that a test may read it as another user
  root_ = fs::canonical(tmpl).string();
}

// Errors land in ec rather than throwing, so a failed removal can never throw out of the
// destructor.
TempTree::~TempTree() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Restoring 0755 lets remove_all enter and empty directories a test locked. Links are skipped
    // because chmod follows them and would change their targets, which may lie outside the tree.
    if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ec);
}

// An empty rel gives root itself, with no trailing "/". For example, root "/tmp/t" with rel
// "lib/a" gives "/tmp/t/lib/a".
std::string TempTree::path(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ + "/" + std::string(rel);
}

void TempTree::file(std::string_view rel, std::string_view content) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream is checked after the write, so a failed open or a failed write both throw.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void TempTree::files(std::initializer_list<std::string_view> rels) const {
  for (std::string_view r : rels) file(r);
}

void TempTree::dir(std::string_view rel) const { fs::create_directories(path(rel)); }

void TempTree::symlink(std::string_view target, std::string_view rel) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  fs::create_symlink(std::string(target), p);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The recursive iterator does not yield root itself, which is why root is listed first.
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> paths = {root};
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path().string());
  }
  std::vector<std::string> v;
  for (const std::string& p : paths) {
    struct stat st;
    // lstat reports on a link itself rather than on its target. An entry that vanished after
    // listing is skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Directories are recorded with size 0, so only their mode and time are compared. Nanoseconds
    // are kept so that a rewrite within the same second still changes the line.
    v.push_back(p + " mode " + std::to_string(st.st_mode) + " size " +
                std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size) + " mtime " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::string expand(std::string s, std::string_view key, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains key is not expanded
  // again. For example, "{T}/{T}" with value "/r" gives "/r/{T}" and then "/r//r".
  for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
    s.replace(at, key.size(), value);
  }
  return s;
}

std::vector<std::string> expand(const std::vector<std::string>& args, std::string_view key,
                                const std::string& value) {
  std::vector<std::string> out;
  for (const std::string& a : args) out.push_back(expand(a, key, value));
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT: the test goes on with the zeroed struct.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

namespace {

// Each level adds 61 bytes ("/" plus 60) to path_.
const std::string kLevel(60, 'x');

}  // namespace

LongPath::LongPath(const std::string& top, int levels) : path_(top), levels_(levels) {
  fd_ = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed mkdirat or openat stops the loop early; made_ then counts only the levels that exist,
  // and made() reports false.
  for (; fd_ >= 0 && made_ < levels_; ++made_) {
    if (::mkdirat(fd_, kLevel.c_str(), 0755) != 0) break;
    const int next = ::openat(fd_, kLevel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd_);
    fd_ = next;
    path_ += "/" + kLevel;
  }
}

LongPath::~LongPath() {
  if (fd_ < 0) return;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a dup is read and
  // fd_ stays open for unlinkat.
  int dup = ::dup(fd_);
  if (DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    // Flag 0 removes files and links only.
    for (const std::string& name : names) ::unlinkat(fd_, name.c_str(), 0);
  }
  for (int i = 0; i < made_; ++i) {
    const int up = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd_);
    fd_ = up;
    // If ".." cannot be opened, removal stops and the upper levels are left.
    if (fd_ < 0) return;
    ::unlinkat(fd_, kLevel.c_str(), AT_REMOVEDIR);
  }
  ::close(fd_);
}

}  // namespace qj::testing
