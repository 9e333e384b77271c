/*
 * Sorts the listening sockets of systemd socket activation into one slot per role, and reports the
 * server's state to systemd as notification lines. The sockets are checked one at a time, and the
 * first unfit one ends the take with an error. The notifications keep no state here, so the caller
 * has to send the reloading line before the reloaded one.
 */
#include "service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ptz_raii.h"

namespace portserver {

namespace {

// FileDescriptorName= values that name a role.
constexpr const char *kPortManagerName = "port-manager";
constexpr const char *kRemoteServerName = "remote-server";
constexpr const char *kRfc2217Name = "rfc2217";
constexpr const char *kRawName = "raw";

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
  // The argument 1 removes the activation variables from the environment, so a second call would
  // find no sockets. A count of 0 is a success that leaves the slots as they were.
  const int count = sd_listen_fds_with_names (1, &names);
  if (count < 0) {
    error = std::string ("cannot take the sockets of the service manager: ") + strerror (-count);
    return false;
  }
  const ptz::GStrvPtr owned_names (names);
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; fd++) {
    const char *name = names != nullptr ? names[fd - SD_LISTEN_FDS_START] : nullptr;
    // Only an answer above 0 is a match; a negative error counts as no match, so a descriptor that
    // cannot be examined is rejected below.
    const bool is_unix = sd_is_socket_unix (fd, SOCK_STREAM, 1, nullptr, 0) > 0;
    const bool is_tcp = !is_unix && sd_is_socket_inet (fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0;
    if (!is_unix && !is_tcp) {
      error = "socket " + std::to_string (fd)
              + " from the service manager is not a listening Unix or TCP stream socket";
      return false;
    }
    // The framed roles are tied to their family; the stream roles take
    // either.
    const bool named_unix = g_strcmp0 (name, kPortManagerName) == 0;
    const bool named_tcp = g_strcmp0 (name, kRemoteServerName) == 0;
    if ((named_unix && !is_unix) || (named_tcp && !is_tcp)) {
      error = "socket " + std::to_string (fd) + " from the service manager is named " + name
              + " but is a " + (is_unix ? "Unix" : "TCP") + " socket";
      return false;
    }
    // The stream names go before the family: a TCP socket named "raw" fills raw_fd, one with an
    // unknown name tcp_fd.
    int *slot = nullptr;
    const char *kind = nullptr;
    if (g_strcmp0 (name, kRfc2217Name) == 0) {
      slot = &sockets.rfc2217_fd;
      kind = "RFC 2217";
    } else if (g_strcmp0 (name, kRawName) == 0) {
      slot = &sockets.raw_fd;
      kind = "raw";
    } else if (is_unix) {
      slot = &sockets.unix_fd;
      kind = "Unix";
    } else {
      slot = &sockets.tcp_fd;
      kind = "TCP";
    }
    if (*slot >= 0) {
      error = "the service manager passed two " + std::string (kind) + " sockets ("
              + std::to_string (*slot) + " and " + std::to_string (fd) + "); one of each is served";
      return false;
    }
    // The status flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = fcntl (fd, F_GETFL);
    if (flags < 0 || fcntl (fd, F_SETFL, flags | O_NONBLOCK) != 0
        || fcntl (fd, F_SETFD, FD_CLOEXEC) != 0) {
      error = "cannot make socket " + std::to_string (fd) + " non-blocking: " + strerror (errno);
      return false;
    }
    *slot = fd;
  }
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
  // The stamp is in whole microseconds of the monotonic clock: 12 s and 345678901 ns give 12000000
  // + 345678 = 12345678.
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
