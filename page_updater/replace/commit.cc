// The commit, in its one order over each platform's steps
// (commit_steps.h): the copy given the page's attributes and synced, the
// page checked, the copy put in its place (POSIX: the old page removed),
// the move made durable, the copy closed.
#include "page_updater/replace/commit_steps.h"

namespace platform {

// The copy stays open, and so held, until it has the page's name and its
// move is durable: no moment leaves it closed under its temporary name. A
// page that changed gives page_changed, and the run reads it again.
Commit commit(Page& page, Temporary& temporary, const Deadline& deadline) {
  Commit given = give_page_attributes(page, temporary);
  if (given != Commit::replaced) return given;
  if (!sync_copy(temporary)) return Commit::cannot_write;
  if (!copy_may_replace_page(page, temporary)) return Commit::page_changed;
  Commit placed = put_in_place(page, temporary, deadline);
  if (placed == Commit::page_changed) return placed;
  if (placed != Commit::replaced) {
    leave_copy(temporary, placed);
    return placed;
  }
  bool durable = make_durable(page, temporary);
  if (!close_copy(temporary)) return Commit::cannot_write;
  return durable ? Commit::replaced : Commit::not_durable;
}

}  // namespace platform
