// A FUSE mirror (bindfs) of a folder of a test's tree, mounted for the test and unmounted after
// it: a file system whose changes beneath it send no notice through it.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj::testing {

class FuseMirror {
 public:
  // Mirrors the folder back of tree at the folder at (made empty beforehand); whyNot() says why
  // where that cannot be done here.
  FuseMirror(const TempTree& tree, const std::string& back, const std::string& at)
      : at_(tree.path(at)) {
#if !defined(QJSCAN_BINDFS)
    (void)back;
    whyNot_ = "bindfs was not found at configure time";
#else
    if (!isRoot()) {
      whyNot_ = "a FUSE mount of the tests' own needs the superuser";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      whyNot_ = "no /dev/fuse here";
      return;
    }
    tree.dir(at);
    const ProcessResult r = runProcess(QJSCAN_BINDFS, {tree.path(back), at_});
    if (r.status != 0) {
      whyNot_ = "bindfs could not mount: " + r.err;
      return;
    }
    mounted_ = true;
    if (statOf(at_).st_dev == statOf(tree.root()).st_dev) {
      whyNot_ = "bindfs said it mounted, but the mirror is not a mount";
    }
#endif
  }
  // Unmounted, bindfs ends by itself.
  ~FuseMirror() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FuseMirror(const FuseMirror&) = delete;
  FuseMirror& operator=(const FuseMirror&) = delete;

  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string at_;
  std::string whyNot_;
  bool mounted_ = false;
};

}  // namespace qj::testing
