/*
 * Turns a failed port open into one sentence for the user. For a port with a device path it opens
 * the device itself and reports the system error. Otherwise the port's status decides, and the
 * general error status of a client or remote port leads to a short trial connection to the
 * server's address. The trial runs after the failed open, so it describes the server as it is at
 * that later moment.
 */
#include "ptzport_cause.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ptz_paths.h"
#include "ptz_port_client.h"
#include "ptz_port_remote.h"
#include "ptz_raii.h"

namespace ptzport {
namespace {

// 0 when a stream connection to ADDRESS succeeds within a second, else
// the errno of the failure.
int try_connect (int family, const sockaddr *address, socklen_t length)
{
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can limit
  // the wait to 1000 ms.
  ptz::UniqueFd fd (socket (family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid ())
    return errno;
  if (connect (fd.get (), address, length) == 0)
    return 0;
  if (errno != EINPROGRESS)
    return errno;
  pollfd waiting { fd.get (), POLLOUT, 0 };
  if (poll (&waiting, 1, 1000) <= 0)
    return ETIMEDOUT;
  // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected, or a code
  // such as ECONNREFUSED.
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt (fd.get (), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    return errno;
  return error;
}

std::string unreachable_or_refused (const std::string &where, int error, const char *status)
{
  if (error != 0)
    return where + ": " + g_strerror (error) + " (status " + status + ")";
  return where + " answered but refused the connection (status " + status
         + "; the server may be full, see its log)";
}

std::string client_cause (PTZPortClient *client, const char *status)
{
  const std::string path = ptz::fixed_path (ptz::FixedPath::PortManagerSocket)
                           + std::to_string (client->port_index);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >=: with a sun_path of 108 bytes, 107 characters pass
  // and 108 are refused.
  if (path.size () >= sizeof address.sun_path)
    return "the socket path " + path + " is too long";
  std::memcpy (address.sun_path, path.c_str (), path.size () + 1);
  const int error
      = try_connect (AF_UNIX, reinterpret_cast<const sockaddr *> (&address), sizeof address);
  return unreachable_or_refused ("port manager " + path, error, status);
}

std::string remote_cause (PTZPortRemote *remote, const char *status)
{
  // The script names the server in this mode, so the address held in the port is not tried.
  if (remote->auto_conf)
    return std::string ("the server named by the auto-configuration script did not take the "
                        "connection (status ")
           + status + ")";
  const std::string where
      = std::string (remote->server_addr ? remote->server_addr : "") + ":" + std::to_string (remote->port);
  addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int resolved = getaddrinfo (remote->server_addr, std::to_string (remote->port).c_str (),
                                    &hints, &found);
  if (resolved != 0)
    return where + ": " + gai_strerror (resolved) + " (status " + status + ")";
  // The address points into the list from getaddrinfo, so the list is freed only after the trial.
  const int error = try_connect (found->ai_family, found->ai_addr, found->ai_addrlen);
  freeaddrinfo (found);
  gboolean tls = FALSE;
  g_object_get (remote, "tls", &tls, nullptr);
  // The trial ends at the TCP connection and says nothing about a handshake, so with TLS on a
  // success still leaves two possible causes.
  if (tls && error == 0)
    return "server " + where
           + " answered, but no TLS session was set up or the server refused "
             "the connection (status "
           + status + "; the line above says why)";
  return unreachable_or_refused ("server " + where, error, status);
}

} // namespace

const char *status_name (gint status)
{
  // Indexed by the status value, so the order must follow the status numbers: 3 gives "error",
  // while -1 and 8 give "unknown".
  static constexpr const char *names[] = { "none",        "ok",          "closed",
                                           "error",       "auth-failed", "config-failed",
                                           "status-6",    "status-7" };
  return status >= 0 && status < static_cast<gint> (G_N_ELEMENTS (names)) ? names[status]
                                                                          : "unknown";
}

std::string open_failure_cause (PTZPort *port, const std::string &device, gint opened,
                                const GError *cause)
{
  const char *status = status_name (port->status);
  const std::string reported = "open returned " + std::to_string (opened) + ", status " + status;
  // The library's own cause, when it is more than "failed".
  const std::string refused
      = cause != nullptr && !g_error_matches (cause, PTZ_PORT_ERROR, PTZ_PORT_ERROR_FAILED)
            ? std::string (cause->message) + " (" + reported + ")"
            : "refused: " + reported;
  if (!device.empty ()) {
    // O_NONBLOCK keeps the open from waiting for a carrier on a serial line, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. If this open succeeds, the device is not the
    // obstacle and the library's cause is given.
    ptz::UniqueFd fd (open (device.c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid ())
      return std::string (g_strerror (errno)) + " (" + reported + ")";
    return refused;
  }
  switch (port->status) {
  case PTZ_PORT_STATUS_AUTH_FAILED:
    return "the server refused the authentication: no key, or another key than its own (status "
           + std::string (status) + ")";
  case PTZ_PORT_STATUS_CONFIG_FAILED:
    return "the server refused the configuration record (status " + std::string (status) + ")";
  case PTZ_PORT_STATUS_ERROR:
    // Only these two types have a server to try; other ports fall through to the general text.
    if (PTZ_IS_PORT_CLIENT (port))
      return client_cause (PTZ_PORT_CLIENT (port), status);
    if (PTZ_IS_PORT_REMOTE (port))
      return remote_cause (PTZ_PORT_REMOTE (port), status);
    break;
  default:
    break;
  }
  return refused;
}

} // namespace ptzport
