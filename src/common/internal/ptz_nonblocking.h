// Turning a descriptor non-blocking, shared by the tools, the tests, the
// fuzz targets and the benchmarks, which all drive pipes, sockets and
// pseudo-terminals that they poll themselves.
#pragma once

#include <fcntl.h>

namespace ptz {

// Adds O_NONBLOCK to FD's status flags and keeps the others; false (with
// errno set) when FD has no flags to read or they cannot be set.
inline bool set_nonblocking (int fd)
{
  const int flags = fcntl (fd, F_GETFL);
  if (flags < 0)
    return false;
  return (flags & O_NONBLOCK) != 0 || fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace ptz
