// Shared by the fuzz targets: a quiet system log, a socket pair whose
// reading end holds the input followed by the end of the stream, and a
// reader for the parameter bytes at the front of an input.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <syslog.h>

#include "ptz_nonblocking.h"
#include "ptz_syslog_interposers.h"

// Messages are formatted (so that their arguments are exercised) and
// dropped: a fuzzing run must not flood the system log.
namespace fuzz {
__attribute__ ((format (printf, 2, 0))) inline void format_and_drop (int, const char *format,
                                                                     va_list args)
{
  char text[512];
  vsnprintf (text, sizeof text, format, args);
}
} // namespace fuzz

PTZ_DEFINE_SYSLOG_INTERPOSERS (fuzz::format_and_drop)

namespace fuzz {

// The receivers read from fd(); everything that fitted into the socket
// is there, then end of stream, so no read waits for its time-out.
class Feed {
public:
  Feed (const uint8_t *data, size_t size)
  {
    int fds[2];
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return;
    fd_ = fds[0];
    ptz::set_nonblocking (fd_);
    ptz::set_nonblocking (fds[1]);
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send (fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break; // the rest does not fit; the receiver sees what did
      sent += static_cast<size_t> (n);
    }
    close (fds[1]);
  }
  ~Feed ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  Feed (const Feed &) = delete;
  Feed &operator= (const Feed &) = delete;

  int fd () const { return fd_; }

private:
  int fd_ = -1;
};

// Takes parameter bytes off the front of the input.
class Params {
public:
  Params (const uint8_t *&data, size_t &size) : data_ (data), size_ (size) {}
  uint8_t byte ()
  {
    if (size_ == 0)
      return 0;
    --size_;
    return *data_++;
  }
  uint16_t word () { return static_cast<uint16_t> ((byte () << 8) | byte ()); }

private:
  const uint8_t *&data_;
  size_t &size_;
};

} // namespace fuzz
