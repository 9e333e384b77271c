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

// Bounds the N of --read, and also sizes the buffer for data that arrives while a lock is being
// taken.
constexpr guint kMaxRead = 65536;
constexpr int kWatchChunk = 4096;
// Longest single read while waiting for bytes; the interrupt flag is
// checked between two.
constexpr int kReadSliceMs = 100;
// Waits between two reconnection attempts of --watch: doubled from the
// first up to the last.
constexpr guint kReconnectFirstMs = 100;
// With doubling from 100 the waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since 6400
// is over the cap.
constexpr guint kReconnectCapMs = 5000;

// A signal handler may portably do little more than set a flag of this type; the reading and
// sleeping loops poll it and end themselves.
volatile sig_atomic_t interrupted = 0;

// Ports not yet finalised.  A port may outlive the program's reference:
// the serial port's configuration thread holds one while it writes the
// parameter store, and the program waits for it before exiting.
std::atomic<int> live_ports { 0 };

// Runs in whichever thread drops the last reference, which is why the count it lowers is atomic.
void on_port_finalized (gpointer, GObject *) { live_ports--; }

// Polls about once a millisecond until the count reaches zero or the deadline passes, running the
// default main context meanwhile so that work queued there can finish. With no port made the count
// is already zero and the loop is skipped. Must come after run () has returned, because run ()
// holds a reference until then.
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
  // These flags are gboolean because GOption stores an int through the pointer it gets; a bool
  // would be overrun.
  gboolean json = FALSE;
  gboolean quiet = FALSE;
  gboolean watch = FALSE;
  gboolean from_stdin = FALSE;
  gboolean show = FALSE;
  // Numbers are kept as text too, so that parse_number () can apply its own range and name the
  // option and the word in the error. GOption allocates the strings and the destructor frees them:
  // a new string option must join the list there.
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

  ~Cli ()
  {
    for (gchar *text : { lock, read, timeout, device, host, port, key_file, tls_ca, tls_cert,
                         tls_key, tls_server_name, mode, baud, data_bits, stop_bits, parity })
      g_free (text);
  }
};

struct Switch {
  const char *option;
  int Cli::*field;
};

// parse_switch () learns just the option's name and the Cli, so this table leads from the name to
// the field. A new switch needs a row here as well as an entry in main (); without the row its
// value would be accepted and dropped.
constexpr Switch kSwitches[] = {
  { "--auto-conf", &Cli::auto_conf },     { "--rtscts", &Cli::rtscts },
  { "--xonxoff", &Cli::xonxoff },         { "--bias", &Cli::bias },
  { "--termination", &Cli::termination },
};

constexpr const char *kOnWords[] = { "on", "yes", "true", "1" };
constexpr const char *kOffWords[] = { "off", "no", "false", "0" };

// GOption callback shared by the switches. DATA is the Cli that main () gives to the option group.
// A bare option arrives with a null VALUE and means on; a word is compared without regard to case,
// so --bias=OFF stores 0. Other words set ERROR, which ends the parse as bad usage.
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
  for (const Switch &entry : kSwitches)
    if (g_strcmp0 (option, entry.option) == 0)
      cli->*entry.field = state;
  return TRUE;
}

// A number option in [MIN, MAX]; false with ERROR set otherwise.
bool parse_number (const char *option, const gchar *text, long long minimum, long long maximum,
                   long long &out, std::string &error)
{
  // g_ascii_string_to_signed () takes the text as a whole or not at all: 12x and an empty word
  // fail like a number out of range. OUT keeps its old value on failure, and TEXT must not be
  // null.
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
  // Traced: "ff:01,02" splits into three parts and gives FF 01 02; "0xff01" loses its prefix and
  // gives FF 01; "fff" has an odd number of digits and is refused. On failure BYTES may already
  // hold what earlier words gave.
  for (const std::string &word : words) {
    gchar **parts = g_strsplit_set (word.c_str (), ":,", -1);
    ptz::GStrvPtr owner (parts);
    for (gchar **part = parts; *part; part++) {
      std::string digits = *part;
      // An empty part beside a separator, as in ff::01 or after a trailing colon, is skipped,
      // while a word that is empty by itself falls through and is refused.
      if (digits.empty () && word.find_first_of (":,") != std::string::npos)
        continue;
      // More than two characters are required, so a bare 0x keeps its x and fails the digit test.
      if (digits.size () > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr (2);
      bool valid = !digits.empty () && digits.size () % 2 == 0;
      for (char c : digits)
        valid = valid && is_hex_digit (c);
      if (!valid) {
        error = "\"" + word + "\" is not hex bytes (expected pairs of hex digits, such as FF01)";
        return false;
      }
      // Two digits make one byte, high half first: F and 1 give 15 << 4 | 1 = 241.
      for (size_t i = 0; i < digits.size (); i += 2)
        bytes.push_back (static_cast<guint8> (g_ascii_xdigit_value (digits[i]) << 4
                                              | g_ascii_xdigit_value (digits[i + 1])));
    }
  }
  return true;
}

// Appends raw bytes to BYTES until end of input, looping because a pipe may deliver them in
// pieces. On false, errno from read () is left for the caller's message, so nothing that changes
// it may run in between.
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
  // Borrows: its mode and parity pointers lead into the two strings below, so those strings must
  // not change or move between fill_config () and the last use of the record.
  PTZPortConfig config {};
  std::string mode, parity;
  bool mode_given = false, parity_given = false;
  // -1 means not given. The options accept nothing below 1, so the mark cannot be mistaken for a
  // value; the switches below use -1 likewise beside 0 and 1.
  long long baud = -1, data_bits = -1, stop_bits = -1;
  int rtscts = -1, xonxoff = -1, bias = -1, termination = -1;
  std::optional<int> lock;
  std::vector<guint8> bytes;
  // Kept apart from bytes, because with --stdin the bytes are read after the plan is made and may
  // turn out to be none.
  bool send_bytes = false;
  std::optional<ptzport::Request> request;
  guint read_count = 0;
  int timeout_ms = 1000;
  bool watch = false;
  bool show = false;
};

using ptzport::status_name;

// Text for --help, built from the table of kinds so that a new kind shows up by itself. A kind's
// line is cut at 159 characters by the buffer; the request help is appended whole.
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

// The defaults named here restate the fallbacks in fill_config (): 9600, 8, 1, None and off.
// Change both together.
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
  // Coax and other kinds without a serial record pass unjudged, so a coax mode stays as it was
  // typed.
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
    // The record is judged after each number, with the earlier ones still in it, so the error
    // names the option that tipped it: with --baud 9600 --data-bits 9, the baud rate has passed
    // before the 9 is judged.
    const auto verdict = ptz::serial::judge_record (record, ptz::serial::kConfigDomain);
    if (!verdict.taken ()) {
      error = std::string (number.option) + " " + number.text + ": " + verdict.refusal;
      return false;
    }
  }
  // The canonical names overwrite the spelling that make_plan () copied into the plan, so this
  // function must be called after that copy.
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
  // check_serial_options () judges without a port; the index added here lets the rule weigh the
  // mode against this one port.
  domain.port_index = index;
  return ptz::serial::judge_record (config, domain).refusal;
}

// Checks the command line and fills PLAN; false with ERROR set on bad usage.
bool make_plan (const Cli &cli, const std::vector<std::string> &args, Plan &plan,
                std::string &error)
{
  // No port is made and no input is read while the command line is checked. The first fault ends
  // the check, and PLAN is then half filled and must not be run.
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
    // The next word counts as an index when it is a whole decimal number. Where the index is
    // optional this takes a leading word such as 10 for the index, while ff fails the parse and
    // stays data; the parse error is dropped for that reason.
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
  const std::vector<std::string> rest (args.begin () + static_cast<long> (next), args.end ());

  // Options that belong to some kinds only.
  struct Owned {
    const char *option;
    bool given;
    unsigned trait;
  } owned[] = {
    { "--device", cli.device != nullptr, ptzport::kDeviceOption },
    { "--host", cli.host != nullptr, ptzport::kRemoteOptions },
    { "--port", cli.port != nullptr, ptzport::kRemoteOptions },
    { "--key-file", cli.key_file != nullptr, ptzport::kRemoteOptions },
    { "--auto-conf", cli.auto_conf >= 0, ptzport::kRemoteOptions },
    { "--tls-ca", cli.tls_ca != nullptr, ptzport::kRemoteOptions },
    { "--tls-cert", cli.tls_cert != nullptr, ptzport::kRemoteOptions },
    { "--tls-key", cli.tls_key != nullptr, ptzport::kRemoteOptions },
    { "--tls-server-name", cli.tls_server_name != nullptr, ptzport::kRemoteOptions },
    { "--baud", cli.baud != nullptr, ptzport::kSerialConfig },
    { "--data-bits", cli.data_bits != nullptr, ptzport::kSerialConfig },
    { "--stop-bits", cli.stop_bits != nullptr, ptzport::kSerialConfig },
    { "--parity", cli.parity != nullptr, ptzport::kSerialConfig },
    { "--rtscts", cli.rtscts >= 0, ptzport::kSerialConfig },
    { "--xonxoff", cli.xonxoff >= 0, ptzport::kSerialConfig },
    { "--bias", cli.bias >= 0, ptzport::kSerialConfig },
    { "--termination", cli.termination >= 0, ptzport::kSerialConfig },
    { "--mode", cli.mode != nullptr, ptzport::kSerialConfig | ptzport::kCoaxConfig },
  };
  // An option fits when the kind has at least one of its traits, so --mode passes for serial and
  // coax kinds alike. The line-setting options also switch on the sending of a configuration
  // record; --device or --host alone do not.
  for (const Owned &entry : owned) {
    if (entry.given && !(kind.traits & entry.trait)) {
      error = std::string (entry.option) + " does not apply to " + kind.name + " ports";
      return false;
    }
    if (entry.given && (entry.trait & (ptzport::kSerialConfig | ptzport::kCoaxConfig)))
      plan.configure = true;
  }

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
  // Certificate and key come as a pair; the comparison is true when just one of them is there.
  // With that settled, the next check need not ask about the key.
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
  if (cli.mode) {
    plan.mode = cli.mode;
    plan.mode_given = true;
  }
  if (cli.parity) {
    plan.parity = cli.parity;
    plan.parity_given = true;
  }
  if (!check_serial_options (cli, kind, plan, error))
    return false;
  plan.rtscts = cli.rtscts;
  plan.xonxoff = cli.xonxoff;
  plan.bias = cli.bias;
  plan.termination = cli.termination;

  if (cli.lock) {
    if (!parse_number ("--lock", cli.lock, 1, 255, number, error))
      return false;
    // Inside the range of 1 to 255 but no lock: taken as a type it would ask for a release.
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
  if (cli.show && !(kind.traits & ptzport::kDeviceOption && kind.traits & ptzport::kSerialConfig)) {
    error = std::string ("--show does not apply to ") + kind.name + " ports";
    return false;
  }
  plan.show = cli.show;

  // Kinds with named requests take no raw bytes, so reading, watching and standard input are
  // refused by name and the remaining words go to the kind's own parser. The function returns
  // here, before the words could be read as hex.
  if (kind.traits & ptzport::kNamedRequests) {
    for (const auto &[given, option] :
         { std::pair { cli.read != nullptr, "--read" }, std::pair { bool (cli.watch), "--watch" },
           std::pair { bool (cli.from_stdin), "--stdin" } })
      if (given) {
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

// A configuration record from the options; fields not given come from the
// port's properties of the same names, when it has them.
void fill_config (PTZPort *port, Plan &plan)
{
  // Builds the record for ptz_port_config_checked (). For a serial kind the fields are settled in
  // one order: the option, then the port's property, then a fixed fallback. With --baud 19200
  // alone on a port whose data_bits property is 7, the record says 19200 and 7, not 8.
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
    // The result points into the plan's own string. Null comes back just when the option is
    // absent, the port has no such text property and there is no fallback, which can happen for
    // the mode but not for parity.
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
    // The type is checked because g_object_get () writes through the pointer according to the
    // property's type; one of another width would spoil the local variable.
    if (pspec && pspec->value_type == G_TYPE_INT) {
      gint value = 0;
      g_object_get (port, name, &value, nullptr);
      return value;
    }
    return fallback;
  };
  auto bool_property = [&] (const char *name, int given) -> gint32 {
    // 0 counts as given here, so --bias=off overrides a property that is on.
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
  // A null text is reported as having no value, since a std::string must not be built from null.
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
  // One deadline covers the whole count: with 7 bytes wanted in 1000 ms, bytes that trickle in do
  // not extend the wait. The loop body runs before the test, so a time-out of 0 still polls the
  // port once.
  const gint64 deadline = g_get_monotonic_time () + gint64 (timeout_ms) * 1000;
  guint got = 0;
  do {
    const gint64 left_us = deadline - g_get_monotonic_time ();
    // Rounded up, so that 400 us left becomes 1 ms and not a read without waiting; past the
    // deadline it is 0.
    const int left = left_us > 0 ? static_cast<int> ((left_us + 999) / 1000) : 0;
    // In slices, so that an interrupt ends a long wait at once.
    const gint n = ptz_port_read (port, buffer + got, count - got, 0, MIN (left, kReadSliceMs));
    // Bytes already in hand outweigh a failure: after 3 bytes the result is 3, and -1 is returned
    // just when nothing had arrived.
    if (n < 0)
      return got > 0 ? static_cast<gint> (got) : -1;
    // Clamped to the room left, so GOT cannot pass COUNT and the offset into BUFFER stays inside
    // it.
    got += static_cast<guint> (n > static_cast<gint> (count - got) ? count - got : n);
    if (n == 0 && got < count && left > 0)
      g_usleep (2000); // a port that does not wait for data
  } while (got < count && g_get_monotonic_time () < deadline && !interrupted);
  return static_cast<gint> (got);
}

// Sleeps MS milliseconds, or less when interrupted.
void sleep_unless_interrupted (guint ms)
{
  // Slept in slices of at most kReadSliceMs, because the signal handler does no more than set the
  // flag: a wait of 5000 ms takes about fifty slices.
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
  // Each round waits first and then tries, so the server gets 100 ms even before attempt 1.
  guint delay_ms = kReconnectFirstMs;
  for (long long attempt = 1; !interrupted; ++attempt) {
    sleep_unless_interrupted (delay_ms);
    if (interrupted)
      break;
    const gint opened = ptz_port_open (port);
    // Connected means open and, if the plan has a lock, locked again: a refused lock counts as a
    // failed attempt, and the port is closed before the next one.
    bool ok = plan.kind->open_succeeded ? plan.kind->open_succeeded (opened) : opened >= 0;
    if (ok && plan.lock)
      ok = ptz_port_lock (port, *plan.lock, nullptr, 0, nullptr) != FALSE;
    report.event ("reconnect", { { "attempt", attempt },
                                 { "after_ms", static_cast<long long> (delay_ms) },
                                 { "connected", ok },
                                 { "status", std::string (status_name (port->status)) } });
    if (ok)
      return true;
    // Undone in the same order as at the start of the function, so the next attempt begins from an
    // unlocked and closed port.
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
    // A property without a value gives words, so that the error reads "open serial 1 (no device)".
    // A port without the property yields an empty string, and the caller then leaves the brackets
    // out.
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

// Runs the plan: create, configure, open, lock, send, read or watch,
// unlock, close.
int run (Plan &plan, Report &report)
{
  const Kind &kind = *plan.kind;
  std::string error;
  // Reused as a stopwatch: the timed steps set it just before their port call, and the event that
  // follows reports the time since.
  gint64 started = g_get_monotonic_time ();
  PTZPort *created = kind.create (plan.settings, error);
  if (created == nullptr) {
    report.error (("create " + plan.label).c_str (), error.empty () ? "no port made" : error);
    return kExitRefused;
  }
  // Takes over the reference from create (); CREATED stays usable as a plain pointer until this
  // goes out of scope at the return.
  ptz::GObjectPtr<PTZPort> port (created);
  // Counted up before the weak reference is set, so the count cannot fall below zero;
  // wait_for_ports () waits on it after this function ends.
  live_ports++;
  g_object_weak_ref (G_OBJECT (created), on_port_finalized, nullptr);
  report.event ("create",
                { { "kind", std::string (kind.name) },
                  { "type", std::string (G_OBJECT_TYPE_NAME (created)) },
                  { "byte_stream", created->byte_stream != FALSE } },
                nullptr, 0, elapsed_ms (started));
  ptz_port_set_open_callback (created, on_opened, &report);
  ptz_port_set_close_callback (created, on_closed, &report);

  // A local serial port is configured once open, so that the record meets
  // the device at once: what it does not take fails the configuration and
  // is never stored.  The other ports send their record while opening.
  const bool local_serial = is_local_serial (kind);
  // The port's own cause when it refuses the record (a serial port refuses
  // it whole and leaves its line as it was).
  std::string config_cause;
  // Returns false when the record is refused outright and the error has been printed. For a local
  // serial port a refusal by the port itself still returns true: its cause waits in config_cause
  // until the line can be read back.
  const auto configure = [&] () {
    fill_config (created, plan);
    if (local_serial) {
      const std::string refusal = serial_refusal (plan.settings.index, plan.config);
      if (!refusal.empty ()) {
        report.error (("config " + plan.label).c_str (), refusal);
        return false;
      }
    }
    started = g_get_monotonic_time ();
    ptz::ErrorSlot config_error;
    const bool taken = ptz_port_config_checked (created, &plan.config, config_error.out ());
    report.event ("config", config_fields (plan.config), nullptr, 0, elapsed_ms (started));
    if (taken)
      return true;
    config_cause = config_error.message ();
    if (local_serial)
      return true; // named below, with what the line holds
    report.error (("config " + plan.label).c_str (), config_cause);
    return false;
  };
  if (plan.configure && !local_serial && !configure ())
    return kExitRefused;

  started = g_get_monotonic_time ();
  // The library's own cause, for the error line: with --quiet the copies
  // of its log are not shown, and the reason for the exit status must be.
  ptz::ErrorSlot open_error;
  const gint opened = ptz_port_open_checked (created, open_error.out ());
  const double open_ms = elapsed_ms (started);
  // Kinds differ in what their open returns; without a test of its own a kind counts as open when
  // the result is not negative.
  const bool open_ok = kind.open_succeeded ? kind.open_succeeded (opened) : opened >= 0;
  report.event ("open",
                { { "result", static_cast<long long> (opened) },
                  { "fd", static_cast<long long> (created->fd) },
                  { "status", std::string (status_name (created->status)) } },
                nullptr, 0, open_ms);
  if (!open_ok) {
    // Name the device for the ports that have one, and why it failed.
    std::string what = "open " + plan.label;
    const std::string device = device_of (created);
    if (!device.empty ())
      what += " (" + device + ")";
    report.error (what.c_str (),
                  ptzport::open_failure_cause (created, device, opened, open_error.get ()));
    return kExitRefused;
  }

  int exit_code = kExitOk;
  // Records the failure and goes on instead of returning. The lock, send, request, read and watch
  // steps test exit_code and are skipped, while unlock and close still run.
  auto fail = [&] (const std::string &what, const std::string &message) {
    report.error (what.c_str (), message);
    exit_code = kExitRefused;
  };

  if (local_serial && plan.configure) {
    // False here comes from serial_refusal (), whose reason has already been printed, so just the
    // status is set.
    if (!configure ()) {
      exit_code = kExitRefused;
    } else {
      // The port's cause, then each setting of the record the line does
      // not hold, with the value it holds.
      std::string unreadable;
      // Compares the record with the device through its descriptor, which exists now that the port
      // is open. Suppose the port refuses 7 data bits and the line holds 8: the cause is printed,
      // followed by what the line keeps. Without a refusal a difference is a failure too, since
      // the call was taken but the value was not.
      const std::string kept
          = ptzport::serial_kept_otherwise (created->fd, plan.config, unreadable);
      if (!unreadable.empty ())
        fail ("config " + plan.label, unreadable);
      else if (!config_cause.empty ())
        fail ("config " + plan.label,
              config_cause + (kept.empty () ? "" : "; the line keeps " + kept));
      else if (!kept.empty ())
        fail ("config " + plan.label, "the device kept " + kept);
    }
  }
  // After a configuration the user sees what the device holds.
  if (local_serial && (plan.show || plan.configure) && !show_line_settings (created->fd, report))
    exit_code = kExitRefused;
  if (local_serial && plan.show)
    report.event ("rs485", ptzport::kernel_rs485_fields (created->fd));

  // Separate from plan.lock: set when the lock is granted, so a refused lock is not released at
  // the end.
  bool locked = false;
  if (exit_code == kExitOk && plan.lock && !plan.show) {
    std::vector<guint8> async (kMaxRead);
    guint async_len = 0;
    started = g_get_monotonic_time ();
    GBytes *early = nullptr;
    ptz::ErrorSlot lock_error;
    const gboolean granted = ptz_port_lock_checked (
        created, *plan.lock, static_cast<guint> (async.size ()), &early, lock_error.out ());
    const double lock_ms = elapsed_ms (started);
    if (early != nullptr) {
      gsize early_size = 0;
      const auto *early_data = static_cast<const guint8 *> (g_bytes_get_data (early, &early_size));
      // Early data is clipped to the buffer, whose size is also passed with the lock request, then
      // copied so that the bytes object can be freed before the event is printed.
      async_len = static_cast<guint> (MIN (early_size, async.size ()));
      if (async_len > 0)
        memcpy (async.data (), early_data, async_len);
      g_bytes_unref (early);
    }
    report.event ("lock",
                  { { "type", static_cast<long long> (*plan.lock) },
                    { "granted", granted != FALSE },
                    { "async_count", static_cast<long long> (async_len) } },
                  async_len ? async.data () : nullptr, async_len, lock_ms);
    if (granted)
      locked = true;
    else
      fail ("lock " + plan.label,
            "lock type " + std::to_string (*plan.lock) + " refused"
                + (lock_error ? std::string (": ") + lock_error.message () : std::string ()));
  }

  if (plan.show) {
    // Only what the device holds.
  } else if (exit_code == kExitOk && plan.send_bytes) {
    const guint count = static_cast<guint> (plan.bytes.size ());
    started = g_get_monotonic_time ();
    const gint written = ptz_port_write (created, plan.bytes.data (), count, 0, plan.timeout_ms);
    report.event ("write",
                  { { "count", static_cast<long long> (count) },
                    { "result", static_cast<long long> (written) } },
                  plan.bytes.data (), count, elapsed_ms (started));
    if (written != static_cast<gint> (count))
      fail ("write " + plan.label, written < 0 ? write_failure (created, plan)
                                               : "wrote " + std::to_string (written) + " of "
                                                     + std::to_string (count) + " bytes");
  }

  if (exit_code == kExitOk && plan.request) {
    // One named request is one port call: request.write picks between write and read, and
    // request.code goes where the raw-byte steps pass 0. The buffer comes from the kind's parser
    // and belongs to the plan.
    ptzport::Request &request = *plan.request;
    guint8 *buffer = request.buffer.data ();
    const guint size = static_cast<guint> (request.buffer.size ());
    started = g_get_monotonic_time ();
    // With use_data the port gets the pointer the parser left in data; SIZE is still that of the
    // buffer.
    gpointer argument = request.use_data ? request.data : buffer;
    const gint result = request.write
                            ? ptz_port_write (created, static_cast<const guint8 *> (argument), size,
                                              request.code, plan.timeout_ms)
                            : ptz_port_read (created, static_cast<guint8 *> (argument), size,
                                             request.code, plan.timeout_ms);
    const double request_ms = elapsed_ms (started);
    Fields fields = { { "request", request.name },
                      { "code", static_cast<long long> (request.code) },
                      { "result", static_cast<long long> (result) } };
    const bool ok = result >= 0;
    // A write shows the values that were parsed, whether or not it succeeded. A read is decoded
    // just after success, because otherwise the buffer cannot be taken for an answer.
    const Fields values = request.write          ? request.shown
                          : ok && request.decode ? request.decode (buffer)
                                                 : Fields {};
    fields.insert (fields.end (), values.begin (), values.end ());
    report.event (request.write ? "set" : "get", fields, nullptr, 0, request_ms);
    // Comes after the decoding, which reads the same buffer, and is limited to a read that
    // succeeded, so that there is something to release.
    if (ok && !request.write && request.release)
      request.release (buffer);
    if (!ok)
      fail (plan.label + " " + request.label, "the port refused request "
                                                  + std::to_string (request.code) + " (result "
                                                  + std::to_string (result) + ")");
  }

  if (exit_code == kExitOk && plan.read_count > 0 && !plan.watch) {
    std::vector<guint8> buffer (plan.read_count);
    started = g_get_monotonic_time ();
    // This program runs no main loop, so requests that came in during the earlier steps are served
    // here, before the blocking read.
    serve_bus ();
    const gint got = read_bytes (created, buffer.data (), plan.read_count, plan.timeout_ms);
    const guint shown = got > 0 ? static_cast<guint> (got) : 0;
    report.event ("read",
                  { { "requested", static_cast<long long> (plan.read_count) },
                    { "count", static_cast<long long> (got) } },
                  buffer.data (), shown, elapsed_ms (started));
    if (got < 0)
      fail ("read " + plan.label, "read failed");
    else if (static_cast<guint> (got) < plan.read_count)
      fail ("read " + plan.label, "timed out after " + std::to_string (plan.timeout_ms)
                                      + " ms with " + std::to_string (got) + " of "
                                      + std::to_string (plan.read_count) + " bytes");
  }

  if (exit_code == kExitOk && plan.watch) {
    const guint chunk = plan.read_count ? plan.read_count : kWatchChunk;
    // A wait of at most 200 ms keeps the loop turning for serve_bus () and the interrupt flag: 50
    // stays 50, while the default 1000 and also 0 become 200.
    const int wait_ms = plan.timeout_ms > 0 && plan.timeout_ms < 200 ? plan.timeout_ms : 200;
    std::vector<guint8> buffer (chunk);
    report.event ("watch", { { "chunk", static_cast<long long> (chunk) } });
    while (!interrupted) {
      serve_bus ();
      const gint got = ptz_port_read (created, buffer.data (), chunk, 0, wait_ms);
      // Tested before GOT is looked at: a signal can cut a read short, and the failure would
      // otherwise be taken for a lost connection and start a reconnection.
      if (interrupted)
        break;
      if (got < 0) {
        if (!reconnect (created, plan, report))
          break;
        continue;
      }
      if (got > 0) {
        const guint shown = static_cast<guint> (got) > chunk ? chunk : static_cast<guint> (got);
        report.event ("data", { { "count", static_cast<long long> (got) } }, buffer.data (), shown);
      } else if (!created->byte_stream || wait_ms == 0) {
        // Such a port may answer 0 at once without waiting; the 20 ms pause limits the loop to
        // about fifty reads a second.
        g_usleep (20000);
      }
    }
    report.event ("interrupted", {});
  }

  // Released while the port is still open. The type in the event is read afterwards, so it tells
  // what the port reports once the lock is given up.
  if (locked) {
    started = g_get_monotonic_time ();
    ptz_port_unlock (created);
    report.event ("unlock",
                  { { "lock_type", static_cast<long long> (ptz_port_get_lock_type (created)) } },
                  nullptr, 0, elapsed_ms (started));
  }
  started = g_get_monotonic_time ();
  const gint closed = ptz_port_close (created);
  report.event ("close",
                { { "result", static_cast<long long> (closed) },
                  { "status", std::string (status_name (created->status)) } },
                nullptr, 0, elapsed_ms (started));
  if (closed < 0)
    fail ("close " + plan.label, "close returned " + std::to_string (closed));
  // Cleared after the close, so that the closed event is still printed. It has to be done before
  // returning, because another holder may keep the port alive while the callbacks point at the
  // caller's Report.
  ptz_port_clear_open_callback (created);
  ptz_port_clear_close_callback (created);
  return exit_code;
}

} // namespace

int main (int argc, char **argv)
{
  Cli cli;
  gboolean show_version = FALSE;
  // Most entries point straight into CLI, so the parse fills it in place. The switches use a
  // callback instead, as they take an optional word and keep -1 for "not given".
  const GOptionEntry entries[]
      = { { "lock", 'l', 0, G_OPTION_ARG_STRING, &cli.lock,
            "Lock the port with TYPE (1-255 except 3) after opening", "TYPE" },
          { "read", 'r', 0, G_OPTION_ARG_STRING, &cli.read,
            "Read N bytes after sending (waits up to --timeout)", "N" },
          { "timeout", 't', 0, G_OPTION_ARG_STRING, &cli.timeout,
            "Time-out of reads and writes in milliseconds (default 1000)", "MS" },
          { "watch", 'w', 0, G_OPTION_ARG_NONE, &cli.watch,
            "Keep the port open and print what arrives until interrupted", nullptr },
          { "stdin", 's', 0, G_OPTION_ARG_NONE, &cli.from_stdin,
            "Send the raw bytes read from standard input", nullptr },
          { "show", 0, 0, G_OPTION_ARG_NONE, &cli.show,
            "serial: open the port, print the line settings and the kernel's RS-485 state "
            "the device holds, close",
            nullptr },
          { "json", 'j', 0, G_OPTION_ARG_NONE, &cli.json,
            "Print one JSON object per step (JSON Lines) instead of text", nullptr },
          { "quiet", 'q', 0, G_OPTION_ARG_NONE, &cli.quiet,
            "Do not copy the library's log messages to standard error", nullptr },
          { "device", 'd', 0, G_OPTION_ARG_FILENAME, &cli.device,
            "serial, coax, window: use device PATH instead of the configured one", "PATH" },
          { "host", 0, 0, G_OPTION_ARG_STRING, &cli.host,
            "remote: server address (implies --auto-conf=off)", "HOST" },
          { "port", 0, 0, G_OPTION_ARG_STRING, &cli.port,
            "remote: server TCP port (implies --auto-conf=off)", "PORT" },
          { "key-file", 0, 0, G_OPTION_ARG_FILENAME, &cli.key_file,
            "remote: read the authentication key from FILE", "FILE" },
          { "tls-ca", 0, 0, G_OPTION_ARG_FILENAME, &cli.tls_ca,
            "remote: run TLS 1.3, verifying the server against the CA certificates in FILE", "FILE" },
          { "tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &cli.tls_cert,
            "remote: client certificate chain for TLS (with --tls-key)", "FILE" },
          { "tls-key", 0, 0, G_OPTION_ARG_FILENAME, &cli.tls_key,
            "remote: private key of --tls-cert (no group or other access)", "FILE" },
          { "tls-server-name", 0, 0, G_OPTION_ARG_STRING, &cli.tls_server_name,
            "remote: name the server's certificate must hold (default: the server address)", "NAME" },
          { "auto-conf", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
            reinterpret_cast<gpointer> (parse_switch),
            "remote: ask the auto-configuration script for the server (on|off)", "on|off" },
          { "mode", 'm', 0, G_OPTION_ARG_STRING, &cli.mode,
            "Port mode: RS485, RS485_4, RS422, RS232 (serial, any letter case), coaxctrl (coax)", "MODE" },
          { "baud", 'b', 0, G_OPTION_ARG_STRING, &cli.baud,
            "Line speed in baud: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
            "115200, 230400, 460800 or 921600",
            "BAUD" },
          { "data-bits", 0, 0, G_OPTION_ARG_STRING, &cli.data_bits, "Data bits (7 or 8)", "N" },
          { "stop-bits", 0, 0, G_OPTION_ARG_STRING, &cli.stop_bits, "Stop bits (1 or 2)", "N" },
          { "parity", 0, 0, G_OPTION_ARG_STRING, &cli.parity, "None, Even, Odd, Mark or Space (any letter case)",
            "PARITY" },
          { "rtscts", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
            reinterpret_cast<gpointer> (parse_switch), "RTS/CTS flow control (on|off)", "on|off" },
          { "xonxoff", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
            reinterpret_cast<gpointer> (parse_switch), "XON/XOFF flow control (on|off)", "on|off" },
          { "bias", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
            reinterpret_cast<gpointer> (parse_switch), "RS-485 bias resistors (on|off)", "on|off" },
          { "termination", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
            reinterpret_cast<gpointer> (parse_switch), "RS-485 termination (on|off)", "on|off" },
          ptz::version_option (&show_version),
          { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr } };

  std::vector<std::string> args;
  {
    GOptionContext *context
        = g_option_context_new ("KIND [INDEX] [HEX...|REQUEST [ARG...]] - drive a PTZ port");
    // The &cli given here is what parse_switch () receives as DATA, which is why the entries are
    // added to a group and not directly to the context.
    GOptionGroup *group
        = g_option_group_new ("ptzport", "ptzport options", "Show ptzport options", &cli, nullptr);
    g_option_group_add_entries (group, entries);
    g_option_context_set_main_group (context, group);
    const std::string summary = kinds_summary ();
    g_option_context_set_summary (context, summary.c_str ());
    g_option_context_set_description (context, kDescription);
    ptz::ErrorSlot error;
    const gboolean parsed = g_option_context_parse (context, &argc, &argv, error.out ());
    // Freed before the result is looked at, so success and failure share one call; the message
    // lives in ERROR and outlasts the context.
    g_option_context_free (context);
    if (!parsed) {
      std::fprintf (stderr, "ptzport: usage: %s (see --help)\n", error.message ());
      return kExitUsage;
    }
    if (show_version)
      return ptz::print_version ("ptzport");
    // GOption has removed the options it knew; what stays is the kind and its words. It may leave
    // a "--" in place, which is dropped here so that an argument like -5 after it arrives alone.
    for (int i = 1; i < argc; i++)
      if (std::strcmp (argv[i], "--") != 0)
        args.emplace_back (argv[i]);
  }

  Plan plan;
  std::string error;
  if (!make_plan (cli, args, plan, error)) {
    std::fprintf (stderr, "ptzport: usage: %s\n", error.c_str ());
    return kExitUsage;
  }
  // Read after the plan has been accepted, so a usage error does not wait for input. A failure
  // here is status 1, not 2, because the command line was right.
  if (cli.from_stdin && !read_stdin (plan.bytes)) {
    std::fprintf (stderr, "ptzport: stdin: %s\n", g_strerror (errno));
    return kExitRefused;
  }

  // LOG_PERROR makes syslog () copy messages to standard error too. Set before run (), whose port
  // calls may log.
  openlog ("ptzport", cli.quiet ? 0 : LOG_PERROR, LOG_USER);
  // Installed after standard input has been read, so until then an interrupt ends the program in
  // the usual way. From here on it sets the flag, and run () still unlocks and closes. SA_RESTART
  // is not set, so a blocking call can return early with EINTR.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  sigaction (SIGINT, &action, nullptr);
  sigaction (SIGTERM, &action, nullptr);
  // A write to a connection or pipe whose other end is gone then fails with EPIPE instead of
  // ending the program before the port is unlocked and closed.
  signal (SIGPIPE, SIG_IGN);

  Report report (cli.json);
  const int exit_code = run (plan, report);
  wait_for_ports (10);
  // Printed after the wait for the port, so a reader of the JSON lines gets the final status as
  // the last event.
  if (cli.json)
    report.event ("exit", { { "status", static_cast<long long> (exit_code) } });
  closelog ();
  return exit_code;
}
