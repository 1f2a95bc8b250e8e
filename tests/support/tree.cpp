// Test fixtures: temporary directory trees.
#include "tests/support/tree.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qj::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "qjscan-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(tmpl.c_str(), 0755);  // so that a test may read it as another user
  root_ = fs::canonical(tmpl).string();
}

TempTree::~TempTree() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ + "/" + std::string(rel);
}

void TempTree::file(std::string_view rel, std::string_view content) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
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

}  // namespace qj::testing
