// The TLS side of one server connection, for any TCP role: the session on
// the connection's descriptor (ptz_tls.h), its handshake stepped from the
// main loop, writers for the connection's output queue, and refusals
// logged with OpenSSL's reason, each kind limited on its own.
//
// A connection class wraps its descriptor in four places:
//   1. at accept, with the server's context: TlsConnection tls (context, fd, id);
//   2. in its readable callback, while !tls.established (): advance (), and
//      on Refused close quietly, on Waiting return, on Established go on
//      reading at once (the session may hold bytes already);
//   3. receive () in place of recv (), reading again while buffered ();
//   4. writer () and vector_writer () for its OutputQueue, and close_notify ()
//      before the descriptor closes.
// The connection's setup time limit covers the handshake.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "fd_watch.h"
#include "output_queue.h"
#include "ptz_log_limited.h"
#include "ptz_tls.h"

namespace portserver {

class TlsConnection {
public:
  // A session of CONTEXT on FD (borrowed); ID names the client in log lines.
  TlsConnection (SSL_CTX *context, int fd, guint id);
  ~TlsConnection ();
  TlsConnection (const TlsConnection &) = delete;
  TlsConnection &operator= (const TlsConnection &) = delete;

  enum class Step { Established, Waiting, Refused };
  // One step of the handshake.  RESUME runs from the main loop when the
  // handshake waits for room to write.  Refused: the reason is logged and
  // the bytes that arrived dropped; the caller closes without a line of
  // its own.
  Step advance (std::function<void ()> resume);
  bool established () const { return session_.established (); }

  // Like recv () with MSG_DONTWAIT; EPROTO when a record was refused,
  // which refuse_record () then logs.
  ssize_t receive (guint8 *buffer, gsize length) { return session_.receive (buffer, length); }
  bool buffered () const { return session_.buffered (); }
  void refuse_record ();

  OutputQueue::Writer writer ();
  OutputQueue::VectorWriter vector_writer ();
  // Sends the close notification if the socket takes it; before the close.
  void close_notify () { session_.close_notify (); }

  // On a port without TLS: whether the first bytes of a connection, HEADER,
  // begin a TLS handshake; then the refusal is logged.
  static bool refuse_at_plain_port (const guint8 *header, guint id);

private:
  static gboolean on_writable (gint fd, GIOCondition condition, gpointer self);
  void refuse (ptz::LimitedLog &limit, const std::string &reason);

  ptz::TlsSession session_;
  const int fd_;
  const guint id_;
  bool first_bytes_checked_ = false;
  FdWatch write_watch_;
  std::function<void ()> resume_;
  std::vector<guint8> message_; // a message put together for one TLS write
};

} // namespace portserver
