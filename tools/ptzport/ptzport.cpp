// ptzport: drives any port kind of the library from the command line.
//
//   ptzport [OPTION...] KIND [INDEX] [HEX...]        byte-stream ports
//   ptzport [OPTION...] KIND [INDEX] REQUEST [ARG...] optics and window ports
//
// Creates the port, optionally configures it, opens it, optionally locks
// it, sends bytes (or one named request), reads or watches, then unlocks
// and closes it.  Every step is printed with its time; --json prints one
// JSON object per step.  Exit status: 0 success, 1 the port refused or
// timed out, 2 bad usage.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ptz_raii.h"
#include "ptz_serial_rules.h"
#include "ptz_version.h"
#include "ptzport.h"
#include "ptzport_cause.h"
#include "ptzport_kinds.h"
#include "ptzport_report.h"
#include "ptzport_rs485.h"
#include "ptzport_serial.h"

namespace {

using ptzport::Field;
using ptzport::Fields;
using ptzport::Kind;
using ptzport::Report;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr guint kMaxRead = 65536;
constexpr int kWatchChunk = 4096;
// Longest single read while waiting for bytes; the interrupt flag is
// checked between two.
constexpr int kReadSliceMs = 100;
// Waits between two reconnection attempts of --watch: doubled from the
// first up to the last.
constexpr guint kReconnectFirstMs = 100;
constexpr guint kReconnectCapMs = 5000;

volatile sig_atomic_t interrupted = 0;

// Ports not yet finalised.  A port may outlive the program's reference:
// the serial port's configuration thread holds one while it writes the
// parameter store, and the program waits for it before exiting.
std::atomic<int> live_ports { 0 };

void on_port_finalized (gpointer, GObject *) { live_ports--; }

void wait_for_ports (int seconds)
{
  const gint64 deadline = g_get_monotonic_time () + gint64 (seconds) * G_USEC_PER_SEC;
  while (live_ports > 0 && g_get_monotonic_time () < deadline) {
    g_main_context_iteration (nullptr, FALSE);
    g_usleep (1000);
  }
  if (live_ports > 0)
    std::fprintf (stderr, "ptzport: the port is still in use after %d s; exiting anyway\n",
                  seconds);
  ptz_parhand_sync (seconds);
}

void on_interrupt (int) { interrupted = 1; }

// The command line as given, before it is checked.
struct Cli {
  gboolean json = FALSE;
  gboolean quiet = FALSE;
  gboolean watch = FALSE;
  gboolean from_stdin = FALSE;
  gboolean show = FALSE;
  gchar *lock = nullptr;
  gchar *read = nullptr;
  gchar *timeout = nullptr;
  gchar *device = nullptr;
  gchar *host = nullptr;
  gchar *port = nullptr;
  gchar *key_file = nullptr;
  gchar *tls_ca = nullptr;
  gchar *tls_cert = nullptr;
  gchar *tls_key = nullptr;
  gchar *tls_server_name = nullptr;
  gchar *mode = nullptr;
  gchar *baud = nullptr;
  gchar *data_bits = nullptr;
  gchar *stop_bits = nullptr;
  gchar *parity = nullptr;
  // Switches: -1 not given, 0 off, 1 on.
  int auto_conf = -1;
  int rtscts = -1;
  int xonxoff = -1;
  int bias = -1;
  int termination = -1;

  Cli () = default;
  Cli (const Cli &) = delete;
  Cli &operator= (const Cli &) = delete;
  ~Cli ();
};

// How an option takes its value.
enum class Arg { kFlag, kText, kPath, kSwitch };

// One command-line option: its names and help for GOption, the field of
// the command line that receives it, and the port kinds that take it (0:
// every kind).  Exactly one of the three fields is set, as ARG says.
struct Option {
  const char *name;
  char short_name;
  Arg arg;
  gboolean Cli::*flag;
  gchar *Cli::*text;
  int Cli::*state;
  unsigned owners;
  const char *description;
  const char *arg_description;
};

constexpr Option flag (const char *name, char short_name, gboolean Cli::*field,
                       const char *description)
{
  return { name, short_name, Arg::kFlag, field, nullptr, nullptr, 0, description, nullptr };
}

constexpr Option text (const char *name, char short_name, gchar *Cli::*field, unsigned owners,
                       const char *description, const char *arg_description)
{
  return { name,    short_name, Arg::kText,  nullptr,        field,
           nullptr, owners,     description, arg_description };
}

constexpr Option path (const char *name, char short_name, gchar *Cli::*field, unsigned owners,
                       const char *description, const char *arg_description)
{
  return { name,    short_name, Arg::kPath,  nullptr,        field,
           nullptr, owners,     description, arg_description };
}

// An on/off switch with an optional value: --bias, --bias=off.
constexpr Option on_off (const char *name, int Cli::*field, unsigned owners,
                         const char *description)
{
  return { name, 0, Arg::kSwitch, nullptr, nullptr, field, owners, description, "on|off" };
}

constexpr unsigned kLineOptions = ptzport::kSerialConfig;
constexpr unsigned kModeOptions = ptzport::kSerialConfig | ptzport::kCoaxConfig;

// In the order --help lists them; an option given to a kind that does not
// take it is named in the same order.
constexpr Option kOptions[] = {
  text ("lock", 'l', &Cli::lock, 0, "Lock the port with TYPE (1-255 except 3) after opening",
        "TYPE"),
  text ("read", 'r', &Cli::read, 0, "Read N bytes after sending (waits up to --timeout)", "N"),
  text ("timeout", 't', &Cli::timeout, 0,
        "Time-out of reads and writes in milliseconds (default 1000)", "MS"),
  flag ("watch", 'w', &Cli::watch, "Keep the port open and print what arrives until interrupted"),
  flag ("stdin", 's', &Cli::from_stdin, "Send the raw bytes read from standard input"),
  flag ("show", 0, &Cli::show,
        "serial: open the port, print the line settings and the kernel's RS-485 state "
        "the device holds, close"),
  flag ("json", 'j', &Cli::json, "Print one JSON object per step (JSON Lines) instead of text"),
  flag ("quiet", 'q', &Cli::quiet, "Do not copy the library's log messages to standard error"),
  path ("device", 'd', &Cli::device, ptzport::kDeviceOption,
        "serial, coax, window: use device PATH instead of the configured one", "PATH"),
  text ("host", 0, &Cli::host, ptzport::kRemoteOptions,
        "remote: server address (implies --auto-conf=off)", "HOST"),
  text ("port", 0, &Cli::port, ptzport::kRemoteOptions,
        "remote: server TCP port (implies --auto-conf=off)", "PORT"),
  path ("key-file", 0, &Cli::key_file, ptzport::kRemoteOptions,
        "remote: read the authentication key from FILE", "FILE"),
  path ("tls-ca", 0, &Cli::tls_ca, ptzport::kRemoteOptions,
        "remote: run TLS 1.3, verifying the server against the CA certificates in FILE", "FILE"),
  path ("tls-cert", 0, &Cli::tls_cert, ptzport::kRemoteOptions,
        "remote: client certificate chain for TLS (with --tls-key)", "FILE"),
  path ("tls-key", 0, &Cli::tls_key, ptzport::kRemoteOptions,
        "remote: private key of --tls-cert (no group or other access)", "FILE"),
  text ("tls-server-name", 0, &Cli::tls_server_name, ptzport::kRemoteOptions,
        "remote: name the server's certificate must hold (default: the server address)", "NAME"),
  on_off ("auto-conf", &Cli::auto_conf, ptzport::kRemoteOptions,
          "remote: ask the auto-configuration script for the server (on|off)"),
  text ("mode", 'm', &Cli::mode, kModeOptions,
        "Port mode: RS485, RS485_4, RS422, RS232 (serial, any letter case), coaxctrl (coax)",
        "MODE"),
  text ("baud", 'b', &Cli::baud, kLineOptions,
        "Line speed in baud: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
        "115200, 230400, 460800 or 921600",
        "BAUD"),
  text ("data-bits", 0, &Cli::data_bits, kLineOptions, "Data bits (7 or 8)", "N"),
  text ("stop-bits", 0, &Cli::stop_bits, kLineOptions, "Stop bits (1 or 2)", "N"),
  text ("parity", 0, &Cli::parity, kLineOptions, "None, Even, Odd, Mark or Space (any letter case)",
        "PARITY"),
  on_off ("rtscts", &Cli::rtscts, kLineOptions, "RTS/CTS flow control (on|off)"),
  on_off ("xonxoff", &Cli::xonxoff, kLineOptions, "XON/XOFF flow control (on|off)"),
  on_off ("bias", &Cli::bias, kLineOptions, "RS-485 bias resistors (on|off)"),
  on_off ("termination", &Cli::termination, kLineOptions, "RS-485 termination (on|off)"),
};

Cli::~Cli ()
{
  for (const Option &option : kOptions)
    if (option.text)
      g_free (this->*option.text);
}

// Whether OPTION was on the command line.
bool given (const Cli &cli, const Option &option)
{
  switch (option.arg) {
  case Arg::kFlag:
    return cli.*option.flag != FALSE;
  case Arg::kText:
  case Arg::kPath:
    return cli.*option.text != nullptr;
  case Arg::kSwitch:
    return cli.*option.state >= 0;
  }
  return false;
}

constexpr const char *kOnWords[] = { "on", "yes", "true", "1" };
constexpr const char *kOffWords[] = { "off", "no", "false", "0" };

gboolean parse_switch (const gchar *option, const gchar *value, gpointer data, GError **error)
{
  auto *cli = static_cast<Cli *> (data);
  int state = -1;
  if (value == nullptr) {
    state = 1;
  } else {
    for (const char *word : kOnWords)
      if (g_ascii_strcasecmp (value, word) == 0)
        state = 1;
    for (const char *word : kOffWords)
      if (g_ascii_strcasecmp (value, word) == 0)
        state = 0;
  }
  if (state < 0) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s=%s: expected on or off",
                 option, value);
    return FALSE;
  }
  for (const Option &entry : kOptions)
    if (entry.arg == Arg::kSwitch && g_str_has_prefix (option, "--")
        && g_strcmp0 (option + 2, entry.name) == 0)
      cli->*entry.state = state;
  return TRUE;
}

// The GOption entries of the table, filling CLI, then --version.
std::vector<GOptionEntry> option_entries (Cli &cli, gboolean *show_version)
{
  std::vector<GOptionEntry> entries;
  for (const Option &option : kOptions) {
    GOptionEntry entry = { option.name,        option.short_name,     0, G_OPTION_ARG_NONE, nullptr,
                           option.description, option.arg_description };
    switch (option.arg) {
    case Arg::kFlag:
      entry.arg_data = &(cli.*option.flag);
      break;
    case Arg::kText:
      entry.arg = G_OPTION_ARG_STRING;
      entry.arg_data = &(cli.*option.text);
      break;
    case Arg::kPath:
      entry.arg = G_OPTION_ARG_FILENAME;
      entry.arg_data = &(cli.*option.text);
      break;
    case Arg::kSwitch:
      entry.flags = G_OPTION_FLAG_OPTIONAL_ARG;
      entry.arg = G_OPTION_ARG_CALLBACK;
      entry.arg_data = reinterpret_cast<gpointer> (parse_switch);
      break;
    }
    entries.push_back (entry);
  }
  entries.push_back (ptz::version_option (show_version));
  entries.push_back ({ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr });
  return entries;
}

// A number option in [MIN, MAX]; false with ERROR set otherwise.
bool parse_number (const char *option, const gchar *text, long long minimum, long long maximum,
                   long long &out, std::string &error)
{
  gint64 value = 0;
  ptz::ErrorSlot parse_error;
  if (!g_ascii_string_to_signed (text, 10, minimum, maximum, &value, parse_error.out ())) {
    error = std::string (option) + " " + text + ": expected a whole number from "
            + std::to_string (minimum) + " to " + std::to_string (maximum);
    return false;
  }
  out = value;
  return true;
}

bool is_hex_digit (char c) { return g_ascii_isxdigit (c); }

// Bytes from hex words: "FF", "ff01", "0xff", "ff:01:02", "ff,01".
bool parse_hex (const std::vector<std::string> &words, std::vector<guint8> &bytes,
                std::string &error)
{
  for (const std::string &word : words) {
    gchar **parts = g_strsplit_set (word.c_str (), ":,", -1);
    ptz::GStrvPtr owner (parts);
    for (gchar **part = parts; *part; part++) {
      std::string digits = *part;
      if (digits.empty () && word.find_first_of (":,") != std::string::npos)
        continue;
      if (digits.size () > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr (2);
      bool valid = !digits.empty () && digits.size () % 2 == 0;
      for (char c : digits)
        valid = valid && is_hex_digit (c);
      if (!valid) {
        error = "\"" + word + "\" is not hex bytes (expected pairs of hex digits, such as FF01)";
        return false;
      }
      for (size_t i = 0; i < digits.size (); i += 2)
        bytes.push_back (static_cast<guint8> (g_ascii_xdigit_value (digits[i]) << 4
                                              | g_ascii_xdigit_value (digits[i + 1])));
    }
  }
  return true;
}

bool read_stdin (std::vector<guint8> &bytes)
{
  guint8 buffer[4096];
  while (true) {
    const ssize_t count = read (STDIN_FILENO, buffer, sizeof buffer);
    if (count == 0)
      return true;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.insert (bytes.end (), buffer, buffer + count);
  }
}

// The run, once the command line has been checked.
struct Plan {
  const Kind *kind = nullptr;
  ptzport::Settings settings;
  std::string label; // "serial 1"
  bool configure = false;
  PTZPortConfig config {};
  std::string mode, parity;
  bool mode_given = false, parity_given = false;
  long long baud = -1, data_bits = -1, stop_bits = -1;
  int rtscts = -1, xonxoff = -1, bias = -1, termination = -1;
  std::optional<int> lock;
  std::vector<guint8> bytes;
  bool send_bytes = false;
  std::optional<ptzport::Request> request;
  guint read_count = 0;
  int timeout_ms = 1000;
  bool watch = false;
  bool show = false;
};

using ptzport::status_name;

std::string kinds_summary ()
{
  std::string text = "Port kinds:\n";
  for (const Kind &kind : ptzport::all_kinds ()) {
    char line[160];
    std::snprintf (line, sizeof line, "  %-14s %s\n", kind.synopsis, kind.summary);
    text += line;
  }
  text += "\nModes of the serial ports:\n";
  for (int index = 0; index <= SERIAL_PORTS; ++index)
    text += "  serial " + std::to_string (index) + "       " + ptzport::serial_modes_of (index) + "\n";
  for (const Kind &kind : ptzport::all_kinds ())
    if (kind.requests) {
      text += std::string ("\nRequests of ") + kind.name + ":\n" + kind.requests->help;
    }
  return text;
}

const char *kDescription
    = "Bytes are given as hex words after the kind (FF 01 00 51 00 00 52, ff010051000052,\n"
      "ff:01:00:51) or, with --stdin, read raw from standard input.  Put \"--\" before\n"
      "request arguments that begin with a minus sign.\n"
      "\n"
      "A configuration record is sent when any of --mode, --baud, --data-bits,\n"
      "--stop-bits, --parity, --rtscts, --xonxoff, --bias or --termination is given;\n"
      "fields not given keep the port's current value where it has one (serial), and\n"
      "are otherwise 9600 baud, 8 data bits, 1 stop bit, parity None, switches off.\n"
      "Switches take an optional value: --bias (on), --bias=off.\n"
      "\n"
      "The library's own log messages are copied to standard error (not with --quiet).\n"
      "\n"
      "Examples:\n"
      "  ptzport dummy --lock 1 ff 01 00 51 00 00 52 --read 7\n"
      "  ptzport serial 1 --device /dev/ttyUSB0 --baud 9600 ff010051000052 --read 7 --timeout 500\n"
      "  ptzport client 0 --lock 1 --watch\n"
      "  ptzport remote 0 --host 192.0.2.7 --port 5556 --key-file /etc/ptz/key \\\n"
      "      --lock 1 ff 01 00 08 00 20 29\n"
      "  ptzport remote 0 --host camera-7.example --tls-ca /etc/ptz/ca.pem \\\n"
      "      --tls-cert /etc/ptz/camera.pem --tls-key /etc/ptz/camera.key --read 7\n"
      "  printf '\\377\\001\\000\\121\\000\\000\\122' | ptzport serial 1 --stdin --read 7 --json\n"
      "  ptzport optics get optics\n"
      "  ptzport window 0 set-window 0 0 1920 1080\n"
      "\n"
      "Exit status: 0 success, 1 the port refused or timed out, 2 bad usage.";

// The line-setting options of a serial record, judged by the serial
// record rule that the library and the server apply, in the domain of
// the config operation; --mode and --parity are taken in any letter case
// and stored under their canonical names.  False with ERROR set otherwise.
bool check_serial_options (const Cli &cli, const Kind &kind, Plan &plan, std::string &error)
{
  if (!(kind.traits & ptzport::kSerialConfig))
    return true;
  const auto refuse = [&error] (const char *option, const char *value, const std::string &domain) {
    error = std::string (option) + " " + value + ": expected " + domain;
    return false;
  };
  // The numbers as the record holds them; 0 means "not given" there, so
  // it is no value an option can ask for.
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  record.parity = const_cast<gchar *> ("None");
  const struct {
    const char *option;
    const char *text;
    long long *value;
    gint *field;
  } numbers[] = {
    { "--baud", cli.baud, &plan.baud, &record.baud_rate },
    { "--data-bits", cli.data_bits, &plan.data_bits, &record.data_bits },
    { "--stop-bits", cli.stop_bits, &plan.stop_bits, &record.stop_bits },
  };
  for (const auto &number : numbers) {
    if (!number.text)
      continue;
    if (!parse_number (number.option, number.text, 1, G_MAXINT32, *number.value, error))
      return false;
    *number.field = static_cast<gint> (*number.value);
    const auto verdict = ptz::serial::judge_record (record, ptz::serial::kConfigDomain);
    if (!verdict.taken ()) {
      error = std::string (number.option) + " " + number.text + ": " + verdict.refusal;
      return false;
    }
  }
  if (cli.parity && !ptzport::serial_parity_name (cli.parity, plan.parity))
    return refuse ("--parity", cli.parity, "None, Even, Odd, Mark or Space");
  if (cli.mode && !ptzport::serial_mode_name (cli.mode, plan.mode))
    return refuse ("--mode", cli.mode, "RS485, RS485_4, RS422 or RS232");
  return true;
}

// What serial port INDEX refuses of CONFIG before anything reaches it, by
// the serial record rule the library applies: a mode it does not have,
// flow control the mode cannot give.  Empty when it takes the record.
std::string serial_refusal (int index, const PTZPortConfig &config)
{
  ptz::serial::RecordDomain domain = ptz::serial::kConfigDomain;
  domain.port_index = index;
  return ptz::serial::judge_record (config, domain).refusal;
}

// The kind and index from the first words of ARGS; REST gets the words
// after them.
bool plan_kind (const std::vector<std::string> &args, Plan &plan, std::vector<std::string> &rest,
                std::string &error)
{
  if (args.empty ()) {
    error = "no port kind given (see --help)";
    return false;
  }
  plan.kind = ptzport::find_kind (args[0]);
  if (plan.kind == nullptr) {
    error = "unknown port kind \"" + args[0] + "\" (see --help)";
    return false;
  }
  const Kind &kind = *plan.kind;
  size_t next = 1;
  plan.settings.index = kind.default_index;
  plan.label = kind.name;
  if (kind.traits & (ptzport::kIndexRequired | ptzport::kIndexOptional)) {
    long long index = 0;
    std::string ignored;
    const bool have
        = next < args.size ()
          && parse_number ("index", args[next].c_str (), INT_MIN, INT_MAX, index, ignored);
    if (have) {
      plan.settings.index = static_cast<int> (index);
      next++;
    } else if (kind.traits & ptzport::kIndexRequired) {
      error = std::string (kind.name) + " needs an index: ptzport " + kind.synopsis;
      return false;
    }
    plan.label += " " + std::to_string (plan.settings.index);
  }
  rest.assign (args.begin () + static_cast<long> (next), args.end ());
  return true;
}

// Refuses an option the kind does not take; an option of a configuration
// record asks for one.
bool plan_owned_options (const Cli &cli, Plan &plan, std::string &error)
{
  const Kind &kind = *plan.kind;
  for (const Option &option : kOptions) {
    if (option.owners == 0 || !given (cli, option))
      continue;
    if (!(kind.traits & option.owners)) {
      error = std::string ("--") + option.name + " does not apply to " + kind.name + " ports";
      return false;
    }
    if (option.owners & (ptzport::kSerialConfig | ptzport::kCoaxConfig))
      plan.configure = true;
  }
  return true;
}

// Where the port is: the device, the remote server and its TLS files.
bool plan_connection (const Cli &cli, Plan &plan, std::string &error)
{
  long long number = 0;
  if (cli.port) {
    if (!parse_number ("--port", cli.port, 1, 65535, number, error))
      return false;
    plan.settings.tcp_port = static_cast<int> (number);
  }
  if (cli.device)
    plan.settings.device = cli.device;
  if (cli.host)
    plan.settings.host = cli.host;
  if (cli.key_file)
    plan.settings.key_file = cli.key_file;
  plan.settings.auto_conf = cli.auto_conf;
  if ((cli.tls_cert != nullptr) != (cli.tls_key != nullptr)) {
    error = cli.tls_cert ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert";
    return false;
  }
  if ((cli.tls_cert || cli.tls_server_name) && !cli.tls_ca) {
    error = std::string (cli.tls_cert ? "--tls-cert" : "--tls-server-name")
            + " needs --tls-ca: the server is always verified";
    return false;
  }
  if (cli.tls_ca) {
    plan.settings.tls_ca_file = cli.tls_ca;
    plan.settings.tls_cert_file = cli.tls_cert ? cli.tls_cert : "";
    plan.settings.tls_key_file = cli.tls_key ? cli.tls_key : "";
    plan.settings.tls_server_name = cli.tls_server_name ? cli.tls_server_name : "";
  }
  return true;
}

// The fields of the configuration record the options give.
bool plan_record (const Cli &cli, Plan &plan, std::string &error)
{
  if (cli.mode) {
    plan.mode = cli.mode;
    plan.mode_given = true;
  }
  if (cli.parity) {
    plan.parity = cli.parity;
    plan.parity_given = true;
  }
  if (!check_serial_options (cli, *plan.kind, plan, error))
    return false;
  plan.rtscts = cli.rtscts;
  plan.xonxoff = cli.xonxoff;
  plan.bias = cli.bias;
  plan.termination = cli.termination;
  return true;
}

// The lock, the time-out and what is read.
bool plan_steps (const Cli &cli, Plan &plan, std::string &error)
{
  long long number = 0;
  if (cli.lock) {
    if (!parse_number ("--lock", cli.lock, 1, 255, number, error))
      return false;
    if (number == PTZ_PORT_LOCK_RELEASE) {
      error = "--lock 3: type 3 releases a lock and cannot be taken";
      return false;
    }
    plan.lock = static_cast<int> (number);
  }
  if (cli.timeout) {
    if (!parse_number ("--timeout", cli.timeout, 0, INT_MAX, number, error))
      return false;
    plan.timeout_ms = static_cast<int> (number);
  }
  if (cli.read) {
    if (!parse_number ("--read", cli.read, 1, kMaxRead, number, error))
      return false;
    plan.read_count = static_cast<guint> (number);
  }
  plan.watch = cli.watch;
  const Kind &kind = *plan.kind;
  if (cli.show && !(kind.traits & ptzport::kDeviceOption && kind.traits & ptzport::kSerialConfig)) {
    error = std::string ("--show does not apply to ") + kind.name + " ports";
    return false;
  }
  plan.show = cli.show;
  return true;
}

// What is sent: the named request of REST, or its hex bytes (or those of
// standard input, read later).
bool plan_payload (const Cli &cli, const std::vector<std::string> &rest, Plan &plan,
                   std::string &error)
{
  const Kind &kind = *plan.kind;
  if (kind.traits & ptzport::kNamedRequests) {
    for (const auto &[given_option, option] :
         { std::pair { cli.read != nullptr, "--read" }, std::pair { bool (cli.watch), "--watch" },
           std::pair { bool (cli.from_stdin), "--stdin" } })
      if (given_option) {
        error = std::string (option) + " does not apply to " + kind.name
                + " ports, which take named requests";
        return false;
      }
    if (rest.empty ())
      return true; // open and close only
    ptzport::Request request;
    if (!kind.requests->parse (rest, request, error))
      return false;
    plan.request = std::move (request);
    return true;
  }

  if (cli.from_stdin && !rest.empty ()) {
    error = "--stdin and hex bytes on the command line exclude each other";
    return false;
  }
  if (!parse_hex (rest, plan.bytes, error))
    return false;
  plan.send_bytes = !rest.empty () || cli.from_stdin;
  return true;
}

// Checks the command line and fills PLAN; false with ERROR set on bad usage.
bool make_plan (const Cli &cli, const std::vector<std::string> &args, Plan &plan,
                std::string &error)
{
  std::vector<std::string> rest;
  return plan_kind (args, plan, rest, error) && plan_owned_options (cli, plan, error)
         && plan_connection (cli, plan, error) && plan_record (cli, plan, error)
         && plan_steps (cli, plan, error) && plan_payload (cli, rest, plan, error);
}

// A configuration record from the options; fields not given come from the
// port's properties of the same names, when it has them.
void fill_config (PTZPort *port, Plan &plan)
{
  PTZPortConfig &config = plan.config;
  config = {};
  if (plan.kind->traits & ptzport::kCoaxConfig) {
    config.type = PTZ_PORT_CONFIG_COAX;
    config.port_mode = plan.mode_given ? plan.mode.data () : nullptr;
    return;
  }
  config.type = PTZ_PORT_CONFIG_SERIAL;
  GObjectClass *klass = G_OBJECT_GET_CLASS (port);
  auto text_property
      = [&] (const char *name, bool given, std::string &text, const char *fallback) -> gchar * {
    if (!given) {
      text = fallback ? fallback : "";
      GParamSpec *pspec = g_object_class_find_property (klass, name);
      if (pspec && pspec->value_type == G_TYPE_STRING) {
        gchar *value = nullptr;
        g_object_get (port, name, &value, nullptr);
        if (value)
          text = value;
        g_free (value);
      } else if (!fallback) {
        return nullptr;
      }
    }
    return text.data ();
  };
  auto int_property = [&] (const char *name, long long given, gint32 fallback) -> gint32 {
    if (given >= 0)
      return static_cast<gint32> (given);
    GParamSpec *pspec = g_object_class_find_property (klass, name);
    if (pspec && pspec->value_type == G_TYPE_INT) {
      gint value = 0;
      g_object_get (port, name, &value, nullptr);
      return value;
    }
    return fallback;
  };
  auto bool_property = [&] (const char *name, int given) -> gint32 {
    if (given >= 0)
      return given;
    GParamSpec *pspec = g_object_class_find_property (klass, name);
    if (pspec && pspec->value_type == G_TYPE_BOOLEAN) {
      gboolean value = FALSE;
      g_object_get (port, name, &value, nullptr);
      return value;
    }
    return FALSE;
  };
  config.port_mode = text_property ("port_mode", plan.mode_given, plan.mode, nullptr);
  config.baud_rate = int_property ("baud_rate", plan.baud, 9600);
  config.data_bits = int_property ("data_bits", plan.data_bits, 8);
  config.stop_bits = int_property ("stop_bits", plan.stop_bits, 1);
  config.parity = text_property ("parity", plan.parity_given, plan.parity, "None");
  config.flow_control_rtscts = bool_property ("flow_control_rtscts", plan.rtscts);
  config.flow_control_xonxoff = bool_property ("flow_control_xonxoff", plan.xonxoff);
  config.bias = bool_property ("bias", plan.bias);
  config.termination = bool_property ("termination", plan.termination);
}

Fields config_fields (const PTZPortConfig &config)
{
  auto text = [] (const gchar *value) -> ptzport::Value {
    if (value == nullptr)
      return std::monostate {};
    return std::string (value);
  };
  if (config.type == PTZ_PORT_CONFIG_COAX)
    return { { "type", std::string ("coax") }, { "mode", text (config.port_mode) } };
  return {
    { "type", std::string ("serial") },
    { "mode", text (config.port_mode) },
    { "baud", static_cast<long long> (config.baud_rate) },
    { "data_bits", static_cast<long long> (config.data_bits) },
    { "stop_bits", static_cast<long long> (config.stop_bits) },
    { "parity", text (config.parity) },
    { "rtscts", config.flow_control_rtscts != 0 },
    { "xonxoff", config.flow_control_xonxoff != 0 },
    { "bias", config.bias != 0 },
    { "termination", config.termination != 0 },
  };
}

void on_opened (PTZPort *, gpointer data)
{
  static_cast<Report *> (data)->event ("callback", { { "which", std::string ("opened") } });
}

void on_closed (PTZPort *, gpointer data)
{
  static_cast<Report *> (data)->event ("callback", { { "which", std::string ("closed") } });
}

// Serves pending bus requests (property writes to the port) without waiting.
void serve_bus ()
{
  while (g_main_context_iteration (nullptr, FALSE))
    ;
}

double elapsed_ms (gint64 since_us) { return (g_get_monotonic_time () - since_us) / 1000.0; }

// Reads until COUNT bytes arrived or the time-out passed.  Returns the
// bytes read, or -1 when the port failed.
gint read_bytes (PTZPort *port, guint8 *buffer, guint count, int timeout_ms)
{
  const gint64 deadline = g_get_monotonic_time () + gint64 (timeout_ms) * 1000;
  guint got = 0;
  do {
    const gint64 left_us = deadline - g_get_monotonic_time ();
    const int left = left_us > 0 ? static_cast<int> ((left_us + 999) / 1000) : 0;
    // In slices, so that an interrupt ends a long wait at once.
    const gint n = ptz_port_read (port, buffer + got, count - got, 0, MIN (left, kReadSliceMs));
    if (n < 0)
      return got > 0 ? static_cast<gint> (got) : -1;
    got += static_cast<guint> (n > static_cast<gint> (count - got) ? count - got : n);
    if (n == 0 && got < count && left > 0)
      g_usleep (2000); // a port that does not wait for data
  } while (got < count && g_get_monotonic_time () < deadline && !interrupted);
  return static_cast<gint> (got);
}

// Sleeps MS milliseconds, or less when interrupted.
void sleep_unless_interrupted (guint ms)
{
  const gint64 deadline = g_get_monotonic_time () + gint64 (ms) * 1000;
  while (!interrupted && g_get_monotonic_time () < deadline)
    g_usleep (MIN (guint64 (deadline - g_get_monotonic_time ()), guint64 (kReadSliceMs) * 1000));
}

// After a failed read of --watch (the server went away): closes the port
// and opens it again, with the lock of the plan, waiting longer after
// each failed attempt up to kReconnectCapMs.  Every attempt is reported.
// False when interrupted first.
bool reconnect (PTZPort *port, const Plan &plan, Report &report)
{
  report.event ("lost", { { "status", std::string (status_name (port->status)) } });
  // The lock went with the connection; the port would otherwise take it
  // as still held and not ask the new server.
  if (plan.lock)
    ptz_port_unlock (port);
  ptz_port_close (port);
  guint delay_ms = kReconnectFirstMs;
  for (long long attempt = 1; !interrupted; ++attempt) {
    sleep_unless_interrupted (delay_ms);
    if (interrupted)
      break;
    const gint opened = ptz_port_open (port);
    bool ok = plan.kind->open_succeeded ? plan.kind->open_succeeded (opened) : opened >= 0;
    if (ok && plan.lock)
      ok = ptz_port_lock (port, *plan.lock, nullptr, 0, nullptr) != FALSE;
    report.event ("reconnect", { { "attempt", attempt },
                                 { "after_ms", static_cast<long long> (delay_ms) },
                                 { "connected", ok },
                                 { "status", std::string (status_name (port->status)) } });
    if (ok)
      return true;
    if (plan.lock)
      ptz_port_unlock (port);
    ptz_port_close (port);
    delay_ms = MIN (delay_ms * 2, kReconnectCapMs);
  }
  return false;
}

bool is_local_serial (const Kind &kind)
{
  return (kind.traits & ptzport::kDeviceOption) && (kind.traits & ptzport::kSerialConfig);
}

// The device path of a port with a "device" property, or empty.
std::string device_of (PTZPort *port)
{
  std::string device;
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (port), "device");
  if (pspec && pspec->value_type == G_TYPE_STRING) {
    gchar *value = nullptr;
    g_object_get (port, "device", &value, nullptr);
    device = value ? value : "no device";
    g_free (value);
  }
  return device;
}

// Prints what the serial device on FD holds; false when it cannot be read.
bool show_line_settings (int fd, Report &report)
{
  ptzport::Fields fields;
  std::string error;
  if (!ptzport::serial_line_fields (fd, fields, error)) {
    report.error ("show", error);
    return false;
  }
  report.event ("show", fields);
  return true;
}

// Why a write failed where the port says no more than -1: a port-manager
// client writes only while locked.
std::string write_failure (PTZPort *port, const Plan &plan)
{
  if (PTZ_IS_PORT_CLIENT (port) && !port->locked)
    return plan.lock ? "write failed: the port is not locked (the lock was refused)"
                     : "write failed: the port is not locked (give --lock TYPE)";
  return "write failed";
}

// One run of the plan: the port and what its steps found so far.
struct Session {
  Session (Plan &run_plan, Report &run_report)
      : plan (run_plan), report (run_report), kind (*run_plan.kind),
        local_serial (is_local_serial (*run_plan.kind))
  {}

  // Reports a failed step; the run goes on to unlock and close.
  void fail (const std::string &what, const std::string &message)
  {
    report.error (what.c_str (), message);
    exit_code = kExitRefused;
  }

  Plan &plan;
  Report &report;
  const Kind &kind;
  // A local serial port is configured once open, so that the record meets
  // the device at once: what it does not take fails the configuration and
  // is never stored.  The other ports send their record while opening.
  const bool local_serial;
  ptz::GObjectPtr<PTZPort> owner;
  PTZPort *port = nullptr; // borrowed from owner
  // The port's own cause when it refuses the record (a serial port refuses
  // it whole and leaves its line as it was).
  std::string config_cause;
  bool locked = false;
  int exit_code = kExitOk;
};

bool create_port (Session &session)
{
  std::string error;
  const gint64 started = g_get_monotonic_time ();
  PTZPort *created = session.kind.create (session.plan.settings, error);
  if (created == nullptr) {
    session.report.error (("create " + session.plan.label).c_str (),
                          error.empty () ? "no port made" : error);
    return false;
  }
  session.owner.reset (created);
  session.port = created;
  live_ports++;
  g_object_weak_ref (G_OBJECT (created), on_port_finalized, nullptr);
  session.report.event ("create",
                        { { "kind", std::string (session.kind.name) },
                          { "type", std::string (G_OBJECT_TYPE_NAME (created)) },
                          { "byte_stream", created->byte_stream != FALSE } },
                        nullptr, 0, elapsed_ms (started));
  ptz_port_set_open_callback (created, on_opened, &session.report);
  ptz_port_set_close_callback (created, on_closed, &session.report);
  return true;
}

// Sends the record of the options; false when the port refused it (a
// local serial port's refusal is named later, with what the line holds).
bool configure_port (Session &session)
{
  Plan &plan = session.plan;
  fill_config (session.port, plan);
  if (session.local_serial) {
    const std::string refusal = serial_refusal (plan.settings.index, plan.config);
    if (!refusal.empty ()) {
      session.report.error (("config " + plan.label).c_str (), refusal);
      return false;
    }
  }
  const gint64 started = g_get_monotonic_time ();
  ptz::ErrorSlot config_error;
  const bool taken = ptz_port_config_checked (session.port, &plan.config, config_error.out ());
  session.report.event ("config", config_fields (plan.config), nullptr, 0, elapsed_ms (started));
  if (taken)
    return true;
  session.config_cause = config_error.message ();
  if (session.local_serial)
    return true; // named below, with what the line holds
  session.report.error (("config " + plan.label).c_str (), session.config_cause);
  return false;
}

bool open_port (Session &session)
{
  PTZPort *port = session.port;
  const gint64 started = g_get_monotonic_time ();
  // The library's own cause, for the error line: with --quiet the copies
  // of its log are not shown, and the reason for the exit status must be.
  ptz::ErrorSlot open_error;
  const gint opened = ptz_port_open_checked (port, open_error.out ());
  const double open_ms = elapsed_ms (started);
  const bool open_ok
      = session.kind.open_succeeded ? session.kind.open_succeeded (opened) : opened >= 0;
  session.report.event ("open",
                        { { "result", static_cast<long long> (opened) },
                          { "fd", static_cast<long long> (port->fd) },
                          { "status", std::string (status_name (port->status)) } },
                        nullptr, 0, open_ms);
  if (open_ok)
    return true;
  // Name the device for the ports that have one, and why it failed.
  std::string what = "open " + session.plan.label;
  const std::string device = device_of (port);
  if (!device.empty ())
    what += " (" + device + ")";
  session.report.error (what.c_str (),
                        ptzport::open_failure_cause (port, device, opened, open_error.get ()));
  return false;
}

// Configures the open local serial port, then names the port's cause and
// each setting of the record the line does not hold, with the value it
// holds; shows the line after a configuration or with --show.
void configure_line (Session &session)
{
  const Plan &plan = session.plan;
  PTZPort *port = session.port;
  if (plan.configure) {
    if (!configure_port (session)) {
      session.exit_code = kExitRefused;
    } else {
      std::string unreadable;
      const std::string kept = ptzport::serial_kept_otherwise (port->fd, plan.config, unreadable);
      if (!unreadable.empty ())
        session.fail ("config " + plan.label, unreadable);
      else if (!session.config_cause.empty ())
        session.fail ("config " + plan.label,
                      session.config_cause + (kept.empty () ? "" : "; the line keeps " + kept));
      else if (!kept.empty ())
        session.fail ("config " + plan.label, "the device kept " + kept);
    }
  }
  // After a configuration the user sees what the device holds.
  if ((plan.show || plan.configure) && !show_line_settings (port->fd, session.report))
    session.exit_code = kExitRefused;
  if (plan.show)
    session.report.event ("rs485", ptzport::kernel_rs485_fields (port->fd));
}

void lock_port (Session &session)
{
  const Plan &plan = session.plan;
  std::vector<guint8> async (kMaxRead);
  guint async_len = 0;
  const gint64 started = g_get_monotonic_time ();
  GBytes *early = nullptr;
  ptz::ErrorSlot lock_error;
  const gboolean granted = ptz_port_lock_checked (
      session.port, *plan.lock, static_cast<guint> (async.size ()), &early, lock_error.out ());
  const double lock_ms = elapsed_ms (started);
  if (early != nullptr) {
    gsize early_size = 0;
    const auto *early_data = static_cast<const guint8 *> (g_bytes_get_data (early, &early_size));
    async_len = static_cast<guint> (MIN (early_size, async.size ()));
    if (async_len > 0)
      memcpy (async.data (), early_data, async_len);
    g_bytes_unref (early);
  }
  session.report.event ("lock",
                        { { "type", static_cast<long long> (*plan.lock) },
                          { "granted", granted != FALSE },
                          { "async_count", static_cast<long long> (async_len) } },
                        async_len ? async.data () : nullptr, async_len, lock_ms);
  if (granted)
    session.locked = true;
  else
    session.fail ("lock " + plan.label,
                  "lock type " + std::to_string (*plan.lock) + " refused"
                      + (lock_error ? std::string (": ") + lock_error.message () : std::string ()));
}

void send_bytes (Session &session)
{
  const Plan &plan = session.plan;
  const guint count = static_cast<guint> (plan.bytes.size ());
  const gint64 started = g_get_monotonic_time ();
  const gint written = ptz_port_write (session.port, plan.bytes.data (), count, 0, plan.timeout_ms);
  session.report.event ("write",
                        { { "count", static_cast<long long> (count) },
                          { "result", static_cast<long long> (written) } },
                        plan.bytes.data (), count, elapsed_ms (started));
  if (written != static_cast<gint> (count))
    session.fail ("write " + plan.label, written < 0 ? write_failure (session.port, plan)
                                                     : "wrote " + std::to_string (written) + " of "
                                                           + std::to_string (count) + " bytes");
}

void send_request (Session &session)
{
  Plan &plan = session.plan;
  ptzport::Request &request = *plan.request;
  guint8 *buffer = request.buffer.data ();
  const guint size = static_cast<guint> (request.buffer.size ());
  const gint64 started = g_get_monotonic_time ();
  gpointer argument = request.use_data ? request.data : buffer;
  const gint result = request.write
                          ? ptz_port_write (session.port, static_cast<const guint8 *> (argument),
                                            size, request.code, plan.timeout_ms)
                          : ptz_port_read (session.port, static_cast<guint8 *> (argument), size,
                                           request.code, plan.timeout_ms);
  const double request_ms = elapsed_ms (started);
  Fields fields = { { "request", request.name },
                    { "code", static_cast<long long> (request.code) },
                    { "result", static_cast<long long> (result) } };
  const bool ok = result >= 0;
  const Fields values = request.write          ? request.shown
                        : ok && request.decode ? request.decode (buffer)
                                               : Fields {};
  fields.insert (fields.end (), values.begin (), values.end ());
  session.report.event (request.write ? "set" : "get", fields, nullptr, 0, request_ms);
  if (ok && !request.write && request.release)
    request.release (buffer);
  if (!ok)
    session.fail (plan.label + " " + request.label,
                  "the port refused request " + std::to_string (request.code) + " (result "
                      + std::to_string (result) + ")");
}

void read_reply (Session &session)
{
  const Plan &plan = session.plan;
  std::vector<guint8> buffer (plan.read_count);
  const gint64 started = g_get_monotonic_time ();
  serve_bus ();
  const gint got = read_bytes (session.port, buffer.data (), plan.read_count, plan.timeout_ms);
  const guint shown = got > 0 ? static_cast<guint> (got) : 0;
  session.report.event ("read",
                        { { "requested", static_cast<long long> (plan.read_count) },
                          { "count", static_cast<long long> (got) } },
                        buffer.data (), shown, elapsed_ms (started));
  if (got < 0)
    session.fail ("read " + plan.label, "read failed");
  else if (static_cast<guint> (got) < plan.read_count)
    session.fail ("read " + plan.label, "timed out after " + std::to_string (plan.timeout_ms)
                                            + " ms with " + std::to_string (got) + " of "
                                            + std::to_string (plan.read_count) + " bytes");
}

// Prints what arrives until interrupted, opening the port again when its
// server went away.
void watch_port (Session &session)
{
  const Plan &plan = session.plan;
  PTZPort *port = session.port;
  const guint chunk = plan.read_count ? plan.read_count : kWatchChunk;
  const int wait_ms = plan.timeout_ms > 0 && plan.timeout_ms < 200 ? plan.timeout_ms : 200;
  std::vector<guint8> buffer (chunk);
  session.report.event ("watch", { { "chunk", static_cast<long long> (chunk) } });
  while (!interrupted) {
    serve_bus ();
    const gint got = ptz_port_read (port, buffer.data (), chunk, 0, wait_ms);
    if (interrupted)
      break;
    if (got < 0) {
      if (!reconnect (port, plan, session.report))
        break;
      continue;
    }
    if (got > 0) {
      const guint shown = static_cast<guint> (got) > chunk ? chunk : static_cast<guint> (got);
      session.report.event ("data", { { "count", static_cast<long long> (got) } }, buffer.data (),
                            shown);
    } else if (!port->byte_stream || wait_ms == 0) {
      g_usleep (20000);
    }
  }
  session.report.event ("interrupted", {});
}

// Unlocks the port if this run locked it, and closes it.
void close_port (Session &session)
{
  PTZPort *port = session.port;
  gint64 started = g_get_monotonic_time ();
  if (session.locked) {
    ptz_port_unlock (port);
    session.report.event (
        "unlock", { { "lock_type", static_cast<long long> (ptz_port_get_lock_type (port)) } },
        nullptr, 0, elapsed_ms (started));
  }
  started = g_get_monotonic_time ();
  const gint closed = ptz_port_close (port);
  session.report.event ("close",
                        { { "result", static_cast<long long> (closed) },
                          { "status", std::string (status_name (port->status)) } },
                        nullptr, 0, elapsed_ms (started));
  if (closed < 0)
    session.fail ("close " + session.plan.label, "close returned " + std::to_string (closed));
  ptz_port_clear_open_callback (port);
  ptz_port_clear_close_callback (port);
}

// Runs the plan: create, configure, open, lock, send, read or watch,
// unlock, close.  Each step after opening runs only while the ones
// before it succeeded; the port is closed in every case.
int run (Plan &plan, Report &report)
{
  Session session (plan, report);
  if (!create_port (session))
    return kExitRefused;
  if (plan.configure && !session.local_serial && !configure_port (session))
    return kExitRefused;
  if (!open_port (session))
    return kExitRefused;
  if (session.local_serial)
    configure_line (session);

  const auto going = [&session] { return session.exit_code == kExitOk; };
  if (going () && plan.lock && !plan.show)
    lock_port (session);
  // With --show, only what the device holds.
  if (going () && plan.send_bytes && !plan.show)
    send_bytes (session);
  if (going () && plan.request)
    send_request (session);
  if (going () && plan.read_count > 0 && !plan.watch)
    read_reply (session);
  if (going () && plan.watch)
    watch_port (session);
  close_port (session);
  return session.exit_code;
}

// Parses the options into CLI and leaves the other words in ARGS.  Returns
// the exit status when the program ends here: bad usage, or --version.
std::optional<int> parse_options (int &argc, char **&argv, Cli &cli, std::vector<std::string> &args)
{
  gboolean show_version = FALSE;
  const std::vector<GOptionEntry> entries = option_entries (cli, &show_version);
  GOptionContext *context
      = g_option_context_new ("KIND [INDEX] [HEX...|REQUEST [ARG...]] - drive a PTZ port");
  GOptionGroup *group
      = g_option_group_new ("ptzport", "ptzport options", "Show ptzport options", &cli, nullptr);
  g_option_group_add_entries (group, entries.data ());
  g_option_context_set_main_group (context, group);
  const std::string summary = kinds_summary ();
  g_option_context_set_summary (context, summary.c_str ());
  g_option_context_set_description (context, kDescription);
  ptz::ErrorSlot error;
  const gboolean parsed = g_option_context_parse (context, &argc, &argv, error.out ());
  g_option_context_free (context);
  if (!parsed) {
    std::fprintf (stderr, "ptzport: usage: %s (see --help)\n", error.message ());
    return kExitUsage;
  }
  if (show_version)
    return ptz::print_version ("ptzport");
  for (int i = 1; i < argc; i++)
    if (std::strcmp (argv[i], "--") != 0)
      args.emplace_back (argv[i]);
  return std::nullopt;
}

// The library's log on standard error unless --quiet; SIGINT and SIGTERM
// end a wait or --watch, and a peer that goes away ends a write, not the
// program.
void prepare_process (const Cli &cli)
{
  openlog ("ptzport", cli.quiet ? 0 : LOG_PERROR, LOG_USER);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  sigaction (SIGINT, &action, nullptr);
  sigaction (SIGTERM, &action, nullptr);
  signal (SIGPIPE, SIG_IGN);
}

} // namespace

int main (int argc, char **argv)
{
  Cli cli;
  std::vector<std::string> args;
  if (const std::optional<int> ended = parse_options (argc, argv, cli, args))
    return *ended;

  Plan plan;
  std::string error;
  if (!make_plan (cli, args, plan, error)) {
    std::fprintf (stderr, "ptzport: usage: %s\n", error.c_str ());
    return kExitUsage;
  }
  if (cli.from_stdin && !read_stdin (plan.bytes)) {
    std::fprintf (stderr, "ptzport: stdin: %s\n", g_strerror (errno));
    return kExitRefused;
  }

  prepare_process (cli);
  Report report (cli.json);
  const int exit_code = run (plan, report);
  wait_for_ports (10);
  if (cli.json)
    report.event ("exit", { { "status", static_cast<long long> (exit_code) } });
  closelog ();
  return exit_code;
}
