// The playlist document as it is built.
#include "playlist/document.h"

#include <algorithm>
#include <new>

namespace qj {
PlaylistDocument::PlaylistDocument(PlaylistOutput& output, const Playlist& head, unsigned builders)
    : output_(output), mostBuilders_(std::max(1U, builders)) {
  PlaylistWriter(output_.buffer()).begin(head);
}

bool PlaylistDocument::hasRoom(std::size_t part) const {
  // The next part in order always has room: whoever holds it moves the others on.
  const std::size_t ahead = part - next_;
  if (ahead == 0) return true;
  return ahead < 4 * std::size_t{std::max(2U, builders_)} && (held_ + 1) * largest_ <= kMostHeld;
}

std::unique_ptr<PlaylistDocument::Slot> PlaylistDocument::takeSpare() {
  if (spare_.empty()) return std::make_unique<Slot>();
  std::unique_ptr<Slot> slot = std::move(spare_.back());
  spare_.pop_back();
  return slot;
}

GroupSink* PlaylistDocument::open(std::size_t part, PartStart start) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return cancelled_ || hasRoom(part); });
  if (cancelled_) return nullptr;
  const std::size_t ahead = part - next_;
  if (window_.size() <= ahead) window_.resize(ahead + 1);
  std::unique_ptr<Slot>& place = window_[ahead];
  if (!place) {
    place = takeSpare();
    ++held_;
  }
  Slot& slot = *place;
  lock.unlock();
  slot.bytes.clear();
  slot.anyGroup = false;
  slot.marks.clear();
  slot.marking = spans_ != nullptr;
  // A part goes on after a group unless it is the first, and after an item when it begins
  // inside a group.
  slot.writer.emplace(slot.bytes,
                      DocumentPosition{start.group > 0 || start.item > 0, start.item > 0});
  return &slot;
}

Error PlaylistDocument::close(std::size_t part) {
  std::lock_guard<std::mutex> lock(mu_);
  Slot& closed = *window_[part - next_];
  closed.done = true;
  largest_ = std::max(largest_, closed.bytes.size());
  while (!error_ && !window_.empty() && window_.front() && window_.front()->done) {
    std::unique_ptr<Slot> slot = std::move(window_.front());
    window_.pop_front();
    ++next_;
    --held_;
    if (spans_ != nullptr) {
      const std::uint64_t base = output_.size();
      for (const auto& [offset, isEnd] : slot->marks) {
        if (!isEnd) {
          spans_->push_back(GroupSpan{base + offset, 0});
        } else if (!spans_->empty()) {
          spans_->back().length = base + offset - spans_->back().at;
        }
      }
    }
    try {
      error_ = output_.add(slot->bytes);
    } catch (...) {
      // How much of the part reached the output is unknown: the document cannot go on.
      broken_ = true;
      cancelled_ = true;
      room_.notify_all();
      throw;
    }
    anyGroup_ = anyGroup_ || slot->anyGroup;
    slot->writer.reset();
    slot->done = false;
    // Parts are alike in size, so a buffer is kept for the next one; an unusually large one
    // would hold its memory to the end of the run.
    if (slot->bytes.capacity() > kMostKept) {
      slot->bytes = std::string();
    } else {
      slot->bytes.clear();
    }
    try {
      spare_.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
      // The slot goes; the next part makes one anew.
    }
  }
  if (error_) cancelled_ = true;
  room_.notify_all();
  return error_;
}

void PlaylistDocument::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  room_.notify_all();
}

void PlaylistDocument::joined() {
  std::lock_guard<std::mutex> lock(mu_);
  builders_ = std::min(builders_ + 1, mostBuilders_);
  room_.notify_all();
}

bool PlaylistDocument::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (error_ || broken_) return false;
  // The parts cut short go with their buffers, and so do the spare ones: memory ran out.
  for (std::unique_ptr<Slot>& slot : window_) {
    if (slot && !slot->done) {
      slot.reset();
      --held_;
    }
  }
  spare_ = std::vector<std::unique_ptr<Slot>>();
  builders_ = 0;
  cancelled_ = false;
  return true;
}

Error PlaylistDocument::finish() {
  if (error_) return error_;
  PlaylistWriter(output_.buffer(), DocumentPosition{anyGroup_, false}).end();
  return output_.finish();
}

Error PlaylistDocument::Slot::beginGroup(const Group& head) {
  const std::size_t at = bytes.size();
  writer->beginGroup(head);
  if (marking) {
    // Both separators are as long.
    marks.emplace_back(at + PlaylistWriter::groupSeparator(true).size(), false);
  }
  anyGroup = true;
  return {};
}

Error PlaylistDocument::Slot::item(Item& item) {
  writer->item(item);
  return {};
}

Error PlaylistDocument::Slot::endGroup() {
  writer->endGroup();
  if (marking) marks.emplace_back(bytes.size(), true);
  return {};
}

}  // namespace qj
