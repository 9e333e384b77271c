// The process's own connection to the system bus, kept across restarts of
// the bus daemon.
//
// GLib's shared system-bus connection belongs to the application, and it
// ends the process (SIGTERM) when the bus goes away.  Code that publishes
// objects instead takes this link: a connection of its own with
// exit-on-close off.  When the bus closes the connection, the link logs it
// once, takes every publication back, and tries again with a bounded
// back-off (at most kRetryCapMs between attempts) from a thread of its own,
// so a process whose main loop never runs is published again too.  Once a
// connection is back, every publisher is published on it, in the main
// context that was the thread-default one when it was added (where its
// method handlers then run).
#pragma once

#include <gio/gio.h>

namespace ptz::bus {

// Longest wait between two connection attempts while the bus is away.
constexpr guint kRetryCapMs = 1000;

// A party with objects or names to publish.  PUBLISH puts them on the
// connection; WITHDRAW takes back what PUBLISH put there.  Both run with
// the link's lock held, so one publisher never sees two of them at once,
// and neither may call into the link.
struct Publisher {
  void (*publish) (GDBusConnection *connection, gpointer data);
  void (*withdraw) (GDBusConnection *connection, gpointer data);
  gpointer data;
};

// Connects the first time, synchronously; false with ERROR set when the
// bus could not be reached (the link keeps trying in the background).
// Later calls report the outcome of that first attempt and connect
// nothing.
bool start (GError **error);

// The connection in use now, as a new reference; NULL while the bus is
// away or before start ().
GDBusConnection *connection ();

// start () and connection () in one: the connection in use as a new
// reference (also when the first attempt failed and a later one
// connected), or NULL with ERROR set.  For callers that take GLib's shared
// connection otherwise.
GDBusConnection *get (GError **error);

// Adds a publisher; it is published at once, in the calling thread, when
// the bus is connected, and on every later connection.  Returns its id.
guint add (const Publisher &publisher);

// Withdraws the publisher from the current connection and forgets it:
// once this returns, neither of its functions runs again.
void remove (guint id);

} // namespace ptz::bus
