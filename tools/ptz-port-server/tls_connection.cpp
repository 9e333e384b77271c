#include "tls_connection.h"

#include <sys/socket.h>

#include "fd_watch.h"
#include "ptz_log.h"
#include "ptz_log_limited.h"

namespace portserver {

namespace {

// TLS refusals come from scanners and strangers too; one limit per kind,
// so that a flood of one kind does not hide the first line of another.
ptz::LimitedLog plain_at_tls_port;
ptz::LimitedLog tls_at_plain_port;
ptz::LimitedLog handshake_failures;
ptz::LimitedLog record_failures;
// Every TLS client writes this line, so a burst of them goes out.
ptz::LimitedLog established_lines (5, 32);

// The first bytes of a TLS record carrying a handshake (ClientHello):
// content type 22, protocol major version 3.
constexpr guint8 kTlsHandshakeRecord = 0x16;
constexpr guint8 kTlsMajorVersion = 0x03;

} // namespace

TlsConnection::TlsConnection (SSL_CTX *context, int fd, guint id)
    : session_ (context, fd, ptz::TlsRole::Server), fd_ (fd), id_ (id)
{}

TlsConnection::~TlsConnection () { write_watch_.reset (); }

TlsConnection::Step TlsConnection::advance (std::function<void ()> resume)
{
  if (!session_.valid ()) {
    refuse (handshake_failures, "no TLS session: " + session_.failure ());
    return Step::Refused;
  }
  if (!first_bytes_checked_) {
    // A client of the plain protocol starts with a header, version 0.0.1;
    // it gets a clearer refusal than OpenSSL's "wrong version number".
    guint8 start[3];
    const ssize_t n = recv (fd_, start, sizeof start, MSG_PEEK | MSG_DONTWAIT);
    if (n == static_cast<ssize_t> (sizeof start) && start[0] == 0 && start[1] == 0
        && start[2] == 1) {
      refuse (plain_at_tls_port, "a client without TLS at a TLS port");
      return Step::Refused;
    }
    first_bytes_checked_ = n >= static_cast<ssize_t> (sizeof start);
  }
  switch (session_.handshake ()) {
  case ptz::TlsStep::Done: {
    const std::string subject = session_.peer_subject ();
    established_lines.log (LOG_INFO, "client %u: TLS established (%s%s%s)", id_,
                           session_.description ().c_str (),
                           subject.empty () ? "" : ", certificate ", subject.c_str ());
    return Step::Established;
  }
  case ptz::TlsStep::WantRead:
    return Step::Waiting;
  case ptz::TlsStep::WantWrite:
    resume_ = std::move (resume);
    if (!write_watch_)
      write_watch_ = watch_fd (fd_, G_IO_OUT, on_writable, this);
    return Step::Waiting;
  case ptz::TlsStep::Failed:
    break;
  }
  refuse (handshake_failures, "TLS handshake failed: " + session_.failure ());
  return Step::Refused;
}

gboolean TlsConnection::on_writable (gint, GIOCondition, gpointer data)
{
  auto *self = static_cast<TlsConnection *> (data);
  // The watch ends with this call; the owner may free this object from
  // RESUME.
  self->write_watch_.release ();
  const std::function<void ()> resume = std::move (self->resume_);
  if (resume)
    resume ();
  return G_SOURCE_REMOVE;
}

void TlsConnection::refuse_record ()
{
  refuse (record_failures, "TLS record refused: " + session_.failure ());
}

void TlsConnection::refuse (ptz::LimitedLog &limit, const std::string &reason)
{
  limit.log (LOG_WARNING, "client %u: closing connection: %s", id_, reason.c_str ());
  // A socket closed with bytes unread answers with a reset, which can
  // overtake the alert that tells the peer why; what has arrived is read
  // and dropped first (a TLS handshake is a few kilobytes).
  guint8 unread[4096];
  for (int reads = 0; reads < 16 && recv (fd_, unread, sizeof unread, MSG_DONTWAIT) > 0; reads++) {
  }
}

OutputQueue::Writer TlsConnection::writer ()
{
  return [this] (int, const guint8 *data, gsize length) { return session_.send (data, length); };
}

// Header and payload go into one TLS write, so that they travel in one
// record as they travel in one segment without TLS.
OutputQueue::VectorWriter TlsConnection::vector_writer ()
{
  return [this] (int, const iovec *parts, int count) {
    message_.clear ();
    for (int i = 0; i < count; i++) {
      const auto *base = static_cast<const guint8 *> (parts[i].iov_base);
      message_.insert (message_.end (), base, base + parts[i].iov_len);
    }
    return session_.send (message_.data (), message_.size ());
  };
}

bool TlsConnection::refuse_at_plain_port (const guint8 *header, guint id)
{
  if (header[0] != kTlsHandshakeRecord || header[1] != kTlsMajorVersion)
    return false;
  tls_at_plain_port.log (LOG_WARNING, "client %u: closing connection: %s", id,
                         "a TLS client at a port without TLS");
  return true;
}

} // namespace portserver
