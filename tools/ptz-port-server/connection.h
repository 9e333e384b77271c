// The transport of one server connection, whatever its role: the
// descriptor and its read watch, the output queue, the TLS session with
// its handshake, the setup time limit, reading in small bites, and the
// close.  The framed clients (client.h) and the plain byte streams
// (stream_connection.h) put their protocols on top of it, so that both
// read, write, time out and close the same way.
//
// The socket is read in one function and written through one output
// queue, so that a TLS session (tls_connection.h) takes the place of the
// plain socket without touching the roles: the handshake is stepped from
// the read watch within the setup time limit, and afterwards the session
// stands in for recv () and send ().
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "fd_watch.h"
#include "output_queue.h"
#include "tls_connection.h"

namespace ptz {
class LimitedLog;
} // namespace ptz

namespace portserver {

// Rfc2217 and Raw carry plain byte streams (stream_connection.h).
enum class Role { PortManager, RemoteServer, Rfc2217, Raw };

// "unix", "tcp", "rfc2217" or "raw", for the log.
inline const char *role_name (Role role)
{
  constexpr const char *kNames[] = { "unix", "tcp", "rfc2217", "raw" };
  return kNames[static_cast<int> (role)];
}

// What every connection asks of the server that accepted it.
class ConnectionHost {
public:
  virtual ~ConnectionHost () = default;
  // Time a new connection has to be set up: its TLS handshake, and a
  // framed client's connection exchange.
  virtual guint setup_timeout_ms () const = 0;
  // The TLS context of ROLE's connections, or NULL when they run without.
  virtual SSL_CTX *tls_context (Role role) const = 0;
};

// The limits the lines of one kind of connection go through, each shared
// by every connection of that kind.
struct ConnectionLogs {
  ptz::LimitedLog &lines;          // lines ordinary connections write: "disconnected"
  ptz::LimitedLog &closings;       // the "closing connection: " lines of fail ()
  ptz::LimitedLog &setup_timeouts; // connections that miss the setup time limit
};

class Connection {
public:
  virtual ~Connection ();
  Connection (const Connection &) = delete;
  Connection &operator= (const Connection &) = delete;

  guint id () const { return id_; }
  Role role () const { return role_; }
  const std::string &source () const { return source_; }
  bool ended () const { return ended_; }
  // Closes the connection without a log line of its own: the host logs
  // why, limited, when it closes many at once.
  void end_quietly ();

  // The socket that device bytes, as the connection's role sends them,
  // may be sent to directly by a caller that hands the outcome to
  // sent_directly (): a plain socket with nothing queued; -1 with TLS,
  // with bytes waiting, once closed, or where the role sends them
  // otherwise.
  virtual int direct_fd () const { return !ended_ && !tls_ && output_.empty () ? fd_ : -1; }
  // Takes the outcome of a send of DATA to direct_fd () (SENT bytes, or -1
  // with ERROR) as send_out () takes its own: the rest is queued, a
  // failure closes the connection.
  void sent_directly (const guint8 *data, gsize length, ssize_t sent, int error)
  {
    if (!ended_)
      output_.sent_straight (fd_, data, length, sent, error);
  }

protected:
  // PEER names the connection in log lines; SOURCE is the address its
  // limits are counted under (empty on the Unix socket).  LOGS outlives
  // the connection.
  Connection (ConnectionHost &host, guint id, int fd, Role role, std::string peer,
              std::string source, const ConnectionLogs &logs);

  // Starts reading; with TIMED, the setup time limit too, until
  // end_setup ().
  void start_reading (bool timed);
  // Stops the setup time limit: the connection is set up.
  void end_setup ();
  bool has_tls () const { return tls_ != nullptr; }
  // Open with its TLS handshake unfinished.
  bool handshaking () const { return tls_ && !tls_->established (); }
  // Without TLS: whether FIRST_BYTES, the first 5 bytes or more that came
  // in, begin a TLS handshake; then the refusal is logged and the
  // connection closed.
  bool refused_tls_at_plain_port (const guint8 *first_bytes);

  // Whether LENGTH more bytes may wait for the client; past the limit of
  // the queue the client is dropped instead, as not reading its WHAT.
  bool room_for (gsize length, const char *what);
  // Sends HEAD and BODY as one piece: behind what waits, or at once.
  void send_out (const guint8 *head, gsize head_length, const guint8 *body = nullptr,
                 gsize body_length = 0);

  // Closes the connection, logging REASON limited.
  void fail (const std::string &reason);
  // Logs LINE at PRIORITY through LIMIT (nothing when it is null) and closes.
  void finish (ptz::LimitedLog *limit, int priority, const std::string &line);

  // The TLS handshake is done.
  virtual void established () {}
  // What the client sent, as it came.
  virtual void arrived (const guint8 *data, gsize length) = 0;
  // The peer closed its side (or reset the connection).
  virtual void disconnected ();
  // Ends a receive pass: the data it delivered may go out now.
  virtual void pass_done () = 0;
  // The connection is closed; the host frees it later.
  virtual void closed () = 0;

  const guint id_;
  const std::string peer_;

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer self);
  static gboolean on_setup_timeout (gpointer self);

  // One step of the TLS handshake; true once it is established, false
  // while it waits or after it failed.
  bool continue_handshake ();
  // Hands what has arrived to arrived ().
  void receive ();

  const guint setup_timeout_ms_;
  const ConnectionLogs &logs_;
  int fd_;
  const Role role_;
  const std::string source_;
  bool ended_ = false;
  OutputQueue output_;
  FdWatch read_watch_;
  guint setup_timer_ = 0;
  std::unique_ptr<TlsConnection> tls_; // on the connection's descriptor, when it has TLS
};

} // namespace portserver
