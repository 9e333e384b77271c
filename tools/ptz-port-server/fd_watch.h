// Descriptor watches of the server's main loop.
//
// Past a few watches, every watch of the server lives in one epoll set,
// and that set is the only descriptor the main loop polls for them.  A
// GLib watch per descriptor would have the loop hand the kernel all of
// them on every wake-up and walk all of them again to find the ready
// ones, however few are ready, so that relaying one message would cost
// more with every idle client.  With the set, a wake-up costs about the
// same for twenty clients as for a thousand, and the callbacks of the
// ready descriptors run one after the other in one dispatch, as GLib
// would run their sources.  A few watches stay GLib sources of their own:
// there the set's extra epoll_wait per wake-up would cost more than it
// saves.  Callers see no difference.
//
// Every source may recurse: GLib would otherwise take its descriptors out
// of the poll set and put them back around every dispatch, each change
// waking the loop through its eventfd.  The server never runs the main
// loop from inside a callback.
//
// Watches are level-triggered like GLib's: a callback that leaves bytes
// unread is called again on the next iteration.  Every watch belongs to
// the default main context and is added, removed and dispatched in the
// thread that runs it.  A watch is removed before its descriptor closes.
#pragma once

#include <glib-unix.h>

#include <utility>

namespace portserver {

class FdWatch;

// Like g_unix_fd_add for the default main context: calls CALLBACK with the
// descriptor, the conditions that hold (CONDITION's, and G_IO_HUP and
// G_IO_ERR, which always count) and DATA while any of them holds, until
// the callback returns G_SOURCE_REMOVE or the watch is reset.
FdWatch watch_fd (int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data);

// Owns one watch; resetting or destroying it removes the watch (nothing
// happens when the callback already removed it by returning
// G_SOURCE_REMOVE).
class FdWatch {
public:
  FdWatch () = default;
  FdWatch (FdWatch &&other) noexcept : id_ (std::exchange (other.id_, 0)) {}
  FdWatch &operator= (FdWatch &&other) noexcept
  {
    if (this != &other) {
      reset ();
      id_ = std::exchange (other.id_, 0);
    }
    return *this;
  }
  FdWatch (const FdWatch &) = delete;
  FdWatch &operator= (const FdWatch &) = delete;
  ~FdWatch () { reset (); }

  explicit operator bool () const { return id_ != 0; }
  // Identifies the watch, for a callback that asks whether it is still
  // the one its owner holds.
  guint64 id () const { return id_; }
  void reset ();
  // Forgets the watch without removing it: for a callback that is about
  // to return G_SOURCE_REMOVE.
  void release () { id_ = 0; }

private:
  friend FdWatch watch_fd (int, GIOCondition, GUnixFDSourceFunc, gpointer);
  explicit FdWatch (guint64 id) : id_ (id) {}

  guint64 id_ = 0;
};

} // namespace portserver
