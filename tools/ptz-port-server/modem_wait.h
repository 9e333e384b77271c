// Waits for a change of a terminal's modem lines with TIOCMIWAIT, which
// only blocks, in a thread of its own, and wakes the main loop through an
// eventfd, so that a change is seen as it happens instead of at the next
// poll.  A device that cannot wait (a pseudo-terminal, a driver without
// the request, a device that went away) ends the thread; failed () says so
// and the owner polls instead.
//
// The thread works on a duplicate of the device descriptor, so that the
// main loop may close and reopen the device meanwhile.  It is stopped by
// a signal (SIGUSR2, with a handler that does nothing) that interrupts the
// wait.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fd_watch.h"

namespace portserver {

class ModemWait {
public:
  // ON_CHANGE runs in the default main context after every change.
  ModemWait (int device_fd, std::function<void ()> on_change);
  ~ModemWait ();
  ModemWait (const ModemWait &) = delete;
  ModemWait &operator= (const ModemWait &) = delete;

  // Whether the device cannot wait, or the waiter could not start.
  bool failed () const { return failed_.load (); }

private:
  static gboolean on_event (gint fd, GIOCondition condition, gpointer self);
  void wait_loop ();

  std::function<void ()> on_change_;
  int device_fd_ = -1; // owned, the thread's duplicate
  int event_fd_ = -1;  // owned
  FdWatch event_watch_;
  std::atomic<bool> stop_ { false };
  std::atomic<bool> done_ { false };
  std::atomic<bool> failed_ { false };
  std::thread thread_;
};

} // namespace portserver
