// The playlist document as it is built: its head, its groups in parts written by many builder
// threads and put in order, and its end, all on their way into the playlist file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "playlist/json.h"
#include "playlist/model.h"
#include "playlist/output.h"
#include "playlist/sinks.h"

namespace qj {

// Where a group's bytes lie in the document: from its opening brace to its closing one.
struct GroupSpan {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
};

// The one owner of the document's bytes. Builders serialize their parts into buffers of their
// own, and whoever finishes the next part in order moves it, and every finished one after it,
// into the output: the bytes are those of a one-thread run. A few parts per builder that has
// joined, and no more than some megabytes of them, may be on their way at once; a builder that
// would start one more waits instead, so that memory stays bounded however far one part lags,
// and follows the builders that run rather than those planned.
class PlaylistDocument final : public PartSinks {
 public:
  // Writes the head at once. builders is the most that may run.
  PlaylistDocument(PlaylistOutput& output, const Playlist& head, unsigned builders);

  GroupSink* open(std::size_t part, PartStart start) override;
  // The output's error once it failed; from then on for every part.
  Error close(std::size_t part) override;
  void cancel() override;
  void joined() override;
  // False once the output failed or broke off inside an add().
  bool resume() override;

  // From now on, where each group's bytes lie is added to spans, in document order.
  void recordSpans(std::vector<GroupSpan>* spans) { spans_ = spans; }

  // The output's failure, if one stopped the parts.
  const Error& error() const { return error_; }
  // Ends the document (its "groups" null when no group was written) and puts it in the
  // playlist's place.
  Error finish();

 private:
  struct Slot final : GroupSink {
    std::string bytes;
    std::optional<PlaylistWriter> writer;
    bool done = false;
    bool anyGroup = false;
    // Where the groups begin (at their opening brace) and end in bytes, when spans are kept.
    std::vector<std::pair<std::size_t, bool>> marks;  // offset, and whether an end
    bool marking = false;
    // Into memory: none of them fails.
    Error beginGroup(const Group& head) override;
    Error item(Item& item) override;
    Error endGroup() override;
  };

  // The parts on their way, open or waiting for their turn, may take about this many bytes,
  // each counted as large as the largest so far: however many builders run, more of them only
  // wait, which costs no memory.
  static constexpr std::size_t kMostHeld = std::size_t{8} << 20;
  // What a part is taken to hold before any is written.
  static constexpr std::size_t kFirstGuess = std::size_t{64} << 10;
  // A buffer larger than this is given back once written, rather than kept for the next part.
  static constexpr std::size_t kMostKept = std::size_t{1} << 20;

  bool hasRoom(std::size_t part) const;
  std::unique_ptr<Slot> takeSpare();

  PlaylistOutput& output_;
  std::mutex mu_;
  std::condition_variable room_;
  // Everything below under mu_. The slots of parts next_, next_ + 1, ..., made as builders
  // open them; null for a part not opened yet. A slot stays where it is while its builder
  // writes into it.
  std::deque<std::unique_ptr<Slot>> window_;
  std::vector<std::unique_ptr<Slot>> spare_;  // written out, for the next parts
  std::size_t next_ = 0;                      // the first part not yet in the output
  std::size_t held_ = 0;                      // slots in window_
  std::size_t largest_ = kFirstGuess;         // bytes of the largest part closed, or the guess
  unsigned mostBuilders_;
  unsigned builders_ = 0;  // that joined
  bool cancelled_ = false;
  bool broken_ = false;    // an add() ended in an exception: what reached the output is unknown
  bool anyGroup_ = false;  // of the parts in the output
  std::vector<GroupSpan>* spans_ = nullptr;
  Error error_;
};

}  // namespace qj
