// The message protocol between client ports and their servers: header
// accessors on byte buffers, status mapping, time-limited I/O on
// non-blocking descriptors, and the connection, lock and data messages of
// both sides.
#include "ptz_port_protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_port.h"
#include "ptz_port_failure.h"
#include "ptz_port_protocol_private.h"
#include "ptz_raii.h"
#include "ptz_tls.h"
#include "ptzmirel_common.h"

namespace {

constexpr guint8 kVersionMajor = 0;
constexpr guint8 kVersionMinor = 0;
constexpr guint8 kVersionPatch = 1;

constexpr guint kHeaderSize = PTZ_PORT_MSG_HEADER_SIZE;
constexpr guint kMaxPayload = PTZ_PORT_MSG_MAX_PAYLOAD;
constexpr guint kChallengeSize = PTZ_PORT_CHALLENGE_SIZE;

// Time-outs of the message functions, in milliseconds.
constexpr gint kSendTimeout = 1000;
constexpr gint kLockAnswerTimeout = 5000;
constexpr gint kReplyTimeout = 1000;
constexpr gint kRequestTimeout = 4000;
constexpr gint kGenericTimeout = 1000;

// The lock answer collects data pushed meanwhile here when the caller
// gives no buffer of its own; the data is then thrown away.
constexpr guint kScratchSize = 1024;

// Messages up to this payload are put together on the stack.
constexpr guint kStackPayload = 2048;

// Message status → port status, indexed by the message status.
constexpr std::array<gint, 6> kPortStatusOfMessage = {
  PTZ_PORT_STATUS_OK,            // MSG_STATUS_OK
  PTZ_PORT_STATUS_ERROR,         // MSG_STATUS_FAILED
  PTZ_PORT_STATUS_AUTH_FAILED,   // MSG_STATUS_AUTH_FAILED
  PTZ_PORT_STATUS_CONFIG_FAILED, // MSG_STATUS_CONFIG_FAILED
  PTZ_PORT_STATUS_6,             // MSG_STATUS_4
  PTZ_PORT_STATUS_7,             // MSG_STATUS_5
};

// Port status → message status, indexed by the port status; -1 where a
// port status has no message status of its own.
constexpr std::array<gint, 8> kMessageStatusOfPort = {
  -1,                       // PTZ_PORT_STATUS_NONE
  MSG_STATUS_OK,            // PTZ_PORT_STATUS_OK
  -1,                       // PTZ_PORT_STATUS_CLOSED
  MSG_STATUS_FAILED,        // PTZ_PORT_STATUS_ERROR
  MSG_STATUS_AUTH_FAILED,   // PTZ_PORT_STATUS_AUTH_FAILED
  MSG_STATUS_CONFIG_FAILED, // PTZ_PORT_STATUS_CONFIG_FAILED
  MSG_STATUS_4,             // PTZ_PORT_STATUS_6
  MSG_STATUS_5,             // PTZ_PORT_STATUS_7
};

gint64 elapsed_ms (const timespec &start)
{
  timespec now {};
  clock_gettime (CLOCK_MONOTONIC, &now);
  return gint64 (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Sleeps MS milliseconds, also across signals.
void sleep_ms (gint ms)
{
  timespec left = { ms / 1000, static_cast<long> (ms % 1000) * 1000000L };
  while (nanosleep (&left, &left) != 0 && errno == EINTR) {
  }
}

bool transient (int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A connection inside a TLS session.  The client's message functions are
// written once, over the descriptor type: on a plain descriptor (gint) they
// are the protocol's own functions, on a TlsLink the same steps with the
// same results, the bytes going through the session.
struct TlsLink {
  ptz::TlsSession *session;
};

gint buffered_read (TlsLink link, guint8 *buffer, guint length, gint timeout_ms);
gint buffered_write (TlsLink link, const guint8 *buffer, guint length, gint timeout_ms);
using ::buffered_read;
using ::buffered_write;
// The descriptor that log messages name.
gint descriptor_of (gint fd) { return fd; }
gint descriptor_of (TlsLink link) { return link.session->fd (); }
bool connection_ended (gint fd);
bool connection_ended (TlsLink link) { return link.session->ended (); }

// One transfer on the descriptor.  Sockets go through recv()/send() with
// MSG_DONTWAIT, so they can be tried before any wait whatever their
// blocking mode, and writes add MSG_NOSIGNAL, so that a socket whose peer
// has gone reports EPIPE instead of raising SIGPIPE.  A descriptor that
// turns out not to be a socket is moved with read()/write() for the rest
// of the call, and only after a wait has found it ready, since its
// blocking mode is unknown.
class Transfer {
public:
  // What the caller knows of the descriptor.  A device of the library's
  // own skips the socket calls, which would only fail with ENOTSOCK, and
  // is non-blocking, so it may also be tried before any wait: worth it for
  // writes, whose output buffer usually has room, not for reads, whose
  // answer is rarely there yet when the read starts.
  enum class Kind { Unknown, DeviceWaitFirst, DeviceTryFirst };

  explicit Transfer (bool reading, Kind kind = Kind::Unknown)
      : reading_ (reading), socket_ (kind == Kind::Unknown),
        try_first_ (kind == Kind::DeviceTryFirst)
  {
  }

  const char *name () const { return reading_ ? "buffered_read" : "buffered_write"; }
  short events () const { return reading_ ? POLLIN : POLLOUT; }
  bool reading () const { return reading_; }

  // WAITED tells whether a wait has just reported the descriptor ready.
  // An attempt that may not touch the descriptor yet fails with EAGAIN.
  ssize_t operator() (int fd, guint8 *buffer, size_t length, bool waited)
  {
    if (socket_) {
      const ssize_t n = reading_ ? ::recv (fd, buffer, length, MSG_DONTWAIT)
                                 : ::send (fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || errno != ENOTSOCK)
        return n;
      socket_ = false;
    }
    if (!waited && !try_first_) {
      errno = EAGAIN;
      return -1;
    }
    return reading_ ? ::read (fd, buffer, length) : ::write (fd, buffer, length);
  }

  // Bytes that a read takes without waiting on the descriptor.
  bool buffered () const { return false; }

private:
  bool reading_;
  bool socket_;
  bool try_first_;
};

// The same transfer inside a TLS session: the session says which way to
// wait (a read may have to send, a write to receive), and a read may find
// bytes the session decrypted already that no wait would report.
class TlsTransfer {
public:
  TlsTransfer (ptz::TlsSession &session, bool reading) : session_ (session), reading_ (reading) {}

  const char *name () const { return reading_ ? "buffered_read" : "buffered_write"; }
  short events () const
  {
    return session_.wait_events () ? session_.wait_events () : reading_ ? POLLIN : POLLOUT;
  }
  bool reading () const { return reading_; }
  bool buffered () const { return reading_ && session_.buffered (); }

  // A write longer than a record goes out record after record without a
  // wait in between, as long as the socket takes them.
  ssize_t operator() (int, guint8 *buffer, size_t length, bool)
  {
    if (reading_)
      return session_.receive (buffer, length);
    size_t moved = 0;
    while (moved < length) {
      const ssize_t n = session_.send (buffer + moved, length - moved);
      if (n <= 0)
        return moved > 0 ? static_cast<ssize_t> (moved) : n;
      moved += static_cast<size_t> (n);
    }
    return static_cast<ssize_t> (moved);
  }

private:
  ptz::TlsSession &session_;
  bool reading_;
};

template <typename Mover>
gint buffered_transfer (Mover transfer, gint fd, guint8 *buffer, guint length, gint timeout_ms)
{
  if (length == 0)
    return 0;
  if (buffer == nullptr) {
    ptz::log (LOG_ERR, "%s failed - no buffer", transfer.name ());
    errno = EINVAL;
    return -1;
  }
  if (fd < 0) {
    ptz::log (LOG_ERR, "%s failed - invalid fd", transfer.name ());
    errno = EBADF;
    return -1;
  }

  if (timeout_ms == 0) {
    const ssize_t n = transfer (fd, buffer, length, true);
    if (n > 0)
      return static_cast<gint> (n);
    if (n < 0 && transient (errno))
      return 0;
    return -1;
  }
  // A negative time-out is no time at all; the wait refuses it.
  if (timeout_ms < 0)
    return -1;

  timespec start {};
  clock_gettime (CLOCK_MONOTONIC, &start);
  gint64 remaining = timeout_ms;
  guint total = 0;
  // The transfer is tried before the first wait: a payload already behind
  // its header, or room in the send buffer, costs no wait.
  bool wait = false;
  for (;;) {
    bool ready = true;
    if (wait && !transfer.buffered ()) {
      pollfd waiting = { fd, transfer.events (), 0 };
      const int polled = poll (&waiting, 1, static_cast<int> (remaining));
      ready = polled > 0;
      if (polled < 0) {
        // An interrupted wait, and for reads a spurious EAGAIN, counts as
        // ready: the transfer finds out whether anything is there.
        if (errno == EINTR || (transfer.reading () && errno == EAGAIN))
          ready = true;
        else
          return -1;
      }
      if (polled > 0 && (waiting.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
      }
    }

    if (ready) {
      const ssize_t n = transfer (fd, buffer + total, length - total, wait);
      // The end of the stream: errno 0 tells it from a failed call.
      if (n == 0) {
        errno = 0;
        return -1;
      }
      if (n < 0 && !transient (errno))
        return -1;
      if (n > 0)
        total += static_cast<guint> (n);
    }
    wait = true;

    remaining = timeout_ms - elapsed_ms (start);
    if (total >= length || remaining < 1)
      return static_cast<gint> (total);
  }
}

using BytePtr = std::unique_ptr<guint8, ptz::FreeWith<guint8, g_free>>;

void fill_header (guint8 *header, guint type, guint length, guint status, guint lock_type)
{
  init_message (header);
  set_message_type (type, header);
  set_message_length (length, header);
  set_message_status (status, header);
  set_message_lock_type (lock_type, header);
}

// Whether a message with a payload of LENGTH bytes goes as its header
// and its payload each in a call of its own.  Inside TLS a message longer
// than one record takes several records; where putting the header in a
// record of its own adds none (a payload of whole records, or one whose
// last record the header would have overfilled), the payload is
// encrypted from where it lies instead of being copied behind the header
// first.  On a plain socket one call is one system call less.
constexpr bool send_in_parts (gint, guint) { return false; }
constexpr bool send_in_parts (TlsLink, guint length)
{
  const guint record = SSL3_RT_MAX_PLAIN_LENGTH;
  const guint last = length % record;
  return kHeaderSize + length > record && (last == 0 || last > record - kHeaderSize);
}

// Holds back partial segments of a TCP socket while it lives; on leaving
// whatever is held goes out.  Nothing happens on other descriptors.
class Cork {
public:
  explicit Cork (gint fd) : fd_ (fd) { set (1); }
  ~Cork () { set (0); }
  Cork (const Cork &) = delete;
  Cork &operator= (const Cork &) = delete;

private:
  void set (int on) const { (void)setsockopt (fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  gint fd_;
};

// Header and payload in one buffer, written with one call, or where
// send_in_parts () says so in two calls that the time-out bounds together.
template <typename Fd>
gboolean send_message (Fd fd, guint type, guint status, guint lock_type, const guint8 *payload,
                       guint length, gint timeout_ms)
{
  const guint total = kHeaderSize + length;
  if (send_in_parts (fd, length) && payload != nullptr) {
    guint8 header[kHeaderSize];
    fill_header (header, type, length, status, lock_type);
    timespec start {};
    clock_gettime (CLOCK_MONOTONIC, &start);
    // Corked, the header's record leaves with the payload's first
    // segment instead of as a segment of its own that wakes the peer.
    const Cork cork (descriptor_of (fd));
    if (buffered_write (fd, header, kHeaderSize, timeout_ms) != static_cast<gint> (kHeaderSize))
      return FALSE;
    // The header is out, so the payload must follow: at least a
    // millisecond for it, not a time-out that has just run out.
    const gint left = timeout_ms > 0 ? static_cast<gint> (MAX (timeout_ms - elapsed_ms (start), 1))
                                     : timeout_ms;
    return buffered_write (fd, payload, length, left) == static_cast<gint> (length);
  }
  guint8 stack[kHeaderSize + kStackPayload];
  BytePtr heap;
  guint8 *message = stack;
  if (total > sizeof stack) {
    heap.reset (static_cast<guint8 *> (g_malloc (total)));
    message = heap.get ();
  }
  fill_header (message, type, length, status, lock_type);
  if (length > 0)
    memcpy (message + kHeaderSize, payload, length);
  return buffered_write (fd, message, total, timeout_ms) == static_cast<gint> (total);
}

gint status_of (gboolean sent) { return sent ? MSG_STATUS_OK : MSG_STATUS_FAILED; }

// The first step of the servers' receivers: the request header in one
// buffered_read.  MSG_STATUS_FAILED when fewer than eight bytes came,
// MSG_STATUS_VERSION_MISMATCH when the version check fails.
gint read_request_header (gint fd, guint8 *header, gint timeout_ms)
{
  if (buffered_read (fd, header, kHeaderSize, timeout_ms) < static_cast<gint> (kHeaderSize))
    return MSG_STATUS_FAILED;
  return check_message_version (header) ? MSG_STATUS_OK : MSG_STATUS_VERSION_MISMATCH;
}

// The first step of the clients' receivers: the answer header, with
// retries; the results as for a request header.
} // namespace

// ---------------------------------------------------------------- header

void init_message (guint8 *header)
{
  memset (header, 0, kHeaderSize);
  header[0] = kVersionMajor;
  header[1] = kVersionMinor;
  header[2] = kVersionPatch;
}

void set_message_type (guint type, guint8 *header) { header[3] = static_cast<guint8> (type); }

void set_message_status (guint status, guint8 *header) { header[6] = static_cast<guint8> (status); }

void set_message_lock_type (guint lock_type, guint8 *header)
{
  header[7] = static_cast<guint8> (lock_type);
}

void set_message_length (guint length, guint8 *header)
{
  header[4] = static_cast<guint8> (length >> 8);
  header[5] = static_cast<guint8> (length);
}

guint get_message_type (const guint8 *header) { return header[3]; }

guint get_message_status (const guint8 *header) { return header[6]; }

guint get_message_lock_type (const guint8 *header) { return header[7]; }

guint get_message_length (const guint8 *header) { return guint (header[4]) * 256 + header[5]; }

gboolean check_message_version (const guint8 *header)
{
  if (header[0] == kVersionMajor && header[1] == kVersionMinor && header[2] == kVersionPatch)
    return TRUE;
  PTZ_LOG_LIMITED (LOG_ERR, "%s failed, got %d.%d.%d, expected %d.%d.%d", "check_message_version",
                   header[0], header[1], header[2], kVersionMajor, kVersionMinor, kVersionPatch);
  return FALSE;
}

// ---------------------------------------------------------------- status

gint ptz_port_protocol_message_status_to_port_status (gint message_status)
{
  if (message_status >= 0 && static_cast<size_t> (message_status) < kPortStatusOfMessage.size ())
    return kPortStatusOfMessage[static_cast<size_t> (message_status)];
  PTZ_LOG_LIMITED (LOG_ERR, "%s:Unknown message_status = %d",
                   "ptz_port_protocol_message_status_to_port_status", message_status);
  return PTZ_PORT_STATUS_ERROR;
}

gint ptz_port_protocol_port_status_to_message_status (gint port_status)
{
  if (port_status >= 0 && static_cast<size_t> (port_status) < kMessageStatusOfPort.size ()
      && kMessageStatusOfPort[static_cast<size_t> (port_status)] >= 0)
    return kMessageStatusOfPort[static_cast<size_t> (port_status)];
  PTZ_LOG_LIMITED (LOG_ERR, "%s: Unknown port_status = %d",
                   "ptz_port_protocol_port_status_to_message_status", port_status);
  return MSG_STATUS_FAILED;
}

// ---------------------------------------------------------------- I/O

gint buffered_read (gint fd, guint8 *buffer, guint length, gint timeout_ms)
{
  return buffered_transfer (Transfer (true), fd, buffer, length, timeout_ms);
}

gint buffered_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms)
{
  // The write direction never stores through the pointer.
  return buffered_transfer (Transfer (false), fd, const_cast<guint8 *> (buffer), length,
                            timeout_ms);
}

namespace ptz {

gint device_read (gint fd, guint8 *buffer, guint length, gint timeout_ms)
{
  return buffered_transfer (Transfer (true, Transfer::Kind::DeviceWaitFirst), fd, buffer, length,
                            timeout_ms);
}

gint device_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms)
{
  return buffered_transfer (Transfer (false, Transfer::Kind::DeviceTryFirst), fd,
                            const_cast<guint8 *> (buffer), length, timeout_ms);
}

} // namespace ptz

namespace {

gint buffered_read (TlsLink link, guint8 *buffer, guint length, gint timeout_ms)
{
  return buffered_transfer (TlsTransfer (*link.session, true), link.session->fd (), buffer, length,
                            timeout_ms);
}

gint buffered_write (TlsLink link, const guint8 *buffer, guint length, gint timeout_ms)
{
  return buffered_transfer (TlsTransfer (*link.session, false), link.session->fd (),
                            const_cast<guint8 *> (buffer), length, timeout_ms);
}

template <typename Fd>
gboolean read_message_header_on (Fd fd, guint8 *header, gint timeout_ms, guint retries)
{
  gint result = 0;
  for (guint64 attempt = 0; attempt <= guint64 (retries); ++attempt) {
    result = buffered_read (fd, header, kHeaderSize, timeout_ms);
    if (result > 0)
      break;
  }
  if (result <= 0) {
    if (retries > 0)
      PTZ_LOG_LIMITED (LOG_WARNING, "%s, Timed out when reading header, fd:%d",
                       "read_message_header", descriptor_of (fd));
    return FALSE;
  }
  if (result != static_cast<gint> (kHeaderSize)) {
    PTZ_LOG_LIMITED (LOG_WARNING, "%s: Failed to read header, fd:%d, bytes_read=%d",
                     "read_message_header", descriptor_of (fd), result);
    return FALSE;
  }
  return TRUE;
}

template <typename Fd>
gint read_message_data_on (Fd fd, guint8 *buffer, guint length, gint timeout_ms, guint retries)
{
  if (length == 0)
    return 0;
  guint arrived = 0;
  for (guint64 calls = 1;; ++calls) {
    const gint n = buffered_read (fd, buffer ? buffer + arrived : nullptr, length - arrived,
                                  timeout_ms);
    if (n > 0)
      arrived += static_cast<guint> (n);
    if (arrived >= length)
      return static_cast<gint> (length);
    if (calls > guint64 (retries)) {
      if (retries == 0)
        return static_cast<gint> (arrived);
      PTZ_LOG_LIMITED (LOG_WARNING, "%s, Timed out when reading message data", "read_message_data");
      return -1;
    }
  }
}

// The first step of the clients' receivers: the answer header, with
// retries; the results as for a request header.
template <typename Fd> gint read_answer_header (Fd fd, guint8 *header, guint retries)
{
  if (!read_message_header_on (fd, header, kReplyTimeout, retries))
    return MSG_STATUS_FAILED;
  return check_message_version (header) ? MSG_STATUS_OK : MSG_STATUS_VERSION_MISMATCH;
}

} // namespace

gboolean read_message_header (gint fd, guint8 *header, gint timeout_ms, guint retries)
{
  return read_message_header_on (fd, header, timeout_ms, retries);
}

gint read_message_data (gint fd, guint8 *buffer, guint length, gint timeout_ms, guint retries)
{
  return read_message_data_on (fd, buffer, length, timeout_ms, retries);
}

gint close_fd (gint *fd)
{
  if (fd == nullptr)
    return -1;
  if (*fd < 0)
    return 0;
  const int result = close (*fd);
  if (result != 0)
    ptz::log (LOG_ERR, "%s fd:%d, failed: %s", "close_fd", *fd, g_strerror (errno));
  *fd = -1;
  return result;
}

guint8 *hmac_sha1 (const guint8 *key, guint key_length, const guint8 *data, guint data_length,
                   guint8 *digest, guint *digest_length)
{
  // OpenSSL wants real pointers even for empty input.
  static const guint8 empty[1] = { 0 };
  if (digest == nullptr)
    return nullptr;
  unsigned int length = 0;
  if (HMAC (EVP_sha1 (), key ? key : empty, key ? static_cast<int> (key_length) : 0,
            data ? data : empty, data ? data_length : 0, digest, &length)
      == nullptr)
    return nullptr;
  if (digest_length)
    *digest_length = length;
  return digest;
}

// ---------------------------------------------------------------- connect

namespace {

template <typename Fd> gint send_connect_req_on (Fd fd)
{
  return status_of (send_message (fd, MSG_CONNECT_REQ, MSG_STATUS_OK, 0, nullptr, 0,
                                  kSendTimeout));
}

} // namespace

gint send_connect_req (gint fd) { return send_connect_req_on (fd); }

gint get_connect_req (gint fd)
{
  guint8 header[kHeaderSize];
  const gint status = read_request_header (fd, header, kRequestTimeout);
  if (status != MSG_STATUS_OK)
    return status;
  return get_message_type (header) == MSG_CONNECT_REQ ? MSG_STATUS_OK : MSG_STATUS_FAILED;
}

gboolean send_connect_resp (gint fd, gint status, const guint8 *challenge)
{
  const bool with_challenge = status == MSG_STATUS_OK && challenge != nullptr;
  return send_message (fd, MSG_CONNECT_RESP, static_cast<guint> (status), 0,
                       with_challenge ? challenge : nullptr, with_challenge ? kChallengeSize : 0,
                       kSendTimeout);
}

namespace {

template <typename Fd>
gint get_connect_resp_on (Fd fd, guint8 **challenge, guint *challenge_length, guint retries)
{
  guint8 header[kHeaderSize];
  const gint read_status = read_answer_header (fd, header, retries);
  if (read_status != MSG_STATUS_OK)
    return read_status;
  const guint type = get_message_type (header);
  if (type != MSG_CONNECT_RESP) {
    PTZ_LOG_LIMITED (LOG_ERR, "%s: Got unexpected message=%d", "get_connect_resp", type);
    return MSG_STATUS_FAILED;
  }
  const guint status = get_message_status (header);
  if (status != MSG_STATUS_OK)
    return static_cast<gint> (status);
  const guint length = get_message_length (header);
  if (length == 0)
    return MSG_STATUS_OK;
  if (length != kChallengeSize || challenge == nullptr)
    return MSG_STATUS_AUTH_FAILED;

  // The caller owns the buffer from here on, also when the read fails.
  *challenge = static_cast<guint8 *> (g_malloc (kChallengeSize));
  if (read_message_data_on (fd, *challenge, kChallengeSize, kReplyTimeout, retries)
      != static_cast<gint> (kChallengeSize))
    return MSG_STATUS_FAILED;
  if (challenge_length)
    *challenge_length = kChallengeSize;
  return MSG_STATUS_OK;
}

} // namespace

gint get_connect_resp (gint fd, guint8 **challenge, guint *challenge_length, guint retries)
{
  return get_connect_resp_on (fd, challenge, challenge_length, retries);
}

// ---------------------------------------------------------------- link

namespace {

template <typename Fd> gint send_link_req_on (Fd fd, guint length, const guint8 *data)
{
  if (length > kMaxPayload) {
    ptz::log (LOG_ERR, "%s: payload of %u bytes does not fit a message", "send_link_req", length);
    return MSG_STATUS_FAILED;
  }
  if (length != 0 && data != nullptr)
    return status_of (send_message (fd, MSG_LINK_REQ, MSG_STATUS_OK, 0, data, length,
                                    kSendTimeout));
  // The header announces the given length even without data; callers
  // give data whenever the length is non-zero.
  guint8 header[kHeaderSize];
  fill_header (header, MSG_LINK_REQ, length, MSG_STATUS_OK, 0);
  return status_of (buffered_write (fd, header, kHeaderSize, kSendTimeout)
                    == static_cast<gint> (kHeaderSize));
}

} // namespace

gint send_link_req (gint fd, guint length, const guint8 *data)
{
  return send_link_req_on (fd, length, data);
}

gint get_link_req (gint fd, guint8 **digest, guint expected_length)
{
  if (digest == nullptr)
    return MSG_STATUS_FAILED;
  guint8 header[kHeaderSize];
  const gint status = read_request_header (fd, header, kRequestTimeout);
  if (status != MSG_STATUS_OK)
    return status;
  if (get_message_type (header) != MSG_LINK_REQ)
    return MSG_STATUS_FAILED;
  if (expected_length == 0)
    return MSG_STATUS_OK;
  if (get_message_length (header) != expected_length)
    return MSG_STATUS_AUTH_FAILED;

  // expected_length equals a 16-bit header field here, so the buffer is bounded.
  BytePtr buffer (static_cast<guint8 *> (g_malloc (expected_length)));
  if (buffered_read (fd, buffer.get (), expected_length, kRequestTimeout)
      != static_cast<gint> (expected_length))
    return MSG_STATUS_AUTH_FAILED;
  *digest = buffer.release ();
  return MSG_STATUS_OK;
}

gboolean send_link_resp (gint fd, gint status)
{
  return send_message (fd, MSG_LINK_RESP, static_cast<guint> (status), 0, nullptr, 0,
                       kSendTimeout);
}

namespace {

template <typename Fd> gint get_link_resp_on (Fd fd, guint retries)
{
  guint8 header[kHeaderSize];
  const gint status = read_answer_header (fd, header, retries);
  if (status != MSG_STATUS_OK)
    return status;
  if (get_message_type (header) != MSG_LINK_RESP)
    return MSG_STATUS_FAILED;
  return static_cast<gint> (get_message_status (header));
}

} // namespace

gint get_link_resp (gint fd, guint retries) { return get_link_resp_on (fd, retries); }

// ---------------------------------------------------------------- config

namespace {

template <typename Fd> gint send_config_req_on (Fd fd, const PTZPortConfig *config)
{
  if (config == nullptr)
    return status_of (send_message (fd, MSG_CONFIG_REQ, MSG_STATUS_OK, 0, nullptr, 0,
                                    kSendTimeout));

  if (config->type != PTZ_PORT_CONFIG_NONE && config->type != PTZ_PORT_CONFIG_SERIAL
      && config->type != PTZ_PORT_CONFIG_COAX)
    ptz::log (LOG_ERR, "Unknown PTZPortConfigType: %d", config->type);
  ptz::GArrayPtr record (ptz_port_config_serialize (config));
  if (!record)
    return MSG_STATUS_CONFIG_FAILED;
  if (record->len > kMaxPayload) {
    ptz::log (LOG_ERR, "%s: record of %u bytes does not fit a message", "send_config_req",
              record->len);
    return MSG_STATUS_CONFIG_FAILED;
  }

  return status_of (send_message (fd, MSG_CONFIG_REQ, MSG_STATUS_OK, 0,
                                  reinterpret_cast<const guint8 *> (record->data), record->len,
                                  kSendTimeout));
}

} // namespace

gint send_config_req (gint fd, const PTZPortConfig *config)
{
  return send_config_req_on (fd, config);
}

PTZPortConfig *get_config_req (gint fd, gint timeout_ms)
{
  guint8 header[kHeaderSize];
  if (read_request_header (fd, header, timeout_ms) != MSG_STATUS_OK
      || get_message_type (header) != MSG_CONFIG_REQ)
    return nullptr;
  const guint length = get_message_length (header);
  if (length == 0)
    return nullptr;

  ptz::GArrayPtr record (ptz_serialize_create_array ());
  g_array_set_size (record.get (), length);
  if (buffered_read (fd, reinterpret_cast<guint8 *> (record->data), length, kReplyTimeout)
      != static_cast<gint> (length))
    return nullptr;
  return ptz_port_config_deserialize (record.get ());
}

// ---------------------------------------------------------------- auth

gboolean create_challenge (guint8 **challenge, guint *length)
{
  if (challenge == nullptr || length == nullptr) {
    ptz::log (LOG_ERR, "%s invalid input", "create_challenge");
    return FALSE;
  }
  // From the operating system's generator: a challenge that could be
  // predicted would let a peer replay digests.  Without random bytes no
  // challenge is issued.
  auto *bytes = static_cast<guint8 *> (g_malloc (kChallengeSize));
  if (RAND_bytes (bytes, static_cast<int> (kChallengeSize)) != 1) {
    const unsigned long code = ERR_get_error ();
    const char *reason = code != 0 ? ERR_reason_error_string (code) : nullptr;
    ptz::log (LOG_ERR, "%s: no random bytes for a challenge (%s)", "create_challenge",
              reason ? reason : "unknown error");
    g_free (bytes);
    return FALSE;
  }
  *length = kChallengeSize;
  *challenge = bytes;
  return TRUE;
}

gboolean create_digest (const guint8 *key, guint key_length, const guint8 *data,
                        guint data_length, guint8 **digest, guint *digest_length)
{
  if (key == nullptr || data == nullptr || digest == nullptr || digest_length == nullptr) {
    ptz::log (LOG_ERR, "%s invalid input", "create_digest");
    return FALSE;
  }
  *digest = static_cast<guint8 *> (g_malloc0 (kChallengeSize));
  if (hmac_sha1 (key, key_length, data, data_length, *digest, digest_length) == nullptr) {
    // A digest that could not be computed must not go out as if it had been.
    ptz::log (LOG_ERR, "%s: HMAC-SHA1 failed", "create_digest");
    g_free (*digest);
    *digest = nullptr;
    *digest_length = 0;
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------- lock

namespace {

template <typename Fd> gint send_lock_req_on (Fd fd, gint lock_type, gint timeout_ms)
{
  if (descriptor_of (fd) == -1)
    return MSG_STATUS_FAILED;
  return status_of (send_message (fd, MSG_LOCK_REQ, MSG_STATUS_OK,
                                  static_cast<guint> (lock_type), nullptr, 0, timeout_ms));
}

} // namespace

gint send_lock_req (gint fd, gint lock_type, gint timeout_ms)
{
  return send_lock_req_on (fd, lock_type, timeout_ms);
}

gboolean send_lock_resp (gint fd, gint lock_type, gint status)
{
  return send_message (fd, MSG_LOCK_RESP, static_cast<guint> (status),
                       static_cast<guint> (lock_type), nullptr, 0, kLockAnswerTimeout);
}

namespace {

template <typename Fd>
gint get_lock_resp_on (Fd fd, gint lock_type, guint8 *async_buf, guint async_size, guint *async_len,
                       guint *pending, guint retries, gboolean *is_config)
{
  // Data pushed while the answer is awaited goes to the caller's buffer
  // when there is one, otherwise to scratch space that is thrown away.
  std::array<guint8, kScratchSize> scratch;
  const bool caller_buffer = async_buf != nullptr && async_len != nullptr;
  guint8 *const buffer = caller_buffer ? async_buf : scratch.data ();
  const guint64 size = caller_buffer ? async_size : kScratchSize;
  guint64 used = caller_buffer ? *async_len : 0;
  // The room taken: the bytes stored, plus one for each empty data message,
  // so that a peer sending nothing but empty messages cannot keep the wait
  // going for ever.
  guint64 taken = used;

  // A message filling the buffer exactly counts as full; 64-bit sums keep
  // a caller's oversized fill count from wrapping past the check.
  const auto fits = [&] (guint64 length) {
    if (taken + length >= size) {
      PTZ_LOG_LIMITED (LOG_WARNING, "%s: Async buffer full.", "get_lock_resp");
      return false;
    }
    return true;
  };

  if (*pending != 0) {
    if (!fits (*pending))
      return MSG_STATUS_FAILED;
    if (read_message_data_on (fd, buffer + used, *pending, kReplyTimeout, retries)
        != static_cast<gint> (*pending))
      return MSG_STATUS_FAILED;
    used += *pending;
    taken += *pending;
    *pending = 0;
  }

  for (;;) {
    // A failed version check fails the lock like any other fault (1, not 6).
    guint8 header[kHeaderSize];
    if (read_answer_header (fd, header, retries) != MSG_STATUS_OK)
      return MSG_STATUS_FAILED;

    const guint type = get_message_type (header);
    if (type == MSG_LOCK_RESP) {
      const gint answered = static_cast<gint> (get_message_lock_type (header));
      if (answered == PTZ_PORT_LOCK_UNDEFINED) {
        PTZ_LOG_LIMITED (LOG_WARNING, "%s: lock type undefined", "get_lock_resp");
        return MSG_STATUS_FAILED;
      }
      if (answered != lock_type) {
        PTZ_LOG_LIMITED (LOG_WARNING, "%s, different lock types, req:%d rsp:%d", "get_lock_resp",
                         lock_type, answered);
        return MSG_STATUS_FAILED;
      }
      const gint status = static_cast<gint> (get_message_status (header));
      if (status != MSG_STATUS_OK) {
        PTZ_LOG_LIMITED (LOG_WARNING, "%s: failed with message_status: %d", "get_lock_resp",
                         status);
        return status;
      }
      if (used == 0)
        return MSG_STATUS_OK;
      if (caller_buffer) {
        *async_len = static_cast<guint> (used);
        return MSG_STATUS_OK;
      }
      PTZ_LOG_LIMITED (LOG_WARNING, "%s: Throwing away %d bytes of async data", "get_lock_resp",
                       static_cast<gint> (used));
      return MSG_STATUS_OK;
    }

    if (type != MSG_ASYNC_DATA && type != MSG_CONFIG_REQ)
      return MSG_STATUS_FAILED;
    const guint length = get_message_length (header);
    if (!fits (length))
      return MSG_STATUS_FAILED;
    if (read_message_data_on (fd, buffer + used, length, kReplyTimeout, retries)
        != static_cast<gint> (length))
      return MSG_STATUS_FAILED;
    used += length;
    taken += MAX (length, 1u);
    if (is_config)
      *is_config = type == MSG_CONFIG_REQ;
  }
}

} // namespace

gint get_lock_resp (gint fd, gint lock_type, guint8 *async_buf, guint async_size, guint *async_len,
                    guint *pending, guint retries, gboolean *is_config)
{
  return get_lock_resp_on (fd, lock_type, async_buf, async_size, async_len, pending, retries,
                           is_config);
}

// ---------------------------------------------------------------- data

namespace {

template <typename Fd>
gint send_serial_data_on (Fd fd, const guint8 *data, guint length, gint timeout_ms, gint type)
{
  // A longer payload cannot be announced in the 16-bit length; sending
  // it anyway would put the rest of it where the peer expects a header.
  if (length > kMaxPayload) {
    ptz::log (LOG_ERR, "%s: payload of %u bytes does not fit a message", "send_serial_data",
              length);
    return -1;
  }
  if (data == nullptr && length > 0) {
    ptz::log (LOG_ERR, "%s failed - no buffer", "buffered_write");
    return -1;
  }
  // Header and payload leave in one write (inside TLS, past a record,
  // perhaps two: send_message ()), and the time-out bounds the whole
  // message.
  return send_message (fd, static_cast<guint> (type), MSG_STATUS_OK, 0, data, length, timeout_ms)
             ? static_cast<gint> (length)
             : -1;
}

} // namespace

gint send_serial_data (gint fd, const guint8 *data, guint length, gint timeout_ms, gint type)
{
  return send_serial_data_on (fd, data, length, timeout_ms, type);
}

namespace {

// True when the peer of the socket FD has closed or reset the connection
// and nothing is left to read before the end.
bool connection_ended (gint fd)
{
  guint8 byte;
  const ssize_t n = recv (fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0)
    return true;
  return n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN);
}

template <typename Fd>
gint receive_serial_data_on (Fd fd, guint8 *buffer, guint size, gint timeout_ms, guint *pending,
                             gboolean *is_config, bool *ended)
{
  // Without a buffer every payload read would fail at once and the call
  // would retry, and log, until its time-out.
  if (buffer == nullptr && size > 0) {
    ptz::log (LOG_ERR, "%s failed - no buffer", "get_serial_data");
    return 0;
  }
  timespec start {};
  clock_gettime (CLOCK_MONOTONIC, &start);
  const auto remaining = [&] () -> gint {
    const gint64 elapsed = elapsed_ms (start);
    return elapsed >= timeout_ms ? 0 : static_cast<gint> (timeout_ms - elapsed);
  };

  guint got = 0;
  bool read_header = false;
  guint last_type = 0;
  gint wait = timeout_ms;
  for (;;) {
    bool obtained = false;
    // A timed read that comes back short before its deadline has met a
    // closed connection or a bad descriptor.
    bool broken = false;
    if (*pending == 0) {
      guint8 header[kHeaderSize];
      if (read_message_header_on (fd, header, wait, 0)) {
        *pending = get_message_length (header);
        last_type = get_message_type (header);
        read_header = true;
      } else {
        broken = wait > 0;
      }
    }
    if (*pending != 0) {
      const guint wanted = MIN (*pending, size - got);
      const gint n = read_message_data_on (fd, buffer + got, wanted, remaining (), 0);
      if (n < 0)
        return static_cast<gint> (got);
      got += static_cast<guint> (n);
      *pending -= static_cast<guint> (n);
      obtained = n > 0;
      broken = static_cast<guint> (n) < wanted;
    }
    if (is_config && *pending == 0 && read_header)
      *is_config = last_type == MSG_CONFIG_REQ;
    if (got == size)
      return static_cast<gint> (got);

    wait = remaining ();
    if (wait > 0 && broken) {
      // A caller that tells a closed connection apart learns it at once.
      if (ended != nullptr && connection_ended (fd)) {
        *ended = true;
        return static_cast<gint> (got);
      }
      // Nothing more can arrive: wait out the time-out instead of retrying
      // (and logging) in a loop, and give what arrived.
      sleep_ms (wait);
      return static_cast<gint> (got);
    }
    if (wait > 0)
      continue;
    // Time is up.  A polling call keeps taking what is already there.
    if (timeout_ms != 0 || !obtained)
      return static_cast<gint> (got);
    wait = 0;
  }
}

} // namespace

gint get_serial_data (gint fd, guint8 *buffer, guint size, gint timeout_ms, guint *pending,
                      gboolean *is_config)
{
  return receive_serial_data_on (fd, buffer, size, timeout_ms, pending, is_config, nullptr);
}

gint ptz::receive_serial_data (gint fd, guint8 *buffer, guint size, gint timeout_ms, guint *pending,
                               gboolean *is_config, bool *ended)
{
  return receive_serial_data_on (fd, buffer, size, timeout_ms, pending, is_config, ended);
}

gint ptz::read_from_server (PTZPort *port, const char *reader, guint8 *buffer, guint size,
                            gint timeout_ms, guint *pending, gboolean *is_config, TlsSession *tls)
{
  bool ended = false;
  const gint got = tls ? receive_serial_data_on (TlsLink { tls }, buffer, size, timeout_ms, pending,
                                                 is_config, &ended)
                       : receive_serial_data_on (port->fd, buffer, size, timeout_ms, pending,
                                                 is_config, &ended);
  if (got > 0 || !ended) {
    if (got < 0)
      fail_with_status (port, reader, "reading", MSG_STATUS_FAILED);
    return got;
  }
  if (port->status != PTZ_PORT_STATUS_CLOSED) {
    if (tls != nullptr && !tls->failure ().empty ())
      PTZ_LOG_LIMITED (LOG_WARNING, "%s: the server closed the connection (TLS: %s)", reader,
                       tls->failure ().c_str ());
    else
      PTZ_LOG_LIMITED (LOG_WARNING, "%s: the server closed the connection", reader);
  }
  PTZ_PORT_GET_CLASS (port)->set_status (port, PTZ_PORT_STATUS_CLOSED);
  ptz::port_fail (port, PTZ_PORT_ERROR_CLOSED, "%s: the connection was closed by the server",
                  reader);
  return -1;
}

void ptz::fail_with_status (PTZPort *port, const char *function, const char *step, gint status)
{
  switch (status) {
  case MSG_STATUS_AUTH_FAILED:
    port_fail (port, PTZ_PORT_ERROR_AUTHENTICATION, "%s: %s: the server refused the authentication",
               function, step);
    return;
  case MSG_STATUS_CONFIG_FAILED:
    port_fail (port, PTZ_PORT_ERROR_REFUSED,
               "%s: %s: the configuration record has no serialised form or was refused", function,
               step);
    return;
  case MSG_STATUS_VERSION_MISMATCH:
    port_fail (port, PTZ_PORT_ERROR_PROTOCOL, "%s: %s: the server speaks another protocol version",
               function, step);
    return;
  case MSG_STATUS_4:
  case MSG_STATUS_5:
    port_fail (port,
               strcmp (step, kLockAnswerStep) == 0 ? PTZ_PORT_ERROR_NOT_LOCKED
                                                   : PTZ_PORT_ERROR_PROTOCOL,
               "%s: %s: the server refused with status %d", function, step, status);
    return;
  default:
    break;
  }
  if (port->fd < 0) {
    port_fail (port, PTZ_PORT_ERROR_NOT_OPEN, "%s: %s: the port is not open", function, step);
    return;
  }
  // Why the exchange broke off: a connection the server closed or reset
  // is told apart from one that is still up but gave no valid answer.
  guint8 next = 0;
  const ssize_t peeked = recv (port->fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  const int error = peeked < 0 ? errno : 0;
  if (peeked == 0)
    port_fail (port, PTZ_PORT_ERROR_CLOSED, "%s: %s: the connection was closed by the server",
               function, step);
  else if (error == ECONNRESET || error == EPIPE)
    port_fail (port, PTZ_PORT_ERROR_CLOSED, "%s: %s: the connection was closed by the server: %s",
               function, step, g_strerror (error));
  else if (error != 0 && error != EAGAIN && error != EWOULDBLOCK)
    port_fail (port, PTZ_PORT_ERROR_IO, "%s: %s: %s", function, step, g_strerror (error));
  else
    port_fail (port, PTZ_PORT_ERROR_TIMED_OUT, "%s: %s: no valid answer from the server in time",
               function, step);
}

gint get_generic_req (gint fd, guint8 *buffer, guint size, gint *type, gint *lock_type)
{
  guint8 header[kHeaderSize];
  if (read_request_header (fd, header, kGenericTimeout) != MSG_STATUS_OK)
    return -1;
  if (type)
    *type = static_cast<gint> (get_message_type (header));
  if (lock_type)
    *lock_type = static_cast<gint> (get_message_lock_type (header));
  const guint length = get_message_length (header);
  if (length > size) {
    PTZ_LOG_LIMITED (LOG_WARNING, "%s: Data size exceeds read buffer size", "get_generic_req");
    return -1;
  }
  if (length == 0)
    return 0;
  if (buffered_read (fd, buffer, length, kGenericTimeout) != static_cast<gint> (length)) {
    PTZ_LOG_LIMITED (LOG_WARNING, "%s: Failed to read data", "get_generic_req");
    return -1;
  }
  return static_cast<gint> (length);
}

// ---------------------------------------------------------------- client link

// A plain link takes the protocol's own functions; only a TLS link takes
// the session's road.
gint ptz::send_connect_req (ServerLink link)
{
  return link.tls ? send_connect_req_on (TlsLink { link.tls }) : ::send_connect_req (link.fd);
}

gint ptz::get_connect_resp (ServerLink link, guint8 **challenge, guint *challenge_length,
                            guint retries)
{
  return link.tls ? get_connect_resp_on (TlsLink { link.tls }, challenge, challenge_length, retries)
                  : ::get_connect_resp (link.fd, challenge, challenge_length, retries);
}

gint ptz::send_link_req (ServerLink link, guint length, const guint8 *data)
{
  return link.tls ? send_link_req_on (TlsLink { link.tls }, length, data)
                  : ::send_link_req (link.fd, length, data);
}

gint ptz::get_link_resp (ServerLink link, guint retries)
{
  return link.tls ? get_link_resp_on (TlsLink { link.tls }, retries)
                  : ::get_link_resp (link.fd, retries);
}

gint ptz::send_config_req (ServerLink link, const PTZPortConfig *config)
{
  return link.tls ? send_config_req_on (TlsLink { link.tls }, config)
                  : ::send_config_req (link.fd, config);
}

gint ptz::send_lock_req (ServerLink link, gint lock_type, gint timeout_ms)
{
  return link.tls && link.fd != -1 ? send_lock_req_on (TlsLink { link.tls }, lock_type, timeout_ms)
                                   : ::send_lock_req (link.fd, lock_type, timeout_ms);
}

gint ptz::get_lock_resp (ServerLink link, gint lock_type, guint8 *async_buf, guint async_size,
                         guint *async_len, guint *pending, guint retries, gboolean *is_config)
{
  return link.tls ? get_lock_resp_on (TlsLink { link.tls }, lock_type, async_buf, async_size,
                                      async_len, pending, retries, is_config)
                  : ::get_lock_resp (link.fd, lock_type, async_buf, async_size, async_len, pending,
                                     retries, is_config);
}

gint ptz::send_serial_data (ServerLink link, const guint8 *data, guint length, gint timeout_ms,
                            gint type)
{
  return link.tls ? send_serial_data_on (TlsLink { link.tls }, data, length, timeout_ms, type)
                  : ::send_serial_data (link.fd, data, length, timeout_ms, type);
}
