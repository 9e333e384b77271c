// Blocking transfers for the raw baselines of the bench programs, and
// their clock.
#pragma once

#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

namespace ptzbench {

// A pseudo-terminal whose slave passes every byte unchanged (raw mode),
// as the device side of a bench; NAME, when given, receives the slave's
// path and must hold 64 bytes.  False, with errno set, when none opened.
inline bool open_raw_pty (int *master, int *slave, char *name = nullptr)
{
  if (openpty (master, slave, name, nullptr, nullptr) != 0)
    return false;
  termios raw {};
  tcgetattr (*slave, &raw);
  cfmakeraw (&raw);
  tcsetattr (*slave, TCSANOW, &raw);
  return true;
}

// The time of CLOCK in nanoseconds, as the rates and ratios want it.
inline double clock_ns (clockid_t clock)
{
  timespec t {};
  clock_gettime (clock, &t);
  return static_cast<double> (t.tv_sec) * 1e9 + static_cast<double> (t.tv_nsec);
}

// Reads exactly LENGTH bytes; false on end of file or an error.
inline bool read_all (int fd, void *buffer, size_t length)
{
  auto *bytes = static_cast<unsigned char *> (buffer);
  while (length > 0) {
    const ssize_t got = read (fd, bytes, length);
    if (got <= 0)
      return false;
    bytes += got;
    length -= static_cast<size_t> (got);
  }
  return true;
}

// Writes exactly LENGTH bytes; false on an error.
inline bool write_all (int fd, const void *buffer, size_t length)
{
  const auto *bytes = static_cast<const unsigned char *> (buffer);
  while (length > 0) {
    const ssize_t put = write (fd, bytes, length);
    if (put <= 0)
      return false;
    bytes += put;
    length -= static_cast<size_t> (put);
  }
  return true;
}

} // namespace ptzbench
