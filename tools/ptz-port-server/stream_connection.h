// A connection that carries the device's bytes as a plain stream, without
// the framed messages of the library's clients: the raw TCP role and the
// RFC 2217 role.  Such a client never holds the lock; it has no
// connection exchange, so without TLS it counts as connected from the
// start.
//
// The transport (connection.h) reads, writes and closes for it.  With TLS
// the handshake is the connection's unfinished stage: it is stepped from
// the read watch within the setup time limit, the connection counts as
// pending until it ends, device data is not sent before it, and the role
// starts (its greeting) once it is established.  Without TLS, a
// connection whose first bytes are a TLS ClientHello is closed before
// they reach the device.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "connection.h"

namespace portserver {

class Device;
class StreamConnection;

// What a stream connection asks of the server that owns the device.
class StreamHost : public virtual ConnectionHost {
public:
  // Bytes for the device; they go only while no client holds the lock.
  virtual void stream_data (StreamConnection &connection, const guint8 *data, gsize length) = 0;
  // Ends a receive pass: the data it delivered may go out now.
  virtual void stream_pass_done (StreamConnection &connection) = 0;
  // The connection is closed; the host frees it later.
  virtual void stream_ended (StreamConnection &connection) = 0;
  // The client that holds the lock, 0 when the device is free.
  virtual guint lock_holder () const = 0;
  virtual Device &device () = 0;
  // CONNECTION changed the line settings: a record of a framed client is
  // no longer the one in force.
  virtual void stream_changed_line (StreamConnection &connection) = 0;
};

class StreamConnection : public Connection {
public:
  // PEER names the connection in log lines; SOURCE is the address its
  // limits are counted under.
  StreamConnection (StreamHost &host, guint id, int fd, Role role, std::string peer,
                    std::string source);

  // Starts reading, and with TLS the time limit of the handshake.
  void start ();

  // Open with its TLS handshake unfinished.
  bool pending () const { return handshaking () && !ended (); }

  // Device bytes for the client.
  virtual void push_device_data (const guint8 *data, gsize length);

protected:
  // What the client sent, as it came.
  virtual void received (const guint8 *data, gsize length) = 0;
  // Called once the connection is set up (with TLS: established), for a
  // greeting.
  virtual void started () {}

  // Queues BYTES for the client; a client that does not read is dropped.
  // Nothing goes before a TLS handshake has ended.
  void send (const guint8 *bytes, gsize length);
  void send (const std::vector<guint8> &bytes) { send (bytes.data (), bytes.size ()); }

  StreamHost &host_;

private:
  void established () override;
  // Refuses a TLS ClientHello at a port without TLS, and hands the rest
  // to received ().
  void arrived (const guint8 *data, gsize length) override;
  void pass_done () override;
  void closed () override;

  bool first_bytes_seen_ = false; // without TLS: read and checked for a ClientHello
};

} // namespace portserver
