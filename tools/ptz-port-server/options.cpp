/*
 * Turns the command line into a checked Options value. parse_options lets GLib's option parser
 * fill local variables, checks them and copies them into the caller's Options, working out on the
 * way which roles run and which defaults depend on other options. Three small helpers read
 * endpoints, check ranges and refuse empty strings, and they put their message in the caller's
 * error string. Checking stops at the first failure, so one run reports one problem. Later steps
 * lean on earlier ones: a limit is checked before it bounds another value, and the roles are
 * settled before the options that need them are judged.
 */
#include "options.h"

#include <glib.h>
#include <syslog.h>

#include <algorithm>

#include "ptz_paths.h"
#include "ptz_raii.h"
#include "ptz_version.h"

namespace portserver {

namespace {

// The highest index also keeps the default TCP port valid: 5555 + 9999 is 15554, well below 65535,
// so the sum needs no range check of its own. Raising this limit or the port base means checking
// that again.
constexpr int kMaxIndex = 9999;
constexpr int kTcpPortBase = 5555;
constexpr const char *kDefaultListenAddress = "127.0.0.1";
constexpr int kMaxConnectionLimit = 4096;
constexpr gint64 kMinTraceSize = 4096;
// The shift is done on a 64-bit constant and gives 1073741824 bytes, or 1 GiB.
constexpr gint64 kMaxTraceSize = G_GINT64_CONSTANT (1) << 30;

// Pairs a name accepted on the command line with its syslog priority. main passes the priority to
// LOG_UPTO, so "warning" lets errors and warnings through and drops notices, info and debug lines.
struct LogLevel {
  const char *name;
  int priority;
};

// --log-level names, as syslog ranks them.
constexpr LogLevel kLogLevels[] = {
  { "error", LOG_ERR },   { "warning", LOG_WARNING }, { "notice", LOG_NOTICE },
  { "info", LOG_INFO },   { "debug", LOG_DEBUG },
};
// The error text for --setup-timeout spells out this limit as 3600 instead of using the constant,
// so the two have to be changed together.
constexpr double kMaxSetupTimeoutSeconds = 3600;
constexpr gint kMaxAuthFailures = 1000;
constexpr gint kMaxAuthBackoffSeconds = 3600;

// This text is printed by --help below the option list. Its numbers, such as the port base, the
// default address and the default limits, are plain text and do not follow the constants above or
// the defaults in Options, so a change to one of those needs an edit here and in the option
// entries too.
const char *const kDescription
    = "Roles:\n"
      "  port-manager   without TCP options, or with --unix or --socket: a Unix\n"
      "                 stream socket, default path: the prefix from\n"
      "                 PTZPORT_PORTMANAGER_SOCKET (default\n"
      "                 /var/run/ptz/portmanagerdsocket) followed by the index.\n"
      "                 Owns com.korvi.PTZ.Port.P<index>.Manager on the system\n"
      "                 bus with the read/write boolean property\n"
      "                 PtzServerEnabled. Clients send connect, configuration,\n"
      "                 then read the connect answer.\n"
      "  remote-server  with --tcp, --listen or --port: TCP, default port\n"
      "                 5555 + index on 127.0.0.1 (--listen 0.0.0.0 serves\n"
      "                 other hosts). Clients send connect, get a 64-byte\n"
      "                 challenge when --key-file is given, answer with a\n"
      "                 link request carrying the HMAC-SHA1 digest (status 2\n"
      "                 and the connection closed when it is wrong), then\n"
      "                 send their configuration.\n"
      "  rfc2217        with --rfc2217 [ADDRESS:]PORT: Telnet with the COM port\n"
      "                 control option of RFC 2217 (pyserial rfc2217://, virtual\n"
      "                 COM drivers): line settings, BREAK, DTR, RTS, purges,\n"
      "                 modem state. Every answer carries the value the device\n"
      "                 holds after reading it back.\n"
      "  raw            with --raw [ADDRESS:]PORT: the device's bytes unchanged\n"
      "                 both ways (socat, pyserial socket://).\n"
      "                 Neither has authentication without --tls-ca: the\n"
      "                 address defaults to 127.0.0.1, and another one exposes\n"
      "                 the device to every host that reaches it. With\n"
      "                 --tls-cert both run inside TLS. Under socket\n"
      "                 activation, name their sockets rfc2217 and raw with\n"
      "                 FileDescriptorName=.\n"
      "\n"
      "The device is opened non-blocking and put into raw mode when it is a\n"
      "terminal. Locks: one client holds the device at a time; a lock request\n"
      "while another client holds it is answered at once with status 4\n"
      "(MSG_STATUS_4). While a client holds the lock only its data goes to\n"
      "the device; data from other clients, and from every raw or RFC 2217\n"
      "client, which never holds the lock, is dropped with a warning, and an\n"
      "RFC 2217 line change is answered with the settings in force. With\n"
      "no holder, every client's data goes to the device. A release or a\n"
      "disconnect frees the lock. Device data goes to every connected client.\n"
      "Bad input closes only the connection it came on.\n"
      "\n"
      "Limits, counted for each role on its own, so that TCP connections never\n"
      "take a slot of a local driver on the Unix socket: at most --max-clients\n"
      "connections (default 64), of which at most --max-pending (default 8)\n"
      "have not finished the connection exchange, and of those at most\n"
      "--max-pending-per-address (default 4) from one TCP address; each has\n"
      "--setup-timeout seconds for it (default 2). A connection beyond a limit\n"
      "gets a connect answer with status 1 and is closed; an unfinished\n"
      "connection is never closed to make room within its --setup-timeout.\n"
      "\n"
      "Guessing: failed authentications are counted per address (IPv6 per\n"
      "/64). The first --auth-failures (default 3) cost nothing; each further\n"
      "one refuses the address's connections for 1 s, doubling up to\n"
      "--auth-backoff-max seconds (default 30); an address without failures\n"
      "for twice that, at least 60 s, starts afresh. At most 25 wrong digests\n"
      "per second are judged from one address; a digest beyond that gets\n"
      "status 2 unjudged. Other addresses are not slowed.\n"
      "\n"
      "Refusals, failures, closings and dropped data are logged once, then\n"
      "counted every 5 s; connection lines (accepted, connected, closed) at\n"
      "most 32 per 5 s.\n"
      "\n"
      "Logging: start-up, reload and shutdown are notices; each connection adds\n"
      "info lines (accepted, authenticated, configuration, connected) and each\n"
      "lock two more, which --log-level notice leaves out. The key is never\n"
      "logged. --trace FILE records the device traffic in both directions,\n"
      "one line per 32 bytes: 'TIME client N -> device: HEX' and\n"
      "'TIME device -> clients: HEX', TIME in UTC; once FILE would grow past\n"
      "--trace-max-size it becomes FILE.1 and a new FILE starts. SIGHUP\n"
      "reopens FILE, for log rotation.\n"
      "\n"
      "The key file holds the key text (one trailing newline is ignored) and\n"
      "must not be accessible by group or others.\n"
      "\n"
      "TLS: --tls-cert and --tls-key put every TCP role (--tcp, --rfc2217,\n"
      "--raw) inside TLS 1.3 (no older version); the Unix socket stays as it\n"
      "is. The key file follows the key-file rule above. --tls-ca also\n"
      "requires a client certificate issued by one of its CAs, on every TCP\n"
      "role. The HMAC exchange of --key-file runs unchanged inside TLS; an\n"
      "RFC 2217 or raw client sends and receives the device's bytes once its\n"
      "handshake is done, and counts against --max-pending until then. A\n"
      "connection that does not complete the TLS handshake within\n"
      "--setup-timeout is closed, and so is one whose handshake or records\n"
      "fail, with OpenSSL's reason logged. The listening lines say which roles\n"
      "run TLS.\n"
      "\n"
      "Examples:\n"
      "  ptz-port-server --device /dev/ttyS1 --index 1\n"
      "      port-manager role for port 1, in the background\n"
      "  ptz-port-server --foreground --stderr --device /dev/ttyS1 --tcp \\\n"
      "      --listen 0.0.0.0 --key-file /etc/ptz/remote-server-key\n"
      "      remote-server role on TCP 5555 for every host, with authentication\n"
      "  ptz-head-sim --link /tmp/head & ptz-port-server -f -e -d /tmp/head -u -t -p 0\n"
      "      both roles on a simulated head, TCP on any free port\n"
      "\n"
      "A device that is not there at start-up (no such file or device) fails\n"
      "the start, unless --wait-for-device is given: then the server listens\n"
      "at once, reports itself ready and waiting, and opens the device once it\n"
      "appears, trying every second. Until then client data is dropped and a\n"
      "configuration record is kept and applied when the device opens, as\n"
      "while a lost device is reopened.\n"
      "A device that is there but cannot be opened (no permission, in use by\n"
      "another program) always fails the start.\n"
      "\n"
      "Signals: SIGTERM and SIGINT stop the server and remove its socket;\n"
      "SIGHUP reads the key file, and the TLS certificate and key, again (a\n"
      "refused file leaves the one in use; TLS connections keep their session)\n"
      "and reopens the device with the line settings in force, keeping every\n"
      "client connected.\n"
      "\n"
      "Exit status: 0 after SIGTERM or SIGINT, 1 when start-up fails or a\n"
      "fatal condition stops the server, 2 for bad arguments.";

// "[ADDRESS:]PORT", the address in brackets when it holds colons
// ("[::1]:2217"); without one, the default listen address.
bool parse_endpoint (const char *option, const std::string &text, std::string &address, int &port,
                     std::string &error)
{
  // These starting values cover text without a colon: "2217" stays whole as the port and the host
  // remains 127.0.0.1.
  std::string host = kDefaultListenAddress;
  std::string number = text;
  if (!text.empty () && text[0] == '[') {
    // The search is for "]:" as a pair, so the colons inside the brackets are passed over. For
    // "[::1]:2217" it is found at 4: the host is the 3 characters from 1, "::1", and the port text
    // starts at 6, "2217". An address in brackets without a port is an error.
    const size_t close = text.find ("]:");
    if (close == std::string::npos) {
      error = std::string (option) + " '" + text + "': expected [ADDRESS]:PORT";
      return false;
    }
    host = text.substr (1, close - 1);
    number = text.substr (close + 2);
  } else if (const size_t colon = text.rfind (':'); colon != std::string::npos) {
    // The last colon separates the two parts, so "localhost:2217" gives "localhost" and "2217".
    host = text.substr (0, colon);
    number = text.substr (colon + 1);
  }
  guint64 value = 0;
  // Empty parts are refused, so ":2217" does not mean the default address; leaving out the colon
  // does. The conversion takes decimal digits alone: a sign, a space, trailing letters or a number
  // such as 70000 makes it fail. Port 0 passes.
  if (host.empty () || number.empty ()
      || !g_ascii_string_to_unsigned (number.c_str (), 10, 0, 65535, &value, nullptr)) {
    error = std::string (option) + " '" + text + "': expected [ADDRESS:]PORT, PORT 0-65535";
    return false;
  }
  // The results are written after all checks have passed, so a refused text leaves the caller's
  // address and port as they were.
  address = host;
  port = static_cast<int> (value);
  return true;
}

// Whether VALUE, given as WHAT, lies in LOW-HIGH; ERROR says otherwise,
// followed by UNIT (" s", or the option that sets HIGH).
bool in_range (const char *what, gint64 value, gint64 low, gint64 high, std::string &error,
               const char *unit = "")
{
  // Both ends belong to the range. The parameters are 64 bits wide so that the gint options and
  // the gint64 trace size can share this check without being cut short.
  if (value >= low && value <= high)
    return true;
  error = std::string (what) + " " + std::to_string (value) + " out of range "
          + std::to_string (low) + "-" + std::to_string (high) + unit;
  return false;
}

// Whether the text of an option that was given, VALUE, is empty; ERROR
// names WHAT then.
bool given_empty (const char *value, const char *what, std::string &error)
{
  // A null pointer means that the option was not given, which is fine here. The difference matters
  // because Options stores an option that was not given as an empty string: without this check, an
  // empty --tls-ca would look the same as none and no client certificate would be asked for.
  if (value == nullptr || *value != '\0')
    return false;
  error = std::string ("empty ") + what;
  return true;
}

} // namespace

// OPTIONS must arrive with its defaults set, since several of them are read below as starting
// values. On Error it may already be partly changed, for example in the log level or the
// endpoints, so the caller should use it after Ok alone, as main does. ERROR is set when the
// result is Error; Version leaves it alone. With --help GLib prints the help and ends the process,
// so that case does not return.
ParseResult parse_options (int argc, char **argv, Options &options, std::string &error)
{
  // GLib's parser writes through pointers to these variables, which is why they are plain C types
  // and not members of Options. A string that is still null after parsing was not given.
  gchar *device = nullptr;
  gchar *socket_path = nullptr;
  gchar *listen_address = nullptr;
  gchar *key_file = nullptr;
  gchar *rfc2217 = nullptr;
  gchar *raw = nullptr;
  gchar *tls_cert = nullptr;
  gchar *tls_key = nullptr;
  gchar *tls_ca = nullptr;
  gint index = 0;
  // 0 is a valid port that asks for a free one, so -1 stands for "not given".
  gint port = -1;
  gboolean unix_role = FALSE;
  gboolean tcp_role = FALSE;
  gboolean foreground = FALSE;
  gboolean log_stderr = FALSE;
  gboolean wait_for_device = FALSE;
  gint max_clients = static_cast<gint> (options.max_clients);
  gint max_pending = -1; // the default, or --max-clients when that is smaller
  gint max_pending_per_address = -1; // the default, or --max-pending when smaller
  gint auth_free_failures = static_cast<gint> (options.auth_free_failures);
  gint auth_backoff_max = static_cast<gint> (options.auth_backoff_max_s);
  // Options keeps milliseconds while the command line takes seconds: 2000 becomes 2.0 here, and
  // the end of this function converts back.
  gdouble setup_timeout = options.setup_timeout_ms / 1000.0;
  gboolean show_version = FALSE;
  gchar *log_level = nullptr;
  gchar *trace_file = nullptr;
  gint64 trace_max_size = static_cast<gint64> (options.trace_max_size);

  // Each entry ties an option to the variable that receives it, and the argument type must match
  // that variable: GLib stores a gint through ARG_INT, a gint64 through ARG_INT64 and a gboolean,
  // not a bool, through ARG_NONE. A 0 in the second column means that there is no short form. The
  // entry with a null name ends the list and must stay last.
  GOptionEntry entries[] = {
    { "device", 'd', 0, G_OPTION_ARG_FILENAME, &device, "Byte-stream device to own (required)",
      "PATH" },
    { "index", 'i', 0, G_OPTION_ARG_INT, &index,
      "Port index: socket suffix, bus name and TCP port offset (0-9999, default 0)", "N" },
    { "unix", 'u', 0, G_OPTION_ARG_NONE, &unix_role,
      "Serve the port-manager role on a Unix socket (the default without TCP options)", nullptr },
    { "socket", 's', 0, G_OPTION_ARG_FILENAME, &socket_path, "Unix socket path (implies --unix)",
      "PATH" },
    { "tcp", 't', 0, G_OPTION_ARG_NONE, &tcp_role, "Serve the remote-server role on TCP", nullptr },
    { "listen", 'l', 0, G_OPTION_ARG_STRING, &listen_address,
      "TCP address to listen on (implies --tcp, default 127.0.0.1)", "ADDRESS" },
    { "port", 'p', 0, G_OPTION_ARG_INT, &port,
      "TCP port (implies --tcp, default 5555 + index, 0 picks a free port)", "PORT" },
    { "rfc2217", 0, 0, G_OPTION_ARG_STRING, &rfc2217,
      "Serve RFC 2217 (Telnet COM port control) on TCP, without authentication "
      "unless --tls-ca (inside TLS with --tls-cert; address default 127.0.0.1)",
      "[ADDRESS:]PORT" },
    { "raw", 0, 0, G_OPTION_ARG_STRING, &raw,
      "Serve the device's bytes unchanged on TCP, without authentication "
      "unless --tls-ca (inside TLS with --tls-cert; address default 127.0.0.1)",
      "[ADDRESS:]PORT" },
    { "key-file", 'k', 0, G_OPTION_ARG_FILENAME, &key_file, "Authentication key of the TCP role",
      "PATH" },
    { "tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &tls_cert,
      "Run every TCP role inside TLS 1.3 with this certificate chain (PEM)", "FILE" },
    { "tls-key", 0, 0, G_OPTION_ARG_FILENAME, &tls_key,
      "Private key of --tls-cert (PEM, no group or other access)", "FILE" },
    { "tls-ca", 0, 0, G_OPTION_ARG_FILENAME, &tls_ca,
      "Require client certificates issued by these CA certificates (PEM)", "FILE" },
    { "foreground", 'f', 0, G_OPTION_ARG_NONE, &foreground,
      "Stay in the foreground (for systemd and tests)", nullptr },
    { "stderr", 'e', 0, G_OPTION_ARG_NONE, &log_stderr, "Copy log messages to standard error",
      nullptr },
    { "wait-for-device", 'w', 0, G_OPTION_ARG_NONE, &wait_for_device,
      "Start without a device that is not there yet and open it once it appears", nullptr },
    { "max-clients", 0, 0, G_OPTION_ARG_INT, &max_clients,
      "Connections per role, in the exchange or connected (default 64)", "N" },
    { "max-pending", 0, 0, G_OPTION_ARG_INT, &max_pending,
      "Connections per role still in the connection exchange (default 8)", "N" },
    { "max-pending-per-address", 0, 0, G_OPTION_ARG_INT, &max_pending_per_address,
      "Connections of one TCP address still in the connection exchange (default 4)", "N" },
    { "auth-failures", 0, 0, G_OPTION_ARG_INT, &auth_free_failures,
      "Failed authentications of one address before it is shut out (default 3)", "N" },
    { "auth-backoff-max", 0, 0, G_OPTION_ARG_INT, &auth_backoff_max,
      "Longest time an address is shut out after failed authentications (default 30)", "SECONDS" },
    { "setup-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &setup_timeout,
      "Seconds a connection has for the connection exchange (default 2)", "SECONDS" },
    { "log-level", 0, 0, G_OPTION_ARG_STRING, &log_level,
      "Lowest priority logged: error, warning, notice, info (default) or debug", "LEVEL" },
    { "trace", 0, 0, G_OPTION_ARG_FILENAME, &trace_file,
      "Record the device traffic in FILE, hex with time and client (default: off)", "FILE" },
    { "trace-max-size", 0, 0, G_OPTION_ARG_INT64, &trace_max_size,
      "Bytes of FILE before it is rotated to FILE.1 (default 1048576)", "BYTES" },
    ptz::version_option (&show_version),
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  GOptionContext *context = g_option_context_new ("- serve one PTZ port to client ports");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_set_description (context, kDescription);
  ptz::ErrorSlot parse_error;
  // Parsing removes the options it recognises from argc and argv, which are this function's own
  // copies of the caller's values. What remains after the program name is checked below.
  const gboolean parsed = g_option_context_parse (context, &argc, &argv, parse_error.out ());
  g_option_context_free (context);

  // The parser allocated these strings, and the owners take them over before the first return
  // below, so that every way out releases them. The plain pointers remain in use as views of the
  // same text, which is why whatever must outlive this function is copied into Options. A new
  // string option needs an owner here as well.
  ptz::GCharPtr owned_device (device), owned_socket (socket_path),
      owned_listen (listen_address), owned_key (key_file), owned_level (log_level),
      owned_trace (trace_file), owned_rfc2217 (rfc2217), owned_raw (raw);
  ptz::GCharPtr owned_tls_cert (tls_cert), owned_tls_key (tls_key), owned_tls_ca (tls_ca);

  if (!parsed) {
    error = parse_error.message ();
    return ParseResult::Error;
  }
  // This comes before the check for a device, so --version works without the otherwise required
  // --device.
  if (show_version)
    return ParseResult::Version;
  // argv[0] is the program name, so a count above 1 means that a word was left which is not an
  // option.
  if (argc > 1) {
    error = std::string ("unexpected argument '") + argv[1] + "'";
    return ParseResult::Error;
  }
  if (device == nullptr || *device == '\0') {
    error = "no device given (--device PATH)";
    return ParseResult::Error;
  }
  // max_clients has to be checked here, before it serves as the upper limit for max_pending.
  if (!in_range ("index", index, 0, kMaxIndex, error)
      || (port != -1 && !in_range ("TCP port", port, 0, 65535, error))
      || !in_range ("--max-clients", max_clients, 1, kMaxConnectionLimit, error))
    return ParseResult::Error;
  // An option that was not given shrinks with the limit above it instead of failing the range
  // check. With a default of 8, --max-clients 5 gives 5 pending connections, while --max-clients
  // 64 leaves 8. A value given explicitly is not adjusted: --max-pending 8 with --max-clients 5 is
  // an error.
  if (max_pending == -1)
    max_pending = std::min (static_cast<gint> (options.max_pending), max_clients);
  if (!in_range ("--max-pending", max_pending, 1, max_clients, error, " (--max-clients)"))
    return ParseResult::Error;
  // The same rule one level down, using the max_pending just settled. With a default of 4, a
  // max_pending of 5 leaves 4 and a max_pending of 3 gives 3, so the per-address limit does not
  // exceed the one for all addresses.
  if (max_pending_per_address == -1)
    max_pending_per_address
        = std::min (static_cast<gint> (options.max_pending_per_address), max_pending);
  if (!in_range ("--max-pending-per-address", max_pending_per_address, 1, max_pending, error,
                 " (--max-pending)")
      || !in_range ("--auth-failures", auth_free_failures, 0, kMaxAuthFailures, error)
      || !in_range ("--auth-backoff-max", auth_backoff_max, 1, kMaxAuthBackoffSeconds, error, " s"))
    return ParseResult::Error;
  // The condition is written as "not inside the range" so that NaN, for which every comparison is
  // false, is refused too. The lower end is one millisecond, the smallest value that the stored
  // unit can hold above zero.
  if (!(setup_timeout >= 0.001 && setup_timeout <= kMaxSetupTimeoutSeconds)) {
    char given[G_ASCII_DTOSTR_BUF_SIZE];
    g_snprintf (given, sizeof given, "%g", setup_timeout);
    error = std::string ("--setup-timeout ") + given + " out of range 0.001-3600 s";
    return ParseResult::Error;
  }
  if (log_level != nullptr) {
    // Case is ignored, so "WARNING" is accepted as well, but the whole name must match: "warn" is
    // an error. Without the option the level already in OPTIONS stays.
    const auto level = std::find_if (std::begin (kLogLevels), std::end (kLogLevels),
                                     [log_level] (const LogLevel &entry) {
                                       return g_ascii_strcasecmp (entry.name, log_level) == 0;
                                     });
    if (level == std::end (kLogLevels)) {
      error = std::string ("unknown log level '") + log_level
              + "' (error, warning, notice, info or debug)";
      return ParseResult::Error;
    }
    options.log_level = level->priority;
  }
  // The trace size is checked even when no trace file is given, so a bad number is reported in
  // either case.
  if (given_empty (trace_file, "trace file path", error)
      || !in_range ("--trace-max-size", trace_max_size, kMinTraceSize, kMaxTraceSize, error)
      || given_empty (socket_path, "socket path", error)
      || given_empty (listen_address, "listen address", error)
      || given_empty (key_file, "key file path", error))
    return ParseResult::Error;

  // An endpoint that was not given leaves the address and port in OPTIONS untouched; the role
  // flags set below tell whether they count.
  if (rfc2217 != nullptr
      && !parse_endpoint ("--rfc2217", rfc2217, options.rfc2217_address, options.rfc2217_port,
                          error))
    return ParseResult::Error;
  if (raw != nullptr
      && !parse_endpoint ("--raw", raw, options.raw_address, options.raw_port, error))
    return ParseResult::Error;
  options.rfc2217_role = rfc2217 != nullptr;
  options.raw_role = raw != nullptr;

  if (given_empty (tls_cert, "--tls-cert path", error)
      || given_empty (tls_key, "--tls-key path", error)
      || given_empty (tls_ca, "--tls-ca path", error))
    return ParseResult::Error;
  // Certificate and key are useful only as a pair. The comparison is true when exactly one was
  // given, and the message then names the one that is missing.
  if ((tls_cert == nullptr) != (tls_key == nullptr)) {
    error = tls_cert ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert";
    return ParseResult::Error;
  }
  if (tls_ca != nullptr && tls_cert == nullptr) {
    error = "--tls-ca needs --tls-cert and --tls-key";
    return ParseResult::Error;
  }

  options.device_path = device;
  options.index = index;
  // Giving an address or a port is enough to ask for this role. Port 0 counts as given because the
  // test is against -1.
  options.tcp_role = tcp_role || listen_address != nullptr || port != -1;
  options.roles_given = options.tcp_role || unix_role || socket_path != nullptr
                        || options.rfc2217_role || options.raw_role;
  // The Unix role is also the fallback when no other role was asked for. With no role options it
  // is on while roles_given stays false, which keeps a default apart from a choice. With --raw
  // 4000 alone, roles_given is true and the Unix role is off; adding --unix serves both.
  options.unix_role = unix_role || socket_path != nullptr
                      || (!options.tcp_role && !options.rfc2217_role && !options.raw_role);
  // The index is appended straight to the configured prefix, so index 1 adds "1" to its end. A
  // path given with --socket is used as it is, without the index.
  options.socket_path = socket_path
                            ? socket_path
                            : ptz::fixed_path (ptz::FixedPath::PortManagerSocket)
                                  + std::to_string (index);
  options.listen_address = listen_address ? listen_address : kDefaultListenAddress;
  options.tcp_port = port != -1 ? port : kTcpPortBase + index;
  options.key_file = key_file ? key_file : "";
  options.tls_cert_file = tls_cert ? tls_cert : "";
  options.tls_key_file = tls_key ? tls_key : "";
  options.tls_ca_file = tls_ca ? tls_ca : "";
  options.foreground = foreground;
  options.log_stderr = log_stderr;
  options.wait_for_device = wait_for_device;
  // The range checks above have ruled out negative values, so the casts to unsigned keep the
  // numbers as they are.
  options.max_clients = static_cast<unsigned> (max_clients);
  options.max_pending = static_cast<unsigned> (max_pending);
  options.max_pending_per_address = static_cast<unsigned> (max_pending_per_address);
  options.auth_free_failures = static_cast<unsigned> (auth_free_failures);
  options.auth_backoff_max_s = static_cast<unsigned> (auth_backoff_max);
  // Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest millisecond:
  // 0.0126 s is 12.6, then 13.1, and is stored as 13. The smallest accepted value, 0.001 s,
  // becomes 1 and not 0.
  options.setup_timeout_ms = static_cast<unsigned> (setup_timeout * 1000.0 + 0.5);
  options.trace_file = trace_file ? trace_file : "";
  options.trace_max_size = static_cast<unsigned long> (trace_max_size);
  // This waits until the role is known because --listen or --port also turns it on. The raw and
  // RFC 2217 roles do not count: --raw 4000 with --key-file is refused.
  if (!options.key_file.empty () && !options.tcp_role) {
    error = "--key-file applies to the TCP role only (add --tcp)";
    return ParseResult::Error;
  }
  // Any of the three TCP roles will do here, unlike for the key file. Testing the certificate
  // covers the other two TLS options, since the checks above let neither of them through without
  // it.
  if (!options.tls_cert_file.empty () && !options.tcp_role && !options.rfc2217_role
      && !options.raw_role) {
    error = "--tls-cert applies to the TCP roles only (add --tcp, --rfc2217 or --raw)";
    return ParseResult::Error;
  }
  return ParseResult::Ok;
}

} // namespace portserver
