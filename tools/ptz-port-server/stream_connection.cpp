#include "stream_connection.h"

#include "ptz_log.h"
#include "ptz_log_limited.h"

namespace portserver {

namespace {

// Every line comes per connection, from any peer: limited.  Ordinary
// connections write the accepted and disconnected lines too, so a burst
// of them goes out.
ptz::LimitedLog connection_lines (5, 32);
ptz::LimitedLog closings;
// Handshakes that miss the time limit come in floods from port scanners
// and idle sockets.
ptz::LimitedLog setup_timeouts;
const ConnectionLogs kLogs { connection_lines, closings, setup_timeouts };

// Whether the first bytes of a connection, DATA, hold the start of a TLS
// ClientHello: a handshake record of protocol major version 3 whose first
// message is a ClientHello (type 1).  The message type is checked too,
// since a device protocol may well begin with the two bytes of the record.
bool begins_client_hello (const guint8 *data, gsize length)
{
  constexpr guint8 kHandshakeRecord = 0x16, kMajorVersion = 0x03, kClientHello = 0x01;
  constexpr gsize kRecordHeader = 5;
  return length > kRecordHeader && data[0] == kHandshakeRecord && data[1] == kMajorVersion
         && data[kRecordHeader] == kClientHello;
}

} // namespace

StreamConnection::StreamConnection (StreamHost &host, guint id, int fd, Role role, std::string peer,
                                    std::string source)
    : Connection (host, id, fd, role, std::move (peer), std::move (source), kLogs), host_ (host)
{}

void StreamConnection::start ()
{
  connection_lines.log (LOG_INFO, "client %u: accepted (%s, %s)", id_, peer_.c_str (),
                        role_name (role ()));
  start_reading (has_tls ());
  if (!has_tls ())
    started ();
}

void StreamConnection::established ()
{
  end_setup ();
  started ();
}

void StreamConnection::arrived (const guint8 *data, gsize length)
{
  // A TLS client at a port without TLS would have its handshake written
  // to the device.
  if (!first_bytes_seen_ && begins_client_hello (data, length) && refused_tls_at_plain_port (data))
    return;
  first_bytes_seen_ = true;
  received (data, length);
}

void StreamConnection::pass_done () { host_.stream_pass_done (*this); }

void StreamConnection::closed () { host_.stream_ended (*this); }

void StreamConnection::push_device_data (const guint8 *data, gsize length) { send (data, length); }

void StreamConnection::send (const guint8 *bytes, gsize length)
{
  if (ended () || length == 0 || handshaking ())
    return;
  if (!room_for (length, "data"))
    return;
  send_out (bytes, length);
}

} // namespace portserver
