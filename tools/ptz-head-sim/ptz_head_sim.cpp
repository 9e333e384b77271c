// ptz-head-sim: a pan-tilt-zoom head on a pseudo-terminal, speaking
// Pelco-D, Pelco-P or VISCA.
//
// The program creates a pseudo-terminal, names its device side (printed,
// and optionally linked), and plays the head on the other side.  The
// protocol engine (protocol.h) turns the bytes into motions of the head's
// model (head_model.h) and answers; this file moves bytes between the
// terminal and the engine, sends the answers through the faults the
// script asks for (fault_script.h), and serves the live view (http_view.h).
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fault_script.h"
#include "http_view.h"
#include "protocol.h"
#include "ptz_nonblocking.h"
#include "ptz_raii.h"
#include "ptz_version.h"
#include "sim_log.h"

namespace {

using headsim::Answer;
using headsim::log_line;

// How often a motion is checked for its end while a completion waits.
constexpr guint kTickMs = 10;

// The state that the GLib callbacks here share. They get it as a plain pointer, so the one Sim in
// main must stay where it is until the last source is removed. They all run from one main loop and
// so need no lock.
struct Sim {
  // The head reads and writes master; slave serves only to look at the line settings. Both are
  // plain copies of descriptors that the UniqueFd objects in main own and close.
  int master = -1;
  int slave = -1;
  int required_baud = 0; // 0: any line speed
  std::unique_ptr<headsim::Engine> engine;
  headsim::AnswerFaults faults;
  // Answers held back by a late fault, in order, with the time each is due.
  std::deque<std::pair<gint64, Answer>> outbox;
  // Source ids, 0 when there is no such source. A callback that ends its own source also sets the
  // id to 0, because GLib complains when g_source_remove gets an id that is already gone.
  guint outbox_timer = 0;
  guint tick_timer = 0;
  guint read_watch = 0;
  GMainLoop *loop = nullptr;
};

// Compares the rate set on the line with the required one. Settings that cannot be read count as a
// match, a rate outside the table as a mismatch.
bool line_speed_matches (const Sim &sim)
{
  if (sim.required_baud == 0)
    return true;
  // The device side's attributes are what the driver set on its line.
  termios attributes {};
  // Terminal settings belong to the device and not to a descriptor, so this descriptor shows what
  // the driver set through its own.
  if (tcgetattr (sim.slave, &attributes) != 0)
    return true;
  // On Linux the B constants are codes, not rates, so the number from --baud cannot be compared
  // with them directly. With --baud 4800 and a line at B9600 the table yields 9600, and the result
  // is false.
  static constexpr struct {
    speed_t code;
    int baud;
  } speeds[] = { { B1200, 1200 },   { B2400, 2400 },     { B4800, 4800 },
                 { B9600, 9600 },   { B19200, 19200 },   { B38400, 38400 },
                 { B57600, 57600 }, { B115200, 115200 }, { B230400, 230400 } };
  const speed_t code = cfgetospeed (&attributes);
  for (const auto &entry : speeds)
    if (entry.code == code)
      return entry.baud == sim.required_baud;
  return false;
}

// Writes one answer in a single call and records it for the view only when all its bytes went out.
// A failed or short write is logged and not tried again.
void write_answer (Sim &sim, const Answer &answer)
{
  // Formatted before the write, so that no other call can change errno between a failing write and
  // the log line.
  const std::string text = headsim::hex (answer.bytes);
  const ssize_t written = write (sim.master, answer.bytes.data (), answer.bytes.size ());
  if (written != static_cast<ssize_t> (answer.bytes.size ())) {
    log_line ("answer %s not sent: %s", text.c_str (),
              written < 0 ? g_strerror (errno) : "short write");
    return;
  }
  if (headsim::verbose)
    log_line ("sent %s", text.c_str ());
  sim.engine->record (g_get_monotonic_time (), true, answer.bytes, answer.meaning);
}

gboolean on_outbox_due (gpointer data);

// Sends what is due from the outbox and waits for the next one.
void flush_outbox (Sim &sim)
{
  const gint64 now = g_get_monotonic_time ();
  // Only the front is tested, which keeps the order even when a later entry has an earlier due
  // time: after "late 500" and then "late 100", the second answer still waits for the first.
  while (!sim.outbox.empty () && sim.outbox.front ().first <= now) {
    write_answer (sim, sim.outbox.front ().second);
    sim.outbox.pop_front ();
  }
  // The timer is always set anew for the current front, so at most one is pending however often
  // answers are queued.
  if (sim.outbox_timer)
    g_source_remove (sim.outbox_timer);
  sim.outbox_timer = 0;
  if (!sim.outbox.empty ()) {
    // Rounds microseconds up to whole milliseconds: 1500 left gives 2 ms. Rounding down would wake
    // the timer before the answer is due and cost another round.
    const gint64 wait_ms = (sim.outbox.front ().first - now + 999) / 1000;
    sim.outbox_timer
        = g_timeout_add (static_cast<guint> (wait_ms > 0 ? wait_ms : 1), on_outbox_due, &sim);
  }
}

gboolean on_outbox_due (gpointer data)
{
  auto &sim = *static_cast<Sim *> (data);
  // Cleared first, so that flush_outbox does not remove the source that is being dispatched; the
  // return value ends it, and flush_outbox may already have stored the id of the next one.
  sim.outbox_timer = 0;
  flush_outbox (sim);
  return G_SOURCE_REMOVE;
}

// Sends ANSWERS through the faults the script set: dropped, corrupted,
// held back.  An answer never overtakes one held back before it.
void send_answers (Sim &sim, std::vector<Answer> answers)
{
  const gint64 now = g_get_monotonic_time ();
  for (auto &answer : answers) {
    // A dropped answer does not use up a corruption. With drop 1 and corrupt 1 set, the first of
    // three answers vanishes, the second is corrupted and the third goes out unchanged.
    if (sim.faults.drop_left > 0) {
      sim.faults.drop_left--;
      log_line ("answer %s dropped (script)", headsim::hex (answer.bytes).c_str ());
      continue;
    }
    if (sim.faults.corrupt_left > 0) {
      sim.faults.corrupt_left--;
      const std::string before = headsim::hex (answer.bytes);
      sim.engine->corrupt (answer);
      answer.meaning += " (corrupted by the script)";
      log_line ("answer %s corrupted to %s (script)", before.c_str (),
                headsim::hex (answer.bytes).c_str ());
    }
    // The direct way is open only while nothing is queued. After "late 500" and then "late 0", a
    // new answer is due at once but still joins the queue behind the one held back.
    if (sim.faults.late_ms == 0 && sim.outbox.empty ()) {
      write_answer (sim, answer);
      continue;
    }
    sim.outbox.emplace_back (now + static_cast<gint64> (sim.faults.late_ms) * 1000,
                             std::move (answer));
  }
  // Arms the timer for new entries, and sends at once if the front has already come due.
  if (!sim.outbox.empty ())
    flush_outbox (sim);
}

gboolean on_tick (gpointer data);

// Starts the periodic tick when the engine waits for a motion to end. The test of tick_timer keeps
// a second command during a motion from starting a second timer.
void watch_motion (Sim &sim)
{
  if (sim.engine->waiting () && !sim.tick_timer)
    sim.tick_timer = g_timeout_add (kTickMs, on_tick, &sim);
}

gboolean on_tick (gpointer data)
{
  auto &sim = *static_cast<Sim *> (data);
  send_answers (sim, sim.engine->tick (g_get_monotonic_time ()));
  // The timer runs only while an answer is outstanding, so an idle head does not wake every 10 ms.
  // The next received bytes start it again through watch_motion.
  if (sim.engine->waiting ())
    return G_SOURCE_CONTINUE;
  sim.tick_timer = 0;
  return G_SOURCE_REMOVE;
}

// Takes at most 512 bytes a call; if more are waiting, the main loop calls again. A frame may be
// split between two reads, and the engine is handed the pieces as they come.
gboolean on_readable (gint fd, GIOCondition, gpointer data)
{
  auto &sim = *static_cast<Sim *> (data);
  guint8 buffer[512];
  const ssize_t count = read (fd, buffer, sizeof buffer);
  if (count > 0) {
    send_answers (
        sim, sim.engine->receive (buffer, static_cast<size_t> (count), g_get_monotonic_time ()));
    // After receive, because the bytes just handled may have started a motion whose completion is
    // still owed.
    watch_motion (sim);
  } else if (count < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
    log_line ("reading the terminal failed: %s", g_strerror (errno));
    // Returning G_SOURCE_REMOVE destroys the watch, so the id is cleared to keep main from
    // removing it again.
    sim.read_watch = 0;
    g_main_loop_quit (sim.loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Carries out one script command. A new value replaces the old one and is not added: "drop 3"
// followed by "drop 1" leaves one to drop. The lateness is not counted down and holds until the
// next late command.
void apply_fault (Sim &sim, const headsim::ScriptCommand &command)
{
  // Cuts off any fraction, so 2.7 counts as 2; the speed case uses the uncut value, where a factor
  // such as 0.5 matters.
  const int count = static_cast<int> (command.value);
  switch (command.fault) {
  case headsim::Fault::Drop:
    sim.faults.drop_left = count;
    break;
  case headsim::Fault::Late:
    sim.faults.late_ms = count;
    break;
  case headsim::Fault::Corrupt:
    sim.faults.corrupt_left = count;
    break;
  case headsim::Fault::Busy:
    sim.engine->busy_left = count;
    break;
  case headsim::Fault::Speed:
    // The model is brought up to the present before the factor changes, so that the part of a
    // motion already past is reckoned at the old speed.
    sim.engine->head.advance (g_get_monotonic_time ());
    sim.engine->head.speed_factor = command.value;
    break;
  case headsim::Fault::Wait:
    break;
  }
}

// GLib calls this from the main loop and not in signal context, so logging is allowed. The source
// is kept because main removes it by id at the end.
gboolean on_signal (gpointer data)
{
  auto &sim = *static_cast<Sim *> (data);
  log_line ("stopping");
  g_main_loop_quit (sim.loop);
  return G_SOURCE_CONTINUE;
}

// Printed by --help below the options. The backslashes of the printf example are doubled here so
// that the user sees single ones; its sum is octal 001 + 121 = 122, that is 01 + 51 = 52 in hex.
const char *kDescription
    = "Plays a pan-tilt-zoom head on a pseudo-terminal that it creates.  Drivers\n"
      "open the device named on standard output (or the --link path) as a serial\n"
      "line.  ptz-head-sim(1) lists every command with its exact answer bytes.\n"
      "\n"
      "Pelco-D (the default): FF ADDR CMD1 CMD2 DATA1 DATA2 SUM, SUM = ADDR+CMD1+\n"
      "CMD2+DATA1+DATA2 modulo 256.  Frames with a wrong sum or another address\n"
      "are ignored; the parser resynchronises on the next FF.\n"
      "Pelco-P: A0 ADDR-1 CMD1 CMD2 DATA1 DATA2 AF XOR, XOR of the seven bytes\n"
      "before it; the same commands and answers as Pelco-D.\n"
      "\n"
      "Understood (both Pelco framings):\n"
      "  standard command (CMD2 even): bits 02 pan right, 04 left, 08 tilt up,\n"
      "    10 down, 20 zoom tele, 40 wide; DATA1 pan speed 00-3F (1 degree/s per\n"
      "    step, 40 and above turbo, 100 degrees/s), DATA2 tilt speed 00-3F;\n"
      "    all bits clear: stop\n"
      "  03/05/07 set, clear, go to preset DATA2 (1-255)\n"
      "  25 zoom speed DATA2 0-3 (16384 zoom steps/s per speed step plus one)\n"
      "  4B/4D/4F go to pan, tilt, zoom position DATA1:DATA2\n"
      "  51/53/55 query pan, tilt, zoom; answered with 59/5B/5D frames\n"
      "Positions: pan 0-35999 hundredths of a degree; tilt -9000..9000 (up is\n"
      "positive) sent modulo 36000; zoom 0 (wide) to 65535 (tele).\n"
      "\n"
      "VISCA (--protocol visca, address 1-7): 8x ... FF, answers y0 ... FF with\n"
      "y = address + 8.  Address set 88 30 01 FF, IF_Clear, cancel 8x 2z FF;\n"
      "acknowledgement y0 4z FF and completion y0 5z FF per socket z (1-2), the\n"
      "completion of a move to a position when the motion ends; errors y0 60 02\n"
      "FF syntax, y0 60 03 FF buffer full, y0 6z 41 FF not executable now.\n"
      "  01 06 01 VV WW 0Y 0Z pan-tilt drive (Y 1 left 2 right 3 stop, Z 1 up\n"
      "    2 down 3 stop; VV 01-18 at 5 degrees/s, WW 01-14 at 4.5 degrees/s)\n"
      "  01 06 02/03 VV WW 0p0p0p0p 0t0t0t0t absolute/relative, 01 06 04 home,\n"
      "    01 06 05 reset; 01 04 07 00/02/03/2p/3p zoom stop/tele/wide/variable,\n"
      "    01 04 47 0p0q0r0s zoom direct; 01 04 3F 00/01/02 pp memory reset/set/\n"
      "    recall (pp 00-7F); 01 04 00 02/03 power on/off\n"
      "  09 06 12, 09 04 47, 09 04 00 inquire pan-tilt, zoom, power\n"
      "Positions: signed 16-bit, one step 0.075 degrees; pan -2267..2267\n"
      "(+-170 degrees), tilt -400..1200 (-30..+90 degrees), zoom 0000-4000.\n"
      "\n"
      "Faults (--script FILE, - for standard input; one command a line):\n"
      "  drop N, late MS, corrupt N, busy N, speed FACTOR, wait MS\n"
      "\n"
      "Examples:\n"
      "  ptz-head-sim --link /tmp/head --address 1\n"
      "  printf '\\377\\001\\000\\121\\000\\000\\122' > /tmp/head   # query pan\n"
      "  ptz-head-sim --link /tmp/head --protocol visca --http 127.0.0.1:8080\n"
      "\n"
      "Exit status: 0 after SIGTERM or SIGINT, 1 when the terminal cannot be\n"
      "created or the view cannot listen, 2 for bad usage.";

} // namespace

// Checks the options and loads a script file before it creates anything, so bad usage ends with
// status 2 and leaves no trace. Then it opens the terminal, starts the view, installs the
// handlers, publishes the device and runs the loop.
int main (int argc, char **argv)
{
  gint address = 1;
  gint baud = 0;
  gchar *link_path = nullptr;
  gchar *protocol_text = nullptr;
  gchar *http_text = nullptr;
  gchar *script_path = nullptr;
  gboolean print_path = FALSE;
  gboolean verbose_option = FALSE;
  gboolean show_version = FALSE;
  const GOptionEntry entries[] = {
    { "address", 'a', 0, G_OPTION_ARG_INT, &address,
      "Answer frames for ADDRESS (1-255, VISCA 1-7; default 1)", "ADDRESS" },
    { "protocol", 'P', 0, G_OPTION_ARG_STRING, &protocol_text,
      "Speak PROTOCOL: pelco-d (default), pelco-p or visca", "PROTOCOL" },
    { "link", 'l', 0, G_OPTION_ARG_FILENAME, &link_path,
      "Make PATH a symbolic link to the terminal device (removed on exit)", "PATH" },
    { "print-path", 'p', 0, G_OPTION_ARG_NONE, &print_path,
      "Print the terminal device path on standard output (the default when no --link)", nullptr },
    { "baud", 'b', 0, G_OPTION_ARG_INT, &baud,
      "Understand frames only while the driver's line is set to BAUD (default: any)", "BAUD" },
    { "http", 'H', 0, G_OPTION_ARG_STRING, &http_text,
      "Serve the live view and /state on ADDRESS:PORT (ADDRESS 127.0.0.1 when left out)",
      "ADDRESS:PORT" },
    { "script", 's', 0, G_OPTION_ARG_FILENAME, &script_path,
      "Inject the faults of FILE (- for commands on standard input)", "FILE" },
    { "verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose_option, "Log every frame received and sent",
      nullptr },
    ptz::version_option (&show_version),
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
  };
  // Own the strings that GLib allocated, while the raw pointers above stay in use until main
  // returns. They take over before the parse result is checked, so the early returns free them
  // too.
  ptz::GCharPtr link_owner, protocol_owner, http_owner, script_owner;
  {
    GOptionContext *context = g_option_context_new ("- a PTZ head on a pseudo-terminal");
    g_option_context_add_main_entries (context, entries, nullptr);
    g_option_context_set_description (context, kDescription);
    ptz::ErrorSlot error;
    const gboolean parsed = g_option_context_parse (context, &argc, &argv, error.out ());
    g_option_context_free (context);
    link_owner.reset (link_path);
    protocol_owner.reset (protocol_text);
    http_owner.reset (http_text);
    script_owner.reset (script_path);
    if (!parsed) {
      log_line ("%s (see --help)", error.message ());
      return 2;
    }
  }
  if (show_version)
    return ptz::print_version ("ptz-head-sim");
  // Parsing removes the options it knows from argv, so what remains after the program name is a
  // stray argument.
  if (argc > 1) {
    log_line ("unexpected argument \"%s\" (see --help)", argv[1]);
    return 2;
  }
  headsim::Protocol protocol = headsim::Protocol::PelcoD;
  if (protocol_text && !headsim::protocol_from_name (protocol_text, &protocol)) {
    log_line ("--protocol \"%s\" is none of pelco-d, pelco-p, visca", protocol_text);
    return 2;
  }
  // A VISCA answer starts with address + 8 in the upper half of a byte: 7 gives F0, and 8 would no
  // longer fit. A Pelco address is a whole byte.
  const int highest_address = protocol == headsim::Protocol::Visca ? 7 : 255;
  if (address < 1 || address > highest_address) {
    log_line ("--address %d is outside 1-%d", address, highest_address);
    return 2;
  }
  if (baud < 0) {
    log_line ("--baud %d is not a line speed", baud);
    return 2;
  }
  // Parsed here only to report a malformed address as bad usage; the results are discarded, and
  // view.listen gets the text again later.
  if (http_text) {
    std::string host, error;
    int port = 0;
    if (!headsim::parse_listen_address (http_text, host, port, error)) {
      log_line ("--http \"%s\": %s", http_text, error.c_str ());
      return 2;
    }
  }
  headsim::verbose = verbose_option;

  // Declared before the script runner and the view, whose callbacks refer to it: locals are
  // destroyed in reverse order, so it outlives both.
  Sim sim;
  sim.required_baud = baud;
  sim.engine = headsim::make_engine (protocol, address, g_get_monotonic_time ());
  sim.engine->required_baud = baud;
  sim.engine->line_speed_ok = [&sim] { return line_speed_matches (sim); };

  headsim::ScriptRunner script (
      [&sim] (const headsim::ScriptCommand &command) { apply_fault (sim, command); });
  // Commands from standard input are not read until the device is published, while a file is
  // loaded now so that a mistake in it counts as bad usage.
  const bool script_from_input = script_path && std::strcmp (script_path, "-") == 0;
  if (script_path && !script_from_input) {
    std::string error;
    if (!script.load_file (script_path, error)) {
      log_line ("--script: %s", error.c_str ());
      return 2;
    }
  }

  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty (&master, &slave, name, nullptr, nullptr) != 0) {
    log_line ("creating the pseudo-terminal failed: %s", g_strerror (errno));
    return 1;
  }
  ptz::UniqueFd master_fd (master);
  // The device side stays open here, so the head survives drivers that
  // open and close the line.
  ptz::UniqueFd slave_fd (slave);
  // Raw mode passes all byte values unchanged. With the usual settings the terminal would echo the
  // head's answers back to it as input, turn 0D into 0A and hold bytes back until a line end.
  termios raw {};
  tcgetattr (slave, &raw);
  cfmakeraw (&raw);
  // The rate until a driver sets its own, so --baud 9600 is already met by a driver that leaves
  // the speed alone.
  cfsetspeed (&raw, B9600);
  tcsetattr (slave, TCSANOW, &raw);
  // A full terminal buffer then makes a write fail at once instead of stopping the whole loop
  // until a driver reads.
  ptz::set_nonblocking (master);
  sim.master = master;
  sim.slave = slave;

  // The view can have the engine ticked as well; answers that come due that way take the same path
  // through the faults and the outbox as those from on_tick.
  headsim::HttpView view (
      *sim.engine, [&sim] { send_answers (sim, sim.engine->tick (g_get_monotonic_time ())); });
  if (http_text) {
    std::string error;
    if (!view.listen (http_text, error)) {
      log_line ("the view cannot listen on %s: %s", http_text, error.c_str ());
      return 1;
    }
  }

  sim.loop = g_main_loop_new (nullptr, FALSE);
  sim.read_watch = g_unix_fd_add (master, G_IO_IN, on_readable, &sim);
  const guint term = g_unix_signal_add (SIGTERM, on_signal, &sim);
  const guint interrupt = g_unix_signal_add (SIGINT, on_signal, &sim);

  // The device is published only now, with the handlers in place: whoever
  // sees it may stop the head at once.
  bool published = true;
  if (link_path) {
    // symlink does not replace an existing path, so a link left from an earlier run has to go
    // first. The result is ignored because the path is often absent.
    unlink (link_path);
    if (symlink (name, link_path) != 0) {
      log_line ("linking %s to %s failed: %s", link_path, name, g_strerror (errno));
      published = false;
    }
  }
  if (published) {
    if (print_path || !link_path) {
      std::printf ("%s\n", name);
      if (http_text)
        std::printf ("%s\n", view.url ().c_str ());
      // Output to a pipe is buffered, and the loop below does not return until the head stops;
      // without the flush a program waiting for the path would get nothing.
      std::fflush (stdout);
    }
    if (protocol == headsim::Protocol::PelcoD)
      log_line ("head at address %d on %s%s%s", address, name, link_path ? ", linked from " : "",
                link_path ? link_path : "");
    else
      log_line ("%s head at address %d on %s%s%s", headsim::protocol_name (protocol), address, name,
                link_path ? ", linked from " : "", link_path ? link_path : "");
    if (http_text)
      log_line ("live view at %s", view.url ().c_str ());
    if (script_from_input)
      script.watch_standard_input ();
    script.start ();
    g_main_loop_run (sim.loop);
  }

  // An id of 0 was never set or has ended by itself. Answers still in the outbox are discarded
  // with it.
  if (sim.read_watch)
    g_source_remove (sim.read_watch);
  if (sim.tick_timer)
    g_source_remove (sim.tick_timer);
  if (sim.outbox_timer)
    g_source_remove (sim.outbox_timer);
  g_source_remove (term);
  g_source_remove (interrupt);
  g_main_loop_unref (sim.loop);
  // When the link could not be made, the loop was skipped but the sources above still had to be
  // removed.
  if (!published)
    return 1;
  if (link_path)
    unlink (link_path);
  return 0;
}
