// The playlist document as it is built: its head, its groups in pieces from many builders, put
// in order, and its end, all on their way into the playlist file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "playlist/json.h"
#include "playlist/model.h"
#include "playlist/output.h"

namespace qj {

// Receives one piece of the groups, item by item, so that each item can be written out and let
// go. Each call returns false to stop the scan.
class GroupSink {
 public:
  virtual ~GroupSink() = default;
  // A group with at least one item begins; head holds its ID, Name and Expanded, no items.
  virtual bool beginGroup(const Group& head) = 0;
  virtual bool item(Item& item) = 0;
  virtual bool endGroup() = 0;
};

// The groups in pieces, each a run of groups or of one large group's items, in order. A piece
// is built on one thread, and several are built at once; a piece that continues a group gets no
// beginGroup call, and one that stops inside a group no endGroup.
class PieceSinks {
 public:
  virtual ~PieceSinks() = default;
  // The sink for piece i, which starts at the given place, asked for on the thread that builds
  // it; nullptr stops the scan.
  virtual GroupSink* open(std::size_t piece, DocumentPosition at) = 0;
  // After the last call to piece i's sink, on the same thread; false stops the scan.
  virtual bool close(std::size_t piece) = 0;
  // Stop waiting in open(): the scan ends for another reason.
  virtual void cancel() = 0;
};

// The one owner of the document's bytes. Builders serialize their pieces into buffers of their
// own, and whoever finishes the next piece in order moves it, and every finished one after it,
// into the output: the bytes are those of a one-thread run. A few pieces per builder may wait
// for their turn; a builder that would start one more waits instead, so that memory stays
// bounded however far one piece lags.
class PlaylistDocument final : public PieceSinks {
 public:
  // Writes the head at once.
  PlaylistDocument(PlaylistOutput& output, const Playlist& head, unsigned builders);

  GroupSink* open(std::size_t piece, DocumentPosition at) override;
  bool close(std::size_t piece) override;
  void cancel() override;

  // The output's failure, if one stopped the pieces.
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
    bool beginGroup(const Group& head) override;
    bool item(Item& item) override;
    bool endGroup() override;
  };

  PlaylistOutput& output_;
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;  // the first piece not yet in the output
  bool cancelled_ = false;
  bool anyGroup_ = false;  // of the pieces in the output
  Error error_;
};

}  // namespace qj
