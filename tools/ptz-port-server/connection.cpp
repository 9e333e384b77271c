#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd_watch.h"
#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_port_protocol.h"

namespace portserver {

namespace {

// Bytes read per pass, and passes per wake-up, so that one client sending
// a flood cannot keep the loop from the others.  A small bite per wake-up
// spaces the device writes of a stream out: a pty device fed that way is
// drained faster than one fed the whole socket backlog at once (measured
// with bench_ptz_port_server, client -> device); level-triggered poll
// brings the loop back at once for the rest.
constexpr gsize kReadChunk = 2 * 1024;
constexpr int kReadsPerWakeup = 1;
// Answers and device data waiting for a client that does not read its
// socket; beyond this the client is dropped rather than slowing the server.
constexpr gsize kMaxQueuedOutput = 1024 * 1024;

ssize_t send_nonblocking (int fd, const guint8 *data, gsize length)
{
  return send (fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t send_parts_nonblocking (int fd, const iovec *parts, int count)
{
  msghdr message {};
  message.msg_iov = const_cast<iovec *> (parts);
  message.msg_iovlen = static_cast<decltype (message.msg_iovlen)> (count);
  return sendmsg (fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

Connection::Connection (ConnectionHost &host, guint id, int fd, Role role, std::string peer,
                        std::string source, const ConnectionLogs &logs)
    : id_ (id), peer_ (std::move (peer)), setup_timeout_ms_ (host.setup_timeout_ms ()),
      logs_ (logs), fd_ (fd), role_ (role), source_ (std::move (source)),
      output_ (nullptr, nullptr,
               [this] (int error) { fail (std::string ("write failed: ") + strerror (error)); }),
      tls_ (host.tls_context (role)
                ? std::make_unique<TlsConnection> (host.tls_context (role), fd, id)
                : nullptr)
{
  if (tls_)
    output_.set_writers (tls_->writer (), tls_->vector_writer ());
  else
    output_.set_writers (send_nonblocking, send_parts_nonblocking);
}

Connection::~Connection ()
{
  read_watch_.reset ();
  if (setup_timer_)
    g_source_remove (setup_timer_);
  output_.clear ();
  // The session goes before its descriptor, and its watch with it.
  tls_.reset ();
  close_fd (&fd_);
}

void Connection::start_reading (bool timed)
{
  read_watch_ = watch_fd (fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                          on_readable, this);
  if (timed)
    setup_timer_ = g_timeout_add (setup_timeout_ms_, on_setup_timeout, this);
}

void Connection::end_setup ()
{
  if (setup_timer_) {
    g_source_remove (setup_timer_);
    setup_timer_ = 0;
  }
}

gboolean Connection::on_setup_timeout (gpointer data)
{
  auto *self = static_cast<Connection *> (data);
  self->setup_timer_ = 0;
  char seconds[32];
  g_snprintf (seconds, sizeof seconds, "%g", self->setup_timeout_ms_ / 1000.0);
  if (self->handshaking ())
    self->logs_.setup_timeouts.log (
        LOG_WARNING, "client %u: closing connection: TLS handshake not finished within %s s",
        self->id_, seconds);
  else
    self->logs_.setup_timeouts.log (
        LOG_WARNING, "client %u: closing connection: connection not set up within %s s", self->id_,
        seconds);
  self->end_quietly ();
  return G_SOURCE_REMOVE;
}

gboolean Connection::on_readable (gint, GIOCondition, gpointer data)
{
  auto *self = static_cast<Connection *> (data);
  if (self->handshaking () && !self->continue_handshake ())
    return G_SOURCE_CONTINUE;
  self->receive ();
  // Also after the client ended: what it delivered before stays delivered.
  self->pass_done ();
  // The host frees an ended connection later; its watch goes with it.
  return G_SOURCE_CONTINUE;
}

bool Connection::continue_handshake ()
{
  switch (tls_->advance ([this] {
    if (continue_handshake ()) {
      receive ();
      pass_done ();
    }
  })) {
  case TlsConnection::Step::Established:
    established ();
    return !ended_;
  case TlsConnection::Step::Waiting:
    return false;
  case TlsConnection::Step::Refused:
    break;
  }
  end_quietly ();
  return false;
}

void Connection::receive ()
{
  guint8 chunk[kReadChunk];
  for (int pass = 0; !ended_; pass++) {
    // Bytes the TLS session has read already are taken now: no wake-up
    // would report them.  A session holds at most one read of the socket.
    if (pass >= kReadsPerWakeup && !(tls_ && tls_->buffered ()))
      break;
    ssize_t n;
    do
      n = tls_ ? tls_->receive (chunk, sizeof chunk)
               : recv (fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      arrived (chunk, static_cast<gsize> (n));
      // A short read took all there was; the next bytes wake the loop.
      if (static_cast<gsize> (n) < sizeof chunk && !(tls_ && tls_->buffered ()))
        break;
      continue;
    }
    if (n < 0 && errno == EAGAIN)
      break;
    if (n < 0 && errno == EPROTO) {
      tls_->refuse_record ();
      end_quietly ();
    } else if (n == 0 || errno == ECONNRESET || errno == EPIPE)
      // A reset, or a broken pipe from a TLS session, is a peer that went
      // away like one that closed.
      disconnected ();
    else
      fail (std::string ("read failed: ") + strerror (errno));
  }
}

void Connection::disconnected () { finish (&logs_.lines, LOG_INFO, "disconnected"); }

bool Connection::refused_tls_at_plain_port (const guint8 *first_bytes)
{
  if (tls_ || !TlsConnection::refuse_at_plain_port (first_bytes, id_))
    return false;
  end_quietly ();
  return true;
}

bool Connection::room_for (gsize length, const char *what)
{
  const gsize queued = output_.size ();
  if (queued + length > kMaxQueuedOutput) {
    fail (std::string ("not reading its ") + what + " (" + std::to_string (queued)
          + " bytes queued)");
    return false;
  }
  return true;
}

void Connection::send_out (const guint8 *head, gsize head_length, const guint8 *body,
                           gsize body_length)
{
  output_.send (fd_, head, head_length, body, body_length);
}

void Connection::end_quietly () { finish (nullptr, LOG_INFO, ""); }

void Connection::fail (const std::string &reason)
{
  if (ended_)
    return;
  finish (&logs_.closings, LOG_WARNING, "closing connection: " + reason);
}

// Ends the connection: what is already queued (a final answer such as a
// refused link) gets one more chance to go out, then the socket closes.
void Connection::finish (ptz::LimitedLog *limit, int priority, const std::string &line)
{
  if (ended_)
    return;
  if (limit != nullptr)
    limit->log (priority, "client %u: %s", id_, line.c_str ());
  output_.drain (fd_);
  if (tls_)
    tls_->close_notify ();
  ended_ = true;
  read_watch_.reset ();
  output_.clear ();
  end_setup ();
  // The session goes before its descriptor, and its watch with it.
  tls_.reset ();
  close_fd (&fd_);
  closed ();
}

} // namespace portserver
