// The file output: the way a file is written and the order of its steps, the same on every
// system.
#include "playlist/output_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "base/random.h"
#include "platform/retry.h"

namespace qj {

using platform::Fault;
using platform::File;
using platform::FileStatus;
using Kind = platform::Fault::Kind;

namespace {

// The steps that move bytes take as much as the system takes at once, and are made again when
// a signal breaks them off: these go on until all of data is written.
Fault writeAll(platform::FileSteps& files, const File& file, std::string_view data) {
  return platform::writeWhole(
      data, [&](std::string_view rest, std::size_t& n) { return files.write(file, rest, n); });
}

Fault writeAt(platform::FileSteps& files, const File& file, std::string_view data,
              std::uint64_t at) {
  return platform::writeWhole(data, [&](std::string_view rest, std::size_t& n) {
    return files.writeAt(file, rest, at + (data.size() - rest.size()), n);
  });
}

Fault readAt(platform::FileSteps& files, const File& file, char* buf, std::size_t size,
             std::uint64_t at, std::size_t& got) {
  return platform::retry([&] { return files.readAt(file, buf, size, at, got); });
}

// Copies [at, at + length) of the file from to the same place of the file to, which may be the
// same file, through a buffer of the heap's; without memory for it this is a failed write.
Fault copyRange(platform::FileSteps& files, const File& from, const File& to, std::uint64_t at,
                std::size_t length) {
  const std::size_t bufSize = std::min<std::size_t>(length, 1 << 20);
  if (bufSize == 0) return {};
  std::unique_ptr<char[]> buf(new (std::nothrow) char[bufSize]);
  if (!buf) return Fault::of(Kind::noMemory);
  while (length > 0) {
    std::size_t n = 0;
    if (Fault f = readAt(files, from, buf.get(), std::min(length, bufSize), at, n)) return f;
    if (n == 0) return Fault::of(Kind::cutShort);
    if (Fault f = writeAt(files, to, std::string_view(buf.get(), n), at)) return f;
    at += n;
    length -= n;
  }
  return {};
}

// Reads the first size bytes of the file into out.
Fault readStart(platform::FileSteps& files, const File& file, std::size_t size, std::string& out) {
  out.resize(size);
  for (std::size_t got = 0; got < size;) {
    std::size_t n = 0;
    const std::size_t want = std::min<std::size_t>(size - got, 1u << 30);
    if (Fault f = readAt(files, file, out.data() + got, want, got, n)) return f;
    if (n == 0) return Fault::of(Kind::cutShort);
    got += n;
  }
  return {};
}

// A random tail for the new file's name.
std::string randomTail() {
  constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, '\0');
  for (char& c : s) c = kChars[randomBetween(0, sizeof kChars - 2)];
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The content held until it is whole.

HeldContent::HeldContent(platform::FileSteps& files)
    : files_(files), memory_(files.openMemoryFile()) {}

Fault HeldContent::append(std::string_view data) {
  if (!memory_.valid()) {
    heap_ += data;
    size_ += data.size();
    return {};
  }
  if (!writeAll(files_, memory_, data)) {
    size_ += data.size();
    return {};
  }
  // The in-memory file is refused: go on in the heap with what it holds.
  if (Fault f = readStart(files_, memory_, size_, heap_)) return f;
  memory_.reset();
  heap_ += data;
  size_ += data.size();
  return {};
}

bool HeldContent::readFrom(const File& file, std::size_t size) {
  memory_.reset();
  const bool whole = !readStart(files_, file, size, heap_);
  size_ = whole ? size : 0;
  if (!whole) heap_.clear();
  return whole;
}

Fault HeldContent::copyTo(const File& file, std::size_t from, std::size_t length) const {
  if (!memory_.valid()) {
    return writeAt(files_, file, std::string_view(heap_).substr(from, length), from);
  }
  // The system copies what it can between the two files; the rest is read back and written.
  while (length > 0) {
    std::size_t copied = 0;
    if (Fault f = platform::retry(
            [&] { return files_.sendRange(memory_, file, from, length, copied); })) {
      return f;
    }
    if (copied == 0) break;
    from += copied;
    length -= copied;
  }
  return copyRange(files_, memory_, file, from, length);
}

Fault writeOver(platform::FileSteps& files, const File& file, const FileStatus& old,
                const HeldContent& content) {
  const std::size_t size = content.size();
  if (size > platform::fileSizeLimit()) return Fault::of(Kind::tooLarge);
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(old.size, size));
  // Gives back what was reserved or written past the old length.
  auto cutBack = [&] { (void)files.setLength(file, old.size); };
  bool reserved = false;
  if (size > 0) {
    if (Fault f = platform::retry([&] { return files.reserve(file, size, reserved); })) {
      cutBack();
      return f;
    }
  }
  // A sparse old file on a file system that cannot reserve: its holes would need new blocks
  // halfway through the write. The old bytes are written back over themselves (holes read as
  // zeros), so that the content is never changed and a full disk shows before anything new is
  // written.
  if (!reserved && kept > 0 && old.allocated < kept) {
    if (Fault f = copyRange(files, file, file, 0, kept)) return f;
  }
  if (size > kept) {
    if (Fault f = content.copyTo(file, kept, size - kept)) {
      cutBack();
      return f;
    }
  }
  if (Fault f = content.copyTo(file, 0, kept)) return f;
  if (old.size > size) return files.setLength(file, size);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The output file.

OutputFile::~OutputFile() {
  if (way_ == Way::replace) discard();
  file_.reset();  // before the content held for it
}

void OutputFile::discard() {
  file_.reset();
  place_->removeNew();
  place_->disarmRemoval();
}

Error OutputFile::open(const std::string& path, unsigned mode, platform::OutputKind kind) {
  path_ = path;
  kind_ = kind;
  FileStatus found;
  if (Fault f = place_->locate(path, kind, found)) return platform::stepError("open", path, f);
  if (found.refusal != nullptr) return Error("open " + path + ": " + found.refusal);
  if (found.kind == FileStatus::Kind::stream) {
    // A device or a pipe the user named: written as it is. Signals are not held back here, so
    // a pipe that no one reads does not keep the process from ending.
    way_ = Way::direct;
    if (Fault f = platform::retry([&] { return place_->openStream(file_); })) {
      return platform::stepError("open", path, f);
    }
    return {};
  }
  way_ = Way::replace;
  return createNew(mode, found.kind == FileStatus::Kind::regular);
}

Error OutputFile::createNew(unsigned mode, bool exists) {
  for (int attempt = 0;; ++attempt) {
    place_->nameNew(randomTail());
    place_->armRemoval();
    // A file that replaces another is its owner's alone until it has the old one's mode.
    const Fault f = platform::retry([&] { return place_->createNew(exists ? 0600 : mode, file_); });
    if (!f) break;
    place_->forgetNew();
    place_->disarmRemoval();
    if (f.kind == Kind::nameTaken && attempt < 100) continue;
    // A folder that takes no new file from this user: the old file is written over instead,
    // where the user may write it. A read-only file system takes no write at all.
    if (f.kind == Kind::refused && exists) return openInPlace(true);
    discard();
    return openError(f, true);
  }
  if (!exists) return {};
  if (Fault f = place_->giveOldOwner(file_)) {
    discard();
    // A file of ours would change who owns the playlist.
    if (f.kind == Kind::notPermitted) return openInPlace();
    return platform::stepError("open", path_, f);
  }
  return {};
}

Error OutputFile::openError(Fault f, bool lastWay) const {
  Error e = platform::stepError("open", path_, f);
  if (!lastWay || (f.kind != Kind::refused && f.kind != Kind::readOnly)) return e;
  return Error(e.message(), e.reason(), Error::Kind::noNewFile);
}

Error OutputFile::openInPlace(bool lastWay) {
  way_ = Way::inPlace;
  for (;;) {
    FileStatus old;
    if (Fault f = platform::retry([&] { return place_->openInPlace(file_, old); })) {
      return openError(f, lastWay);
    }
    if (old.refusal != nullptr) return Error("open " + path_ + ": " + old.refusal);
    // Written in place, every other name of the file would show the new content.
    if (old.links > 1) return platform::stepError("open", path_, Fault::of(Kind::tooManyLinks));
    if (Error e = lockInPlace()) return e;
    bool same = false;
    if (Fault f = place_->stillNames(file_, same)) return platform::stepError("open", path_, f);
    if (same) {
      // The file first, then the memory that holds its content: short of descriptors, the
      // content goes to the heap.
      if (!held_) held_.emplace(files_);
      return {};
    }
    // A run that replaced the file took its place while this one waited: the file the path
    // names now is the one to write.
    file_.reset();
    FileStatus found;
    if (Fault f = place_->locate(path_, kind_, found)) return platform::stepError("open", path_, f);
    if (found.refusal != nullptr) return Error("open " + path_ + ": " + found.refusal);
    if (found.kind != FileStatus::Kind::regular) {
      return platform::stepError("open", path_, Fault::of(Kind::gone));
    }
  }
}

Error OutputFile::lockInPlace() {
  bool locked = false;
  if (Fault f = platform::retry([&] { return files_.lock(file_, false, locked); })) {
    return platform::stepError("open", path_, f);
  }
  if (locked) return {};
  if (onWait_) onWait_();
  // Signals are not held back while it waits: the run may be stopped, and nothing is written yet.
  if (Fault f = platform::retry([&] { return files_.lock(file_, true, locked); })) {
    return platform::stepError("open", path_, f);
  }
  return {};
}

Error OutputFile::write(std::string_view data) {
  const Fault f = way_ == Way::inPlace ? held_->append(data) : writeAll(files_, file_, data);
  if (f) return platform::stepError("write", path_, f);
  written_ += data.size();
  // A new file's data goes to the device while the rest is built, so that the flush before the
  // rename waits for the last bytes only.
  if (way_ == Way::replace && written_ - flushStarted_ >= kFlushEvery) {
    files_.startFlush(file_, flushStarted_, written_ - flushStarted_);
    flushStarted_ = written_;
  }
  return {};
}

Error OutputFile::commit() {
  if (!file_.valid()) return {};
  switch (way_) {
    case Way::direct:
      if (Fault f = file_.close()) return platform::stepError("close", path_, f);
      return {};
    case Way::inPlace:
      return commitInPlace();
    case Way::replace:
      break;
  }
  return commitReplace();
}

Error OutputFile::commitInPlace() {
  FileStatus old;
  if (Fault f = files_.status(file_, old)) return platform::stepError("write", path_, f);
  // A name the file gained since it was opened would show the new content too.
  if (old.links > 1) return platform::stepError("open", path_, Fault::of(Kind::tooManyLinks));
  // A signal that would end the process waits while the old file's bytes change, so that it holds
  // the old content or the whole new one.
  stops_.hold();
  const Fault written = writeOver(files_, file_, old, *held_);
  const Fault flushed = written ? Fault{} : platform::retry([&] { return files_.flush(file_); });
  const Fault closed = file_.close();
  stops_.release();
  if (written) return platform::stepError("write", path_, written);
  if (flushed) return platform::stepError("write", path_, flushed);
  if (closed) return platform::stepError("close", path_, closed);
  return {};
}

Error OutputFile::commitReplace() {
  // The data reaches the device before the name does, so that a power cut leaves the old file
  // or the whole new one.
  if (Fault f = platform::retry([&] { return files_.flush(file_); })) {
    discard();
    return platform::stepError("write", path_, f);
  }
  if (Fault f = file_.close()) {
    discard();
    return platform::stepError("close", path_, f);
  }
  const Fault renamed = place_->replaceWithNew();
  if (renamed.kind == Kind::heldOpen) {
    // Still held open by another program, which lets it be written but not replaced: the new
    // content goes over the old one in place.
    File in;
    if (Fault f = platform::retry([&] { return place_->openNewToRead(in); })) {
      discard();
      return platform::stepError("rename", path_, f);
    }
    // Its length unknown, the new file cannot be read back whole: the old playlist stays.
    FileStatus status;
    const Fault sized = files_.status(in, status);
    bool whole = false;
    if (!sized) {
      held_.emplace(files_);
      whole = held_->readFrom(in, static_cast<std::size_t>(status.size));
    }
    in.reset();
    discard();
    if (!whole) return platform::stepError("rename", path_, renamed);
    if (Error e = openInPlace()) return e;
    return commitInPlace();
  }
  if (renamed) {
    discard();
    return platform::stepError("rename", path_, renamed);
  }
  place_->forgetNew();
  place_->disarmRemoval();
  // The new name itself reaches the device; a folder that cannot be flushed has it soon enough,
  // and the new playlist is in place already.
  (void)place_->flushFolder();
  return {};
}

}  // namespace qj
