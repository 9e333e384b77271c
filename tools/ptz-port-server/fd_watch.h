// Descriptor watches of the server's main loop.
//
// GLib blocks a source while its callback runs, unless the source may
// recurse: it takes the source's descriptors out of the poll set and puts
// them back afterwards, and each of the two changes wakes the loop through
// its eventfd, so that every dispatch would cost two writes, a read and an
// extra poll on top of the work itself.  The server never runs the main
// loop from inside a callback, so its watches may recurse and skip that.
#pragma once

#include <glib-unix.h>

namespace portserver {

// Like g_unix_fd_add (the default main context), for a source that may
// recurse.  Returns the source id for g_source_remove.
guint watch_fd (int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data);

} // namespace portserver
