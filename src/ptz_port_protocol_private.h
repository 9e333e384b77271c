// Buffered I/O for descriptors known to be non-blocking devices (serial
// lines): the same algorithm and results as buffered_read and
// buffered_write, without the socket calls that a device can only refuse.
// A write is tried before the first wait, so room in the output buffer
// costs no poll; a read waits first, since the answer to a command is
// rarely there yet when the read starts.
#pragma once

#include <glib.h>

#include "ptz_port.h"

namespace ptz {

gint device_read (gint fd, guint8 *buffer, guint length, gint timeout_ms);
gint device_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms);

// get_serial_data, for the client ports: when the peer has closed or reset
// the connection (and no byte is left before the end) it returns at once
// with what it got and sets *ENDED, instead of waiting out the time-out.
gint receive_serial_data (gint fd, guint8 *buffer, guint size, gint timeout_ms, guint *pending,
                          gboolean *is_config, bool *ended);

// The read slot of a client port on its connection to a server: the bytes
// that arrived, or -1 once the server has closed or reset the connection,
// with PTZ_PORT_STATUS_CLOSED stored through set_status (and one warning
// naming READER the first time), so that a driver can tell "no data yet"
// from "gone" and reopen.
gint read_from_server (PTZPort *port, const char *reader, guint8 *buffer, guint size,
                       gint timeout_ms, guint *pending, gboolean *is_config);

// Records on a client port why STEP of FUNCTION failed with the message
// status STATUS: a refused authentication, lock or record, another
// protocol version, a connection the server closed, or no valid answer in
// time.
void fail_with_status (PTZPort *port, const char *function, const char *step, gint status);

// The STEP of a lock answer: there a refusing status means that the lock
// was not granted.
inline constexpr const char kLockAnswerStep[] = "the lock answer";

} // namespace ptz
