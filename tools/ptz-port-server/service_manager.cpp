#include "service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace portserver {

namespace {

void notify (const std::string &state)
{
  // A negative answer means that a manager asked for notifications and
  // could not be told; nothing else would hear about it either.
  (void) sd_notify (0, state.c_str ());
}

} // namespace

bool take_passed_sockets (PassedSockets &sockets, std::string &error)
{
  char **names = nullptr;
  const int count = sd_listen_fds_with_names (1, &names);
  if (count < 0) {
    error = std::string ("cannot take the sockets of the service manager: ") + strerror (-count);
    return false;
  }
  const auto free_names = [&names, count] () {
    for (int i = 0; names != nullptr && i < count; i++)
      free (names[i]);
    free (names);
    names = nullptr;
  };
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; fd++) {
    const char *name = names ? names[fd - SD_LISTEN_FDS_START] : nullptr;
    const std::string role_name = name ? name : "";
    int *slot = nullptr;
    const char *kind = nullptr;
    const bool unix_socket = sd_is_socket_unix (fd, SOCK_STREAM, 1, nullptr, 0) > 0;
    const bool tcp_socket
        = !unix_socket && sd_is_socket_inet (fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0;
    if ((unix_socket || tcp_socket) && role_name == "rfc2217") {
      slot = &sockets.rfc2217_fd;
      kind = "RFC 2217";
    } else if ((unix_socket || tcp_socket) && role_name == "raw") {
      slot = &sockets.raw_fd;
      kind = "raw";
    } else if (unix_socket) {
      slot = &sockets.unix_fd;
      kind = "Unix";
    } else if (tcp_socket) {
      slot = &sockets.tcp_fd;
      kind = "TCP";
    }
    if (slot == nullptr) {
      error = "socket " + std::to_string (fd)
              + " from the service manager is not a listening Unix or TCP stream socket";
      free_names ();
      return false;
    }
    if (*slot >= 0) {
      error = "the service manager passed two " + std::string (kind) + " sockets ("
              + std::to_string (*slot) + " and " + std::to_string (fd) + "); one of each is served";
      free_names ();
      return false;
    }
    const int flags = fcntl (fd, F_GETFL);
    if (flags < 0 || fcntl (fd, F_SETFL, flags | O_NONBLOCK) != 0
        || fcntl (fd, F_SETFD, FD_CLOEXEC) != 0) {
      error = "cannot make socket " + std::to_string (fd) + " non-blocking: " + strerror (errno);
      free_names ();
      return false;
    }
    *slot = fd;
  }
  free_names ();
  return true;
}

void notify_ready (const std::string &status)
{
  notify ("READY=1\nSTATUS=" + status);
}

void notify_status (const std::string &status)
{
  notify ("STATUS=" + status);
}

void notify_reloading ()
{
  timespec now {};
  clock_gettime (CLOCK_MONOTONIC, &now);
  const unsigned long long microseconds
      = static_cast<unsigned long long> (now.tv_sec) * 1000000ULL
        + static_cast<unsigned long long> (now.tv_nsec) / 1000ULL;
  notify ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string (microseconds) + "\nSTATUS=reloading");
}

void notify_reloaded ()
{
  notify ("READY=1");
}

void notify_stopping ()
{
  notify ("STOPPING=1\nSTATUS=stopping");
}

} // namespace portserver
