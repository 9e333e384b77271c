// The server under a service manager (systemd): readiness and status
// notifications, and listening sockets handed over by socket activation.
// Without a service manager (no NOTIFY_SOCKET, no LISTEN_FDS) every call
// does nothing and the server binds its own sockets.
#pragma once

#include <string>

namespace portserver {

// Listening sockets passed by the service manager, -1 for a role it did
// not pass.  The descriptors are non-blocking and close on exec.
struct PassedSockets {
  int unix_fd = -1;
  int tcp_fd = -1;
  int rfc2217_fd = -1; // a socket named "rfc2217" (FileDescriptorName=)
  int raw_fd = -1;     // a socket named "raw"
  bool any () const { return unix_fd >= 0 || tcp_fd >= 0 || rfc2217_fd >= 0 || raw_fd >= 0; }
};

// Takes the sockets of socket activation (and clears LISTEN_FDS, so that
// no child inherits them).  A socket named "port-manager", "remote-server",
// "rfc2217" or "raw" (FileDescriptorName= in the socket unit) serves that
// role; any other serves the framed role of its address family: Unix for
// the port manager, IPv4 or IPv6 for the remote server.  The RFC 2217 and
// raw sockets may be of either family.  False with ERROR set for a socket
// that is not a listening Unix or TCP stream socket, one named for a
// framed role of the other family, or a second one of a role.
bool take_passed_sockets (PassedSockets &sockets, std::string &error);

// READY=1 with a STATUS= line: the sockets listen and the device is open.
void notify_ready (const std::string &status);
// A STATUS= line (device lost, reopened, reloading).
void notify_status (const std::string &status);
// RELOADING=1 before a reload, READY=1 after it.
void notify_reloading ();
void notify_reloaded ();
// STOPPING=1 when the server shuts down.
void notify_stopping ();

} // namespace portserver
