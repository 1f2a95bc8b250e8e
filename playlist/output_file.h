// A file whose whole content is replaced, written the same way on every system out of the
// system layer's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace qj {

// Bytes kept in memory until they are complete: in an anonymous in-memory file where the system
// has one, so that a large document costs the process no page faults and the system copies it
// into the output file itself; in the process's heap elsewhere, and from the moment the
// in-memory file refuses more (a file size limit, say), so that only a real lack of memory can
// stop the run.
class HeldContent {
 public:
  explicit HeldContent(platform::FileSteps& files);
  HeldContent(const HeldContent&) = delete;
  HeldContent& operator=(const HeldContent&) = delete;
  std::size_t size() const { return size_; }
  platform::Fault append(std::string_view data);
  // Takes the first size bytes of file, in the heap; false when they cannot all be read.
  bool readFrom(const platform::File& file, std::size_t size);
  // Copies [from, from + length) to the same place of file.
  platform::Fault copyTo(const platform::File& file, std::size_t from, std::size_t length) const;

 private:
  platform::FileSteps& files_;
  platform::File memory_;
  std::string heap_;
  std::size_t size_ = 0;
};

// Makes content the whole of the regular file, which is old now, so that the old content stays
// whole on every failure: the new length must fit the file-size limit, the space is reserved (or
// the blocks of a sparse old file made its own) first, and the part past the old length is
// written before any old byte is touched.
platform::Fault writeOver(platform::FileSteps& files, const platform::File& file,
                          const platform::FileStatus& old, const HeldContent& content);

// A file whose whole content is replaced, so that whoever reads it at any moment reads the whole
// old content or the whole new one.
//
// A path that names a regular file, or nothing yet, is written to a new file beside it, created
// exclusively under the hidden name "." + its name + "." + a random tail. It gets the old file's
// mode, owner and group (a file made anew gets mode less the process's file-creation mask), is
// flushed to the device, and then renamed over the path; on any failure, and when a signal ends
// the process meanwhile, it is removed. A device or a pipe the user named is written directly,
// in order, as the bytes come.
//
// Where no new file can take the old one's place (its folder takes no new file, the new file
// cannot get the old owner and group, or on Windows another program keeps holding the old one),
// the content is collected in memory and written over the old file in place once complete, as
// writeOver does, and flushed to the device. One run at a time writes a file in place: each
// holds the file's lock from the open to the end, and takes the file the path names once it
// has the lock. A file with more than one link is never written in place, neither when it is
// opened nor when its bytes are about to change; a signal that would end the process waits while
// they change. A reader of the file meanwhile may see old and new bytes mixed, and a failure
// part-way can leave new bytes over old ones.
//
// Messages name the path as given: "open <path>: <reason>", "write <path>: <reason>",
// "close <path>: <reason>", "rename <path>: <reason>". The open's error is of kind noNewFile
// when the folder takes no new file and there is no old file the user may write in place.
class OutputFile {
 public:
  enum class Way { replace, direct, inPlace };

  explicit OutputFile(platform::FileSteps& files = platform::host().files,
                      platform::StopHold& stops = platform::host().stops)
      : files_(files), stops_(stops), place_(files.newPlace()) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes a new file that did not take the old one's place.
  ~OutputFile();

  // Decides the way, and creates the new file or opens the target. A pipe may block here until
  // a reader comes; a signal such as Ctrl-C still ends the process then.
  Error open(const std::string& path, unsigned mode,
             platform::OutputKind kind = platform::OutputKind::anyFile);
  // Called when the file is to be written in place and another run holds it meanwhile: the
  // open waits, however long, until that run is done.
  void onWait(std::function<void()> waiting) { onWait_ = std::move(waiting); }
  // The next bytes of the content.
  Error write(std::string_view data);
  // Puts the content in place and closes the file; after a failure nothing of it is left.
  Error commit();

 private:
  Error createNew(unsigned mode, bool exists);
  // With lastWay, the folder took no new file, so that this open is the last way left.
  Error openInPlace(bool lastWay = false);
  // "open <path>: <reason>". When lastWay is set, the open was the last way left to write the
  // path (a new file in its folder, or the old file in place once the folder took none): a
  // refusal (access denied, or a read-only file system) is then of kind noNewFile.
  Error openError(platform::Fault f, bool lastWay) const;
  // Waits for the lock that keeps other runs from writing the file in place meanwhile.
  Error lockInPlace();
  Error commitInPlace();
  Error commitReplace();
  // Closes and removes the new file, if there is one.
  void discard();

  platform::FileSteps& files_;
  platform::StopHold& stops_;
  std::string path_;  // as given, for messages
  platform::OutputKind kind_ = platform::OutputKind::anyFile;
  std::function<void()> onWait_;
  Way way_ = Way::replace;
  std::unique_ptr<platform::OutputPlace> place_;
  platform::File file_;
  std::optional<HeldContent> held_;  // in place
  static constexpr std::uint64_t kFlushEvery = std::uint64_t{8} << 20;
  std::uint64_t written_ = 0;       // bytes of the new file
  std::uint64_t flushStarted_ = 0;  // those on their way to the device
};

}  // namespace qj
