// The playlist document as it is built.
#include "playlist/document.h"

#include <algorithm>

namespace qj {

PlaylistDocument::PlaylistDocument(PlaylistOutput& output, const Playlist& head,
                                   unsigned builders)
    : output_(output), slots_(4 * std::max(2U, builders)) {
  PlaylistWriter(output_.buffer()).begin(head);
}

GroupSink* PlaylistDocument::open(std::size_t piece, DocumentPosition at) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return cancelled_ || piece < next_ + slots_.size(); });
  if (cancelled_) return nullptr;
  Slot& slot = slots_[piece % slots_.size()];
  lock.unlock();
  slot.bytes.clear();
  slot.anyGroup = false;
  slot.writer.emplace(slot.bytes, at);
  return &slot;
}

bool PlaylistDocument::close(std::size_t piece) {
  std::lock_guard<std::mutex> lock(mu_);
  slots_[piece % slots_.size()].done = true;
  for (;;) {
    Slot& slot = slots_[next_ % slots_.size()];
    if (error_ || !slot.done) break;
    error_ = output_.add(slot.bytes);
    anyGroup_ = anyGroup_ || slot.anyGroup;
    slot.done = false;
    slot.bytes.clear();
    ++next_;
  }
  if (error_) cancelled_ = true;
  room_.notify_all();
  return !error_;
}

void PlaylistDocument::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  room_.notify_all();
}

Error PlaylistDocument::finish() {
  if (error_) return error_;
  PlaylistWriter(output_.buffer(), DocumentPosition{anyGroup_, false}).end();
  return output_.finish();
}

bool PlaylistDocument::Slot::beginGroup(const Group& head) {
  writer->beginGroup(head);
  anyGroup = true;
  return true;
}

bool PlaylistDocument::Slot::item(Item& item) {
  writer->item(item);
  return true;
}

bool PlaylistDocument::Slot::endGroup() {
  writer->endGroup();
  return true;
}

}  // namespace qj
