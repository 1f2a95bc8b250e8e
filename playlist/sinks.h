// Where the scan hands its groups: the parts of the document, each built on one thread, and the
// groups and items of one part, as the records of playlist/model.h.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "playlist/model.h"

namespace qj {

// Receives one part of the document's groups, item by item, so that each item can be written out
// and let go. The first error a call returns stops the scan, which returns that error.
class GroupSink {
 public:
  virtual ~GroupSink() = default;
  // A group with at least one item begins; head holds its ID, Name and Expanded, no items.
  virtual Error beginGroup(const Group& head) = 0;
  virtual Error item(Item& item) = 0;
  virtual Error endGroup() = 0;
};

// Where a part of the document begins, counted over the groups that have items: the group it
// begins in, and the index in that group of its first item, 0 when it begins with the group's
// head (so that group is then the number of groups before the part).
struct PartStart {
  std::size_t group = 0;
  std::size_t item = 0;
};

// The groups cut into parts of the document, numbered in document order: each part holds a run
// of groups, or a run of one large group's items. A part is built on one thread, and several
// parts are built at once; a part that continues a group gets no beginGroup call, and one that
// stops inside a group no endGroup.
class PartSinks {
 public:
  virtual ~PartSinks() = default;
  // The sink for the given part, asked for on the thread that builds it. nullptr once cancel()
  // was called: the scan stops for an error reported elsewhere, so this call has none of its own.
  virtual GroupSink* open(std::size_t part, PartStart start) = 0;
  // After the last call to that part's sink, on the same thread. An error stops the scan, which
  // returns it.
  virtual Error close(std::size_t part) = 0;
  // Stop waiting in open(): the scan ends for another reason.
  virtual void cancel() = 0;
  // A builder begins to ask for parts, on its own thread. Called once by each builder that
  // runs, which may be fewer than were planned.
  virtual void joined() {}
  // After the builders stopped on an exception: every part opened and not closed may be opened
  // again and built from its start, and builders join anew; the closed ones stay as they are.
  // False when the parts cannot go on (the sink's own failure stopped them, or it cannot take a
  // part again).
  virtual bool resume() { return false; }
};

}  // namespace qj
