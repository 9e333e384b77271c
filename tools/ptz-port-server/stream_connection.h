// A connection that carries the device's bytes as a plain stream, without
// the framed messages of the library's clients: the raw TCP role and the
// RFC 2217 role.  Such a client never holds the lock; it has no
// connection exchange, so without TLS it counts as connected from the
// start.
//
// The socket is read in one function and written through one output
// queue, so that a TLS session (tls_connection.h) takes the place of the
// plain socket without touching the roles.  With TLS the handshake is the
// connection's unfinished stage: it is stepped from the read watch within
// the setup time limit, the connection counts as pending until it ends,
// device data is not sent before it, and the role starts (its greeting)
// once it is established.  Without TLS, a connection whose first bytes
// are a TLS ClientHello is closed before they reach the device.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "fd_watch.h"
#include "output_queue.h"
#include "tls_connection.h"

namespace portserver {

class Device;
class StreamConnection;

// What a stream connection asks of the server that owns the device.
class StreamHost {
public:
  virtual ~StreamHost () = default;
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
  // Time a new connection has for its TLS handshake.
  virtual guint setup_timeout_ms () const = 0;
  // The TLS context of ROLE's connections, or NULL when they run without.
  virtual SSL_CTX *tls_context (Role role) const = 0;
};

class StreamConnection {
public:
  // PEER names the connection in log lines; SOURCE is the address its
  // limits are counted under.
  StreamConnection (StreamHost &host, guint id, int fd, Role role, std::string peer,
                    std::string source);
  virtual ~StreamConnection ();
  StreamConnection (const StreamConnection &) = delete;
  StreamConnection &operator= (const StreamConnection &) = delete;

  // Starts reading, and with TLS the time limit of the handshake.
  void start ();

  guint id () const { return id_; }
  Role role () const { return role_; }
  const std::string &source () const { return source_; }
  bool ended () const { return ended_; }
  // Open with its TLS handshake unfinished.
  bool pending () const { return tls_ && !tls_->established () && !ended_; }
  // Closes the connection without a log line of its own.
  void end_quietly ();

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
  // Closes the connection, logging REASON limited.
  void fail (const std::string &reason);

  StreamHost &host_;
  const std::string peer_;

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer self);
  static gboolean on_setup_timeout (gpointer self);
  // One step of the TLS handshake; true once it is established (the role
  // has started then), false while it waits or after it failed.
  bool continue_handshake ();
  // Hands what has arrived to the role.
  void receive_pass ();
  // Reads what the socket (or the TLS session) has, the way recv () does.
  ssize_t receive (guint8 *buffer, gsize length);
  // Logs LINE at PRIORITY through LIMIT (nothing when it is null) and closes.
  void finish (ptz::LimitedLog *limit, int priority, const std::string &line);

  const std::string source_;
  const guint id_;
  int fd_;
  const Role role_;
  bool ended_ = false;
  bool first_bytes_seen_ = false; // without TLS: read and checked for a ClientHello
  OutputQueue output_;
  FdWatch read_watch_;
  guint setup_timer_ = 0;              // while a TLS handshake runs
  std::unique_ptr<TlsConnection> tls_; // on the connection's descriptor, when it has TLS
};

} // namespace portserver
