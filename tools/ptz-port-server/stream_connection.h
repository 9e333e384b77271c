// A connection that carries the device's bytes as a plain stream, without
// the framed messages of the library's clients: the raw TCP role and the
// RFC 2217 role.  Such a client never holds the lock; it has no
// connection exchange, so it counts as connected from the start.
//
// The socket is read in one function and written through one output
// queue, so that another transport can take the place of the plain socket
// without touching the roles.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "client.h"
#include "fd_watch.h"
#include "output_queue.h"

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
};

class StreamConnection {
public:
  StreamConnection (StreamHost &host, guint id, int fd, Role role, std::string peer);
  virtual ~StreamConnection ();
  StreamConnection (const StreamConnection &) = delete;
  StreamConnection &operator= (const StreamConnection &) = delete;

  // Starts reading.
  void start ();

  guint id () const { return id_; }
  Role role () const { return role_; }
  bool ended () const { return ended_; }
  // Closes the connection without a log line of its own.
  void end_quietly ();

  // Device bytes for the client.
  virtual void push_device_data (const guint8 *data, gsize length);

protected:
  // What the client sent, as it came.
  virtual void received (const guint8 *data, gsize length) = 0;
  // Called once reading has started, for a greeting.
  virtual void started () {}

  // Queues BYTES for the client; a client that does not read is dropped.
  void send (const guint8 *bytes, gsize length);
  void send (const std::vector<guint8> &bytes) { send (bytes.data (), bytes.size ()); }
  // Closes the connection, logging REASON limited.
  void fail (const std::string &reason);

  StreamHost &host_;
  const std::string peer_;

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer self);
  // Reads what the socket has, the way recv () does.
  ssize_t receive (guint8 *buffer, gsize length);
  // Logs LINE at PRIORITY (nothing when it is negative) and closes.
  void finish (int priority, const std::string &line);

  const guint id_;
  int fd_;
  const Role role_;
  bool ended_ = false;
  OutputQueue output_;
  FdWatch read_watch_;
};

} // namespace portserver
