// ptz-port-server as a real process for tests: started in the foreground
// with its log on standard error, which the test reads line by line.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tool_process.h"

namespace ptztest {

class PortServerProcess {
public:
  // Starts the server on DEVICE with ARGS added after
  // "--foreground --stderr --device DEVICE".
  PortServerProcess (const std::string &device, const std::vector<std::string> &args);
  // The same, started through LAUNCHER (a program and its arguments that
  // executes the rest of the command line, such as systemd-socket-activate).
  PortServerProcess (const std::vector<std::string> &launcher, const std::string &device,
                     const std::vector<std::string> &args);
  ~PortServerProcess ();
  PortServerProcess (const PortServerProcess &) = delete;
  PortServerProcess &operator= (const PortServerProcess &) = delete;

  pid_t pid () const { return process_->pid (); }
  // The server's log lines so far, without the "ptz-port-server[PID]: " prefix.
  std::vector<std::string> lines () const;
  bool has_line (const std::string &line) const;
  size_t count_containing (const std::string &fragment) const;
  // Waits until LINE (exact) has been logged; false after TIMEOUT_MS.
  bool wait_for_line (const std::string &line, int timeout_ms = 5000) const;
  // Waits for a line starting with PREFIX and returns it; empty after TIMEOUT_MS.
  std::string wait_for_prefix (const std::string &prefix, int timeout_ms = 5000) const;
  // The TCP port from "listening on tcp ADDRESS port N"; -1 when none.
  int tcp_port (int timeout_ms = 5000) const;
  // Open descriptors of the server process now.
  size_t open_descriptors () const;
  std::string log () const { return process_->err (); }
  int stop (int signal_number, int timeout_ms = 10000) { return process_->stop (signal_number, timeout_ms); }
  bool running () { return process_->running (); }

private:
  std::unique_ptr<ToolProcess> process_;
};

// A client end of a server connection that speaks raw bytes.
class RawConnection {
public:
  static std::unique_ptr<RawConnection> unix_socket (const std::string &path);
  // A TCP connection to 127.0.0.1:PORT, from SOURCE (another loopback
  // address such as "127.0.0.2") when given.
  static std::unique_ptr<RawConnection> tcp (int port, const char *source = nullptr);
  ~RawConnection ();
  RawConnection (const RawConnection &) = delete;
  RawConnection &operator= (const RawConnection &) = delete;

  int fd () const { return fd_; }
  void send_hex (const std::string &hex) const;
  void send (const std::vector<unsigned char> &bytes) const;
  // Exactly COUNT bytes, or fewer when TIMEOUT_MS passed or the server closed.
  std::vector<unsigned char> receive (size_t count, int timeout_ms = 3000) const;
  std::string receive_hex (size_t count, int timeout_ms = 3000) const;
  // True when the server closes the connection within TIMEOUT_MS (bytes
  // still arriving before the close are skipped).
  bool closed_by_peer (int timeout_ms = 3000) const;
  void close ();

private:
  explicit RawConnection (int fd) : fd_ (fd) {}
  int fd_ = -1;
};

// The launcher of systemd-socket-activate listening on LISTEN (a path or
// an address:port) for a socket named NAME (unnamed when null), carrying
// the environment the server needs; empty without systemd-socket-activate.
std::vector<std::string> activation_launcher (const std::string &listen, const char *name);

// Connects to PATH once the launcher listens there; the first connection
// starts the server.
std::unique_ptr<RawConnection> first_connection (const std::string &path);

} // namespace ptztest
