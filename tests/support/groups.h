// Test support: groups built by the code the tool runs, from a tree of names with no disk or
// from a real tree, kept whole so that a test can look at them; and a model's document bytes.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "playlist/model.h"
#include "playlist/sinks.h"
#include "scanner/scanner.h"
#include "tests/support/fake_system.h"

namespace qj::testing {

// Keeps the groups it is handed whole. Parts of the document must come in order, as they do from
// one builder.
class GroupCollector final : public PartSinks, private GroupSink {
 public:
  std::vector<Group> groups;

  GroupSink* open(std::size_t, PartStart) override { return this; }
  Error close(std::size_t) override { return {}; }
  void cancel() override {}

 private:
  Error beginGroup(const Group& head) override {
    groups.push_back(head);
    return {};
  }
  Error item(Item& item) override {
    groups.back().Items.push_back(std::move(item));
    return {};
  }
  Error endGroup() override { return {}; }
};

// The groups of a scan of s.root, walked and built as a run does, on one builder whatever
// s.buildThreads says; absent when there is none. found gets what the scan found.
Error scanGroups(scanner s, std::optional<std::vector<Group>>& groups, ScanResult& found);
// The same, with afterWalk called once the walk has read the tree and before any group is built,
// where a test changes the tree to show that the groups come from what the walk read.
Error scanGroups(scanner s, std::optional<std::vector<Group>>& groups, ScanResult& found,
                 FunctionRef<void()> afterWalk);

// A tree of names below root, with no disk: its directories are read as a run reads them, by
// the walk and the listing collector the tool runs, through the fake system layer.
class FakeTree {
 public:
  explicit FakeTree(std::string root = "/srv/lib");
  ~FakeTree();
  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const;

  // Files at the paths given ("Kids/Ep 1.mp4"), in the order a listing gives them; every
  // element before the last is a directory.
  void files(std::initializer_list<std::string_view> rels);
  void file(std::string_view rel) { files({rel}); }
  // An entry that is no directory, whatever it would point to (a symbolic link).
  void symlink(std::string_view target, std::string_view rel);

  // The directory rel ("" for the root) as the walk keeps it: its plain files that are not
  // hidden, in listing order; empty when it holds no media file.
  MediaDir listing(std::string_view rel) const;

 private:
  std::string root_;
  std::unique_ptr<FakeSystem> system_;
};

// The directory's group under the display name, built by the group assembly a run uses; what its
// items hold is added to counts.
Group buildGroup(const scanner& s, const MediaDir& dir, const std::string& name, Counts& counts);

// The model's document, written as a run writes it.
std::string documentOf(const Playlist& p);

}  // namespace qj::testing
