/*
 * Plays the far side of a stream connection from a prepared list of steps, so that a test can
 * drive its own side at the same time. The building calls append steps; start or one of the listen
 * calls then launches a thread that runs them in order and stops at the first failure. That thread
 * alone uses the descriptors until finish joins it, while the received chunks, the error text and
 * the connection count are shared with the test under a mutex. The hex helpers and the socket pair
 * supply the script's bytes and its descriptor.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "deadline.h"
#include "ptz_nonblocking.h"

namespace ptztest {
namespace {

// Waits for EVENTS on FD until DEADLINE; false on time-out.
bool wait_for (int fd, short events, Clock::time_point deadline)
{
  for (;;) {
    pollfd p = { fd, events, 0 };
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // lengthen the wait.
    const int n = poll (&p, 1, ms_left (deadline));
    if (n > 0)
      return true;
    if (n == 0)
      return false;
    if (errno != EINTR)
      return false;
  }
}

} // namespace

std::string to_hex (const void *data, size_t length)
{
  static const char digits[] = "0123456789abcdef";
  const auto *bytes = static_cast<const unsigned char *> (data);
  std::string out;
  // Two digits and a space per byte, one character more than needed: 3 bytes give 8 characters.
  out.reserve (length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (i)
      out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string to_hex (const Bytes &bytes) { return to_hex (bytes.data (), bytes.size ()); }

Bytes from_hex (const std::string &hex)
{
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ')
      continue;
    const int value = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (value < 0)
      throw std::invalid_argument ("not a hex digit in \"" + hex + "\"");
    // The first digit of a pair waits in high for the second: "1f" keeps 1, then stores 1 * 16 +
    // 15 = 31. A space between the two does not break the pair.
    if (high < 0) {
      high = value;
    } else {
      out.push_back (static_cast<unsigned char> (high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0)
    throw std::invalid_argument ("odd number of hex digits in \"" + hex + "\"");
  return out;
}

SocketPair::SocketPair ()
{
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error ("socketpair failed");
  local_ = fds[0];
  peer_ = fds[1];
  ptz::set_nonblocking (local_);
}

SocketPair::~SocketPair ()
{
  if (local_ >= 0)
    ::close (local_);
  close_peer ();
}

int SocketPair::release_peer ()
{
  const int fd = peer_;
  // With -1 left here the destructor skips the descriptor, and closing it is up to the caller.
  peer_ = -1;
  return fd;
}

void SocketPair::close_peer ()
{
  if (peer_ >= 0)
    ::close (peer_);
  peer_ = -1;
}

ScriptedPeer::~ScriptedPeer ()
{
  // The thread uses the descriptors without the lock, so it must be joined before they are closed.
  // This can take as long as the remaining steps need to finish or time out.
  finish ();
  if (fd_ >= 0)
    ::close (fd_);
  if (listener_ >= 0)
    ::close (listener_);
  if (!unix_path_.empty ())
    unlink (unix_path_.c_str ());
}

ScriptedPeer &ScriptedPeer::expect (size_t count, int timeout_ms)
{
  // Steps are added without the lock while run () reads them in the thread, so the script must be
  // complete before it is started.
  steps_.push_back ({ Step::Expect, count, timeout_ms, {} });
  return *this;
}

ScriptedPeer &ScriptedPeer::expect_eof (int timeout_ms)
{
  steps_.push_back ({ Step::ExpectEof, 0, timeout_ms, {} });
  return *this;
}

ScriptedPeer &ScriptedPeer::send (const Bytes &bytes)
{
  steps_.push_back ({ Step::Send, 0, 0, bytes });
  return *this;
}

ScriptedPeer &ScriptedPeer::sleep (int ms)
{
  steps_.push_back ({ Step::Sleep, 0, ms, {} });
  return *this;
}

ScriptedPeer &ScriptedPeer::shutdown_write ()
{
  steps_.push_back ({ Step::ShutdownWrite, 0, 0, {} });
  return *this;
}

ScriptedPeer &ScriptedPeer::close ()
{
  steps_.push_back ({ Step::Close, 0, 0, {} });
  return *this;
}

ScriptedPeer &ScriptedPeer::reset ()
{
  steps_.push_back ({ Step::Reset, 0, 0, {} });
  return *this;
}

ScriptedPeer &ScriptedPeer::accept (int timeout_ms)
{
  steps_.push_back ({ Step::Accept, 0, timeout_ms, {} });
  return *this;
}

void ScriptedPeer::start (int fd)
{
  // Both are set before the thread exists and so need no lock. The descriptor handed in counts as
  // the first connection.
  fd_ = fd;
  connections_ = 1;
  thread_ = std::thread ([this] { run (); });
}

void ScriptedPeer::listen_unix (const std::string &path)
{
  listener_ = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The path needs room for its final zero byte: with Linux's 108-byte sun_path, 107 characters is
  // the longest accepted.
  if (listener_ < 0 || path.size () >= sizeof address.sun_path)
    throw std::runtime_error ("cannot make a Unix socket at " + path);
  memcpy (address.sun_path, path.c_str (), path.size () + 1);
  // bind fails when the path exists, so a socket left there earlier is removed first.
  unlink (path.c_str ());
  if (bind (listener_, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0
      || listen (listener_, 4) != 0)
    throw std::runtime_error ("cannot listen on " + path + ": " + strerror (errno));
  unix_path_ = path;
  // The first accept becomes step 0, so in error messages the first step the test added is step 1.
  steps_.insert (steps_.begin (), { Step::Accept, 0, 5000, {} });
  thread_ = std::thread ([this] { run (); });
}

int ScriptedPeer::listen_tcp ()
{
  listener_ = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into address
  // for the return value.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind (listener_, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0
      || listen (listener_, 4) != 0
      || getsockname (listener_, reinterpret_cast<sockaddr *> (&address), &length) != 0)
    throw std::runtime_error (std::string ("cannot listen on loopback: ") + strerror (errno));
  steps_.insert (steps_.begin (), { Step::Accept, 0, 5000, {} });
  thread_ = std::thread ([this] { run (); });
  return ntohs (address.sin_port);
}

bool ScriptedPeer::finish ()
{
  // Not joinable when the script never started or was joined before, so finish () may be called
  // again, as the destructor does.
  if (thread_.joinable ())
    thread_.join ();
  std::lock_guard<std::mutex> guard (mutex_);
  return error_.empty ();
}

std::string ScriptedPeer::error () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return error_;
}

Bytes ScriptedPeer::received () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  Bytes all;
  for (const auto &chunk : chunks_)
    all.insert (all.end (), chunk.begin (), chunk.end ());
  return all;
}

std::vector<Bytes> ScriptedPeer::chunks () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return chunks_;
}

size_t ScriptedPeer::connections () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return connections_;
}

void ScriptedPeer::fail (const std::string &why)
{
  std::lock_guard<std::mutex> guard (mutex_);
  error_ = why;
}

void ScriptedPeer::run ()
{
  for (size_t i = 0; i < steps_.size (); ++i)
    if (!run_step (steps_[i])) {
      std::lock_guard<std::mutex> guard (mutex_);
      // fail () has stored the bare reason; the index goes in front, as in "step 2: expected 4
      // bytes, got 1".
      error_ = "step " + std::to_string (i) + ": " + error_;
      return;
    }
}

// Carries out one step in the script's thread. False ends the script, and the failing cases call
// fail () first to give the reason.
bool ScriptedPeer::run_step (const Step &step)
{
  const auto deadline = deadline_after (step.ms);
  switch (step.kind) {
  case Step::Expect:
  case Step::ExpectEof: {
    Bytes chunk;
    const bool to_eof = step.kind == Step::ExpectEof;
    unsigned char buffer[4096];
    while (to_eof || chunk.size () < step.count) {
      if (!wait_for (fd_, POLLIN, deadline))
        break;
      // An expect step never reads past its count: of 6 bytes waiting, a count of 4 leaves two for
      // the next step.
      const size_t want = to_eof ? sizeof buffer : std::min (sizeof buffer, step.count - chunk.size ());
      const ssize_t n = recv (fd_, buffer, want, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n <= 0) {
        // For ExpectEof an error such as a connection reset ends the stream just as an orderly
        // close does.
        if (to_eof) {
          std::lock_guard<std::mutex> guard (mutex_);
          chunks_.push_back (std::move (chunk));
          return true;
        }
        break;
      }
      chunk.insert (chunk.end (), buffer, buffer + n);
    }
    const size_t got = chunk.size ();
    {
      std::lock_guard<std::mutex> guard (mutex_);
      // Bytes that arrived before a time-out or an early close are recorded too, so a failed step
      // still adds its chunk, perhaps an empty one.
      chunks_.push_back (std::move (chunk));
    }
    if (to_eof) {
      fail ("no end of stream within " + std::to_string (step.ms) + " ms");
      return false;
    }
    if (got < step.count) {
      fail ("expected " + std::to_string (step.count) + " bytes, got " + std::to_string (got));
      return false;
    }
    return true;
  }
  case Step::Send: {
    size_t sent = 0;
    // A Send step carries no time-out of its own (its ms is 0), so all its bytes share these five
    // seconds.
    const auto send_deadline = Clock::now () + std::chrono::seconds (5);
    while (sent < step.bytes.size ()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would by
      // default end the whole test process.
      const ssize_t n = ::send (fd_, step.bytes.data () + sent, step.bytes.size () - sent,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t> (n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && wait_for (fd_, POLLOUT, send_deadline))
        continue;
      fail ("send failed after " + std::to_string (sent) + " bytes: " + strerror (errno));
      return false;
    }
    return true;
  }
  case Step::Sleep:
    std::this_thread::sleep_for (std::chrono::milliseconds (step.ms));
    return true;
  case Step::ShutdownWrite:
    // Only the sending half ends; later expect steps can still read.
    shutdown (fd_, SHUT_WR);
    return true;
  case Step::Reset:
    if (fd_ >= 0) {
      // Lingering for zero seconds makes close drop unsent data and, on TCP, send a reset. The
      // option must be set before the close below.
      const linger abort_on_close { 1, 0 };
      setsockopt (fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    [[fallthrough]];
  case Step::Close:
    if (fd_ >= 0)
      ::close (fd_);
    fd_ = -1;
    return true;
  case Step::Accept: {
    if (listener_ < 0) {
      fail ("accept without a listener");
      return false;
    }
    // The previous connection ends before the wait for the next one begins, so one connection is
    // open at a time.
    if (fd_ >= 0)
      ::close (fd_);
    fd_ = -1;
    if (!wait_for (listener_, POLLIN, deadline)) {
      fail ("no connection within " + std::to_string (step.ms) + " ms");
      return false;
    }
    fd_ = ::accept4 (listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) {
      fail (std::string ("accept failed: ") + strerror (errno));
      return false;
    }
    std::lock_guard<std::mutex> guard (mutex_);
    ++connections_;
    return true;
  }
  }
  return false;
}

} // namespace ptztest
