// Command line of ptz-port-server.
#pragma once

#include <string>

namespace portserver {

struct Options {
  std::string device_path;
  int index = 0;
  bool unix_role = false;
  std::string socket_path;       // empty: the port-manager socket prefix + index
  bool tcp_role = false;
  // The roles the command line asked for itself; without them a server
  // given sockets by socket activation serves only those.
  bool roles_given = false;
  std::string listen_address;    // TCP address to bind
  int tcp_port = -1;             // -1: 5555 + index; 0: any free port
  // Plain byte-stream roles, without authentication: RFC 2217 (Telnet
  // with the COM-PORT-OPTION) and raw TCP.
  bool rfc2217_role = false;
  std::string rfc2217_address;
  int rfc2217_port = -1;
  bool raw_role = false;
  std::string raw_address;
  int raw_port = -1;
  std::string key_file;          // empty: no authentication
  // TLS of the TCP role: certificate and key (both or neither), and the CA
  // that client certificates must come from (empty: none asked for).
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_file;
  bool foreground = false;
  bool log_stderr = false;
  // A device missing at start-up is waited for instead of failing it.
  bool wait_for_device = false;
  // Connections per role: at most max_clients, of which at most
  // max_pending have not finished the connection exchange; each has
  // setup_timeout_ms for it.
  unsigned max_clients = 64;
  unsigned max_pending = 8;
  // Of those, at most this many from one source address (TCP): one
  // address cannot take every unfinished slot.
  unsigned max_pending_per_address = 4;
  unsigned setup_timeout_ms = 2000;
  // Failed authentications of one address that cost nothing; each one
  // after them shuts the address out for a delay that doubles up to
  // auth_backoff_max_s.
  unsigned auth_free_failures = 3;
  unsigned auth_backoff_max_s = 30;
  int log_level = 6;               // LOG_INFO: the lowest priority logged
  std::string trace_file;          // empty: no trace
  unsigned long trace_max_size = 1024 * 1024;
};

enum class ParseResult { Ok, Error, Version };

// Fills OPTIONS from the command line.  --help prints the usage and exits;
// --version gives ParseResult::Version.
// On a bad argument, ERROR holds a one-line explanation.
ParseResult parse_options (int argc, char **argv, Options &options, std::string &error);

} // namespace portserver
