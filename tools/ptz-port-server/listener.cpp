/*
 * Opens the stream sockets that clients connect to, one function for a path in the file system and
 * one for a network address. Both follow the same path: build the address, create the socket, bind
 * it, listen on it, then release the descriptor to the caller, who owns it from then on. Until
 * that release a UniqueFd holds the descriptor, so an early return leaves nothing for the caller
 * to close. Failures come back as -1 with a message in error.
 */
#include "listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ptz_raii.h"

namespace portserver {

namespace {

constexpr int kBacklog = 16;

bool fill_unix_address (const std::string &path, sockaddr_un &address, std::string &error)
{
  memset (&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path that exactly fills sun_path is refused. On
  // Linux the array has 108 bytes, which allows 107 characters.
  if (path.size () >= sizeof address.sun_path) {
    error = "socket path " + path + " is longer than " + std::to_string (sizeof address.sun_path - 1)
            + " characters";
    return false;
  }
  memcpy (address.sun_path, path.c_str (), path.size () + 1);
  return true;
}

// Whether a server answers on the socket at ADDRESS.
bool socket_is_live (const sockaddr_un &address)
{
  // This socket blocks, unlike the listeners: on Linux a full backlog makes connect wait, where a
  // non-blocking one would fail with EAGAIN and make a busy server look gone.
  ptz::UniqueFd probe (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid ())
    return false;
  return connect (probe.get (), reinterpret_cast<const sockaddr *> (&address), sizeof address)
         == 0;
}

} // namespace

int listen_unix (const std::string &path, std::string &error)
{
  sockaddr_un address;
  if (!fill_unix_address (path, address, error))
    return -1;

  struct stat info {};
  // lstat looks at the path itself, so a symbolic link is refused even when it points to a socket.
  // A missing path skips the block.
  if (lstat (path.c_str (), &info) == 0) {
    if (!S_ISSOCK (info.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    if (socket_is_live (address)) {
      error = "another server is listening on " + path;
      return -1;
    }
    // bind fails with EADDRINUSE while the file exists.
    unlink (path.c_str ());
  }

  ptz::UniqueFd fd (socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid ()) {
    error = std::string ("cannot create a Unix socket: ") + strerror (errno);
    return -1;
  }
  if (bind (fd.get (), reinterpret_cast<const sockaddr *> (&address), sizeof address) != 0) {
    error = "cannot bind " + path + ": " + strerror (errno);
    return -1;
  }
  if (listen (fd.get (), kBacklog) != 0) {
    error = "cannot listen on " + path + ": " + strerror (errno);
    // bind created the file, so it is removed here. The message is built first because unlink may
    // change errno.
    unlink (path.c_str ());
    return -1;
  }
  return fd.release ();
}

int listen_tcp (const std::string &address, int port, int &bound_port, std::string &error)
{
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string service = std::to_string (port);
  const int resolved = getaddrinfo (address.c_str (), service.c_str (), &hints, &found);
  if (resolved != 0) {
    error = "cannot resolve listen address " + address + ": " + gai_strerror (resolved);
    return -1;
  }

  std::string last_error = "no usable address";
  ptz::UniqueFd fd;
  // The first entry that can be bound and listened on wins, so a host name with several addresses
  // still gets one socket.
  for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
    ptz::UniqueFd candidate (
        socket (entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!candidate.valid ()) {
      last_error = strerror (errno);
      continue;
    }
    const int on = 1;
    // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
    setsockopt (candidate.get (), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind (candidate.get (), entry->ai_addr, entry->ai_addrlen) != 0
        || listen (candidate.get (), kBacklog) != 0) {
      last_error = strerror (errno);
      continue;
    }
    fd = std::move (candidate);
    break;
  }
  freeaddrinfo (found);
  if (!fd.valid ()) {
    error = "cannot listen on " + address + " port " + service + ": " + last_error;
    return -1;
  }

  sockaddr_storage bound {};
  socklen_t length = sizeof bound;
  // The requested port stands if getsockname fails; otherwise the kernel's answer replaces it,
  // which matters for port 0.
  bound_port = port;
  if (getsockname (fd.get (), reinterpret_cast<sockaddr *> (&bound), &length) == 0) {
    if (bound.ss_family == AF_INET)
      bound_port = ntohs (reinterpret_cast<sockaddr_in *> (&bound)->sin_port);
    else if (bound.ss_family == AF_INET6)
      bound_port = ntohs (reinterpret_cast<sockaddr_in6 *> (&bound)->sin6_port);
  }
  return fd.release ();
}

} // namespace portserver
