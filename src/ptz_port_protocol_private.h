// Buffered I/O for descriptors known to be devices (serial lines): the
// same algorithm and results as buffered_read and buffered_write, without
// first trying the socket calls that a device can only refuse.
#pragma once

#include <glib.h>

namespace ptz {

gint device_read (gint fd, guint8 *buffer, guint length, gint timeout_ms);
gint device_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms);

} // namespace ptz
