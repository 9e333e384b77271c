// Buffered I/O for descriptors known to be non-blocking devices (serial
// lines): the same algorithm and results as buffered_read and
// buffered_write, without the socket calls that a device can only refuse.
// A write is tried before the first wait, so room in the output buffer
// costs no poll; a read waits first, since the answer to a command is
// rarely there yet when the read starts.
#pragma once

#include <glib.h>

#include "ptz_port.h"
#include "ptz_port_config.h"

namespace ptz {

class TlsSession;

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
//
// With TLS the bytes come through the session TLS on the port's descriptor;
// a session that ended on a refused record is logged with OpenSSL's reason.
gint read_from_server (PTZPort *port, const char *reader, guint8 *buffer, guint size,
                       gint timeout_ms, guint *pending, gboolean *is_config,
                       TlsSession *tls = nullptr);

// A client port's connection to its server: the descriptor, and the TLS
// session on it when the connection runs inside TLS.  The message
// functions below take it in place of the descriptor, with the same steps,
// time-outs and results; on a plain connection they are the protocol's
// functions of the same name, so its bytes and speed stay as they are.
struct ServerLink {
  gint fd;
  TlsSession *tls; // borrowed; NULL on a plain connection
};

gint send_connect_req (ServerLink link);
gint get_connect_resp (ServerLink link, guint8 **challenge, guint *challenge_length, guint retries);
gint send_link_req (ServerLink link, guint length, const guint8 *data);
gint get_link_resp (ServerLink link, guint retries);
gint send_config_req (ServerLink link, const PTZPortConfig *config);
gint send_lock_req (ServerLink link, gint lock_type, gint timeout_ms);
gint get_lock_resp (ServerLink link, gint lock_type, guint8 *async_buf, guint async_size,
                    guint *async_len, guint *pending, guint retries, gboolean *is_config);
gint send_serial_data (ServerLink link, const guint8 *data, guint length, gint timeout_ms,
                       gint type);

// Records on a client port why STEP of FUNCTION failed with the message
// status STATUS: a refused authentication, lock or record, another
// protocol version, a connection the server closed, or no valid answer in
// time.
void fail_with_status (PTZPort *port, const char *function, const char *step, gint status);

// The STEP of a lock answer: there a refusing status means that the lock
// was not granted.
inline constexpr const char kLockAnswerStep[] = "the lock answer";

} // namespace ptz
