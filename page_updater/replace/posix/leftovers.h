// What marks a file beside the page as in use, and the leftovers that no
// live run holds.
//
// A run holds a lock on every file it may still need: its copy from its
// creation to the end of its commit; the page it read from the check
// before the exchange to the end of its run (at the copy's name, after
// the exchange, until it is removed). What the exchange puts at the
// copy's name may also be a file that no run holds (an editor's save that
// came in just before it): a run commits, and a file it did not make is
// removed, only under the folder's lock, so that such a file is never
// removed while the run that moved it is at work.
#ifndef CALPAGE_REPLACE_POSIX_LEFTOVERS_H
#define CALPAGE_REPLACE_POSIX_LEFTOVERS_H

#include <dirent.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// The lock on the page's folder (flock on its descriptor), which one
// commit at a time holds, and whoever removes a file that another run
// left. Waits for it, after growing pauses, while another holds it, until
// the deadline, and is then not held; nor where the folder was entered
// as a bare handle (a folder the runner may not read) or its file system
// locks no folders. Let go when it ends.
class FolderLock {
 public:
  FolderLock(int directory, const Deadline& deadline);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }
  void release();
  bool held() const { return directory_ >= 0; }
  // False when the lock call failed for a reason that is no answer about
  // the lock (kept for the message).
  bool failed() const { return failed_; }

 private:
  int directory_ = -1;
  bool failed_ = false;
};

// What a file beside the page is to a run.
enum class Leftover {
  not_ours,  // not a regular file of the page's owner or the runner, the
             // page itself, or gone
  in_use,    // a live run holds it, or whether one does cannot be told
  leftover,  // a file of a run that is over: the next run removes it
};

// Looks at name in the page's folder: a leftover is a regular file, not
// the page, of the page's owner or of the runner, that this run can lock
// (so that no live run holds it). Takes the lock and lets it go again;
// creates, removes and changes nothing.
Leftover leftover_at(const Page& page, const char* name);

// The files beside the page under its private names, one after another
// (a folder the runner may not read lists none).
class PrivateFiles {
 public:
  explicit PrivateFiles(const Page& page);
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;
  ~PrivateFiles();
  // The next name, or nullptr.
  const char* next();

 private:
  const Page& page_;
  DIR* folder_ = nullptr;
};

// Removes every leftover under the page's private names: each is locked,
// found still to have its name, and removed, while the folder's lock is
// held (nothing is removed without it).
void clear_leftovers(const Page& page, const FolderLock& lock);

}  // namespace platform::posix

#endif
