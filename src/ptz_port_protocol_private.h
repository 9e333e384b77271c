// Buffered I/O for descriptors known to be non-blocking devices (serial
// lines): the same algorithm and results as buffered_read and
// buffered_write, without the socket calls that a device can only refuse.
// A write is tried before the first wait, so room in the output buffer
// costs no poll; a read waits first, since the answer to a command is
// rarely there yet when the read starts.
#pragma once

#include <glib.h>

namespace ptz {

gint device_read (gint fd, guint8 *buffer, guint length, gint timeout_ms);
gint device_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms);

} // namespace ptz
