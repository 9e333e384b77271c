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

// Closing lines come per connection, from any peer: limited.
ptz::LimitedLog closings;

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

StreamConnection::StreamConnection (StreamHost &host, guint id, int fd, Role role, std::string peer)
    : host_ (host), peer_ (std::move (peer)), id_ (id), fd_ (fd), role_ (role),
      output_ (send_nonblocking, send_parts_nonblocking,
               [this] (int error) { fail (std::string ("write failed: ") + strerror (error)); })
{}

StreamConnection::~StreamConnection ()
{
  read_watch_.reset ();
  close_fd (&fd_);
}

void StreamConnection::start ()
{
  ptz::log (LOG_INFO, "client %u: accepted (%s, %s)", id_, peer_.c_str (), role_name (role_));
  read_watch_ = watch_fd (fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                          on_readable, this);
  started ();
}

ssize_t StreamConnection::receive (guint8 *buffer, gsize length)
{
  return recv (fd_, buffer, length, MSG_DONTWAIT);
}

gboolean StreamConnection::on_readable (gint, GIOCondition, gpointer data)
{
  auto *self = static_cast<StreamConnection *> (data);
  guint8 chunk[kReadChunk];
  ssize_t n;
  do
    n = self->receive (chunk, sizeof chunk);
  while (n < 0 && errno == EINTR);
  if (n > 0)
    self->received (chunk, static_cast<gsize> (n));
  else if (n == 0 || errno == ECONNRESET)
    self->finish (LOG_INFO, "disconnected");
  else if (errno != EAGAIN)
    self->fail (std::string ("read failed: ") + strerror (errno));
  // Also after the client ended: what it delivered before stays delivered.
  self->host_.stream_pass_done (*self);
  return G_SOURCE_CONTINUE;
}

void StreamConnection::push_device_data (const guint8 *data, gsize length) { send (data, length); }

void StreamConnection::send (const guint8 *bytes, gsize length)
{
  if (ended_ || length == 0)
    return;
  const gsize queued = output_.size ();
  if (queued + length > kMaxQueuedOutput) {
    fail ("not reading its data (" + std::to_string (queued) + " bytes queued)");
    return;
  }
  output_.send (fd_, bytes, length, nullptr, 0);
}

void StreamConnection::end_quietly () { finish (-1, ""); }

void StreamConnection::fail (const std::string &reason)
{
  if (ended_)
    return;
  closings.log (LOG_WARNING, "client %u: closing connection: %s", id_, reason.c_str ());
  finish (-1, "");
}

void StreamConnection::finish (int priority, const std::string &line)
{
  if (ended_)
    return;
  if (priority >= 0)
    ptz::log (priority, "client %u: %s", id_, line.c_str ());
  output_.drain (fd_);
  ended_ = true;
  read_watch_.reset ();
  output_.clear ();
  close_fd (&fd_);
  host_.stream_ended (*this);
}

} // namespace portserver
