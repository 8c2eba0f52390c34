// The commit, in its one order over each platform's steps
// (commit_steps.h): the copy given the page's attributes and synced, the
// page checked, the copy put in its place (POSIX: the old page removed),
// the move made durable, the copy closed.
#include "page_updater/replace/commit_steps.h"

namespace platform {

// The copy stays open, and so held, until it has the page's name and its
// move is durable: no moment leaves it closed under its temporary name. A page
// that changed gives page_changed, and the run reads it again.
Commit commit(Page& page, Temporary& temporary, const Deadline& deadline) {
  CommitHeld held;
  switch (give_page_attributes(page, temporary)) {
    case Given::given:
      break;
    case Given::cannot_write:
      return Commit::cannot_write;
    case Given::acl_not_kept:
      return Commit::acl_not_kept;
  }
  if (!sync_copy(temporary, held)) return Commit::cannot_write;
  if (!copy_may_replace_page(page, temporary)) return Commit::page_changed;
  Placed placed = put_in_place(page, temporary, deadline, held);
  bool durable =
      placed != Placed::in_place || make_durable(page, temporary, held);
  switch (placed) {
    case Placed::in_place:
      break;
    case Placed::changed:
      return Commit::page_changed;
    case Placed::refused:
      leave_copy(temporary, placed, held);
      return Commit::cannot_rename;
    case Placed::taken:
      leave_copy(temporary, placed, held);
      return Commit::name_taken;
    case Placed::saves_aside:
      leave_copy(temporary, placed, held);
      return Commit::saves_aside;
    case Placed::unsynced:
      leave_copy(temporary, placed, held);
      return Commit::cannot_write;
  }
  if (!close_copy(temporary)) return Commit::cannot_write;
  return durable ? Commit::replaced : Commit::not_durable;
}

}  // namespace platform
