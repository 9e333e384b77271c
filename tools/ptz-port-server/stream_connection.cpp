#include "stream_connection.h"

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

// Bytes read per wake-up, as for the framed clients, so that one client
// sending a flood cannot keep the loop from the others.
constexpr gsize kReadChunk = 2 * 1024;
// Device data waiting for a client that does not read its socket; beyond
// this the client is dropped rather than slowing the server.
constexpr gsize kMaxQueuedOutput = 1024 * 1024;

// Every line comes per connection, from any peer: limited.  Ordinary
// connections write the accepted and disconnected lines too, so a burst
// of them goes out.
ptz::LimitedLog connection_lines (5, 32);
ptz::LimitedLog closings;
// Handshakes that miss the time limit come in floods from port scanners
// and idle sockets.
ptz::LimitedLog setup_timeouts;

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

ssize_t send_nonblocking (int fd, const guint8 *data, gsize length)
{
  return ::send (fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t send_parts_nonblocking (int fd, const iovec *parts, int count)
{
  msghdr message {};
  message.msg_iov = const_cast<iovec *> (parts);
  message.msg_iovlen = static_cast<decltype (message.msg_iovlen)> (count);
  return sendmsg (fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

StreamConnection::StreamConnection (StreamHost &host, guint id, int fd, Role role, std::string peer,
                                    std::string source)
    : host_ (host), peer_ (std::move (peer)), source_ (std::move (source)), id_ (id), fd_ (fd),
      role_ (role),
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

StreamConnection::~StreamConnection ()
{
  read_watch_.reset ();
  if (setup_timer_)
    g_source_remove (setup_timer_);
  output_.clear ();
  // The session goes before its descriptor, and its watch with it.
  tls_.reset ();
  close_fd (&fd_);
}

void StreamConnection::start ()
{
  connection_lines.log (LOG_INFO, "client %u: accepted (%s, %s)", id_, peer_.c_str (),
                        role_name (role_));
  read_watch_ = watch_fd (fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                          on_readable, this);
  if (tls_)
    setup_timer_ = g_timeout_add (host_.setup_timeout_ms (), on_setup_timeout, this);
  else
    started ();
}

gboolean StreamConnection::on_setup_timeout (gpointer data)
{
  auto *self = static_cast<StreamConnection *> (data);
  self->setup_timer_ = 0;
  char seconds[32];
  g_snprintf (seconds, sizeof seconds, "%g", self->host_.setup_timeout_ms () / 1000.0);
  setup_timeouts.log (LOG_WARNING,
                      "client %u: closing connection: TLS handshake not finished within %s s",
                      self->id_, seconds);
  self->end_quietly ();
  return G_SOURCE_REMOVE;
}

bool StreamConnection::continue_handshake ()
{
  switch (tls_->advance ([this] {
    if (continue_handshake ()) {
      receive_pass ();
      host_.stream_pass_done (*this);
    }
  })) {
  case TlsConnection::Step::Established:
    if (setup_timer_) {
      g_source_remove (setup_timer_);
      setup_timer_ = 0;
    }
    started ();
    return !ended_;
  case TlsConnection::Step::Waiting:
    return false;
  case TlsConnection::Step::Refused:
    break;
  }
  end_quietly ();
  return false;
}

ssize_t StreamConnection::receive (guint8 *buffer, gsize length)
{
  return tls_ ? tls_->receive (buffer, length) : recv (fd_, buffer, length, MSG_DONTWAIT);
}

gboolean StreamConnection::on_readable (gint, GIOCondition, gpointer data)
{
  auto *self = static_cast<StreamConnection *> (data);
  if (self->tls_ && !self->tls_->established () && !self->continue_handshake ())
    return G_SOURCE_CONTINUE;
  self->receive_pass ();
  // Also after the client ended: what it delivered before stays delivered.
  self->host_.stream_pass_done (*self);
  return G_SOURCE_CONTINUE;
}

// One read per wake-up; bytes a TLS session has read already are taken
// too, since no wake-up would report them (a session holds at most one
// read of the socket).
void StreamConnection::receive_pass ()
{
  guint8 chunk[kReadChunk];
  for (int pass = 0; !ended_; pass++) {
    if (pass > 0 && !(tls_ && tls_->buffered ()))
      break;
    ssize_t n;
    do
      n = receive (chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      // A TLS client at a port without TLS would have its handshake
      // written to the device.
      if (!tls_ && !first_bytes_seen_ && begins_client_hello (chunk, static_cast<gsize> (n))
          && TlsConnection::refuse_at_plain_port (chunk, id_)) {
        end_quietly ();
        break;
      }
      first_bytes_seen_ = true;
      received (chunk, static_cast<gsize> (n));
      continue;
    }
    if (n < 0 && errno == EAGAIN)
      break;
    if (n < 0 && errno == EPROTO) {
      tls_->refuse_record ();
      end_quietly ();
    } else if (n == 0 || errno == ECONNRESET || errno == EPIPE)
      finish (&connection_lines, LOG_INFO, "disconnected");
    else
      fail (std::string ("read failed: ") + strerror (errno));
  }
}

void StreamConnection::push_device_data (const guint8 *data, gsize length) { send (data, length); }

void StreamConnection::send (const guint8 *bytes, gsize length)
{
  if (ended_ || length == 0 || (tls_ && !tls_->established ()))
    return;
  const gsize queued = output_.size ();
  if (queued + length > kMaxQueuedOutput) {
    fail ("not reading its data (" + std::to_string (queued) + " bytes queued)");
    return;
  }
  output_.send (fd_, bytes, length, nullptr, 0);
}

void StreamConnection::end_quietly () { finish (nullptr, LOG_INFO, ""); }

void StreamConnection::fail (const std::string &reason)
{
  if (ended_)
    return;
  finish (&closings, LOG_WARNING, "closing connection: " + reason);
}

void StreamConnection::finish (ptz::LimitedLog *limit, int priority, const std::string &line)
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
  if (setup_timer_) {
    g_source_remove (setup_timer_);
    setup_timer_ = 0;
  }
  output_.clear ();
  // The session goes before its descriptor, and its watch with it.
  tls_.reset ();
  close_fd (&fd_);
  host_.stream_ended (*this);
}

} // namespace portserver
