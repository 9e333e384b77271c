// ptz-port-server: serves one byte-stream device (a serial line, or a
// pseudo-terminal in tests and demos) to PTZ client ports, as the local
// port manager over a Unix socket and/or as a remote PTZ server over TCP.
// Run with --help for the options.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "auth_key.h"
#include "options.h"
#include "ptz_log.h"
#include "ptz_version.h"
#include "server.h"

namespace {

constexpr const char *kProgram = "ptz-port-server";

// Start-up failures go to the log and, so that whoever started the server
// sees them, to standard error.
void report_start_failure (const portserver::Options &options, const std::string &error)
{
  if (!options.log_stderr)
    fprintf (stderr, "%s: %s\n", kProgram, error.c_str ());
  ptz::log (LOG_ERR, "%s", error.c_str ());
}

} // namespace

int main (int argc, char **argv)
{
  portserver::Options options;
  std::string error;
  const portserver::ParseResult parsed = portserver::parse_options (argc, argv, options, error);
  if (parsed == portserver::ParseResult::Version)
    return ptz::print_version (kProgram);
  if (parsed != portserver::ParseResult::Ok) {
    fprintf (stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
             error.c_str (), kProgram);
    return 2;
  }

  openlog (kProgram, LOG_PID | (options.log_stderr ? LOG_PERROR : 0), LOG_DAEMON);
  setlogmask (LOG_UPTO (options.log_level));
  // Writes to a client that went away must fail, not end the server.
  signal (SIGPIPE, SIG_IGN);

  portserver::AuthKey key;
  if (!options.key_file.empty () && !key.load (options.key_file, error)) {
    report_start_failure (options, error);
    return 1;
  }
  if (options.tcp_role && !key.present () && options.tls_ca_file.empty ())
    ptz::log (LOG_WARNING, "no key file: TCP clients are not authenticated");

  portserver::Server server (options, key);
  if (!server.prepare (error)) {
    report_start_failure (options, error);
    return 1;
  }
  // The listeners are bound before going to the background, so that a
  // start-up failure shows in the exit status.
  if (!options.foreground && daemon (0, 0) != 0) {
    report_start_failure (options, std::string ("cannot go to the background: ") + strerror (errno));
    return 1;
  }
  const int status = server.run ();
  closelog ();
  return status;
}
