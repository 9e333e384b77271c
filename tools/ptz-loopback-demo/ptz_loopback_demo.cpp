// ptz-loopback-demo: a camera's PTZ stack on one machine, with no hardware
// and no system service.  It starts a private system bus, a Pelco-D head
// on a pseudo-terminal (ptz-head-sim) and, later, ptz-port-server owning
// that head, and drives the head the three ways a PTZ driver reaches it:
// through a serial port, through the port manager's client port and
// through an authenticated remote port.  After every move it asks the head
// where it is.  While the serial port is open it changes the line's baud
// rate over D-Bus with gdbus, as a configuration tool would.
//
// Every step prints what it did; the program exits 0 when every step did
// what it should, and 1 naming the step that did not.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <openssl/rand.h>
#include <gio/gio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ptz_hex.h"
#include "ptz_nonblocking.h"
#include "ptz_private_bus_config.h"
#include "ptz_spawn.h"
#include "ptz_syslog_interposers.h"
#include "ptz_version.h"
#include "ptzport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set once in main from --verbose; show_log_line and the failure report read it.
bool verbose = false;

// ------------------------------------------------------------ transcript

int step_number = 0;
// Kept beside step_number so that main can name the step in progress when a StepFailed reaches it.
std::string step_title;

// Carries the reason of a failed step up to main. Throwing unwinds the step, so its port owner and
// local objects are released on the way.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string format (const char *format, ...) G_GNUC_PRINTF (1, 2);
// The printf attribute sits on a separate declaration because GCC does not accept it on a
// definition. It makes the compiler check the arguments against the format, so std::string values
// must be passed with c_str ().
std::string format (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  std::string out = text;
  // The text comes from GLib's allocator and has been copied into the returned string, so it is
  // released here.
  g_free (text);
  return out;
}

// Call this first in each step: it advances the number and title that a later failure is reported
// under.
void step (const std::string &title)
{
  step_title = title;
  std::printf ("\n[%d] %s\n", ++step_number, title.c_str ());
  // Flushed after every line so that the transcript keeps its order and stays current when
  // standard output is a pipe or a file.
  std::fflush (stdout);
}

void say (const std::string &line)
{
  std::printf ("    %s\n", line.c_str ());
  std::fflush (stdout);
}

[[noreturn]] void fail (const std::string &why)
{
  throw StepFailed (why);
}

// The caller builds WHY before the condition is tested, even when it holds. A message may
// therefore only use values that are valid in both cases; expect_at, for instance, tests has_value
// () in one check before another one dereferences the optional.
void check (bool condition, const std::string &why)
{
  if (!condition)
    fail (why);
}

// Clock is the steady clock, so a change of the system time neither stretches nor shortens the
// demo's timeouts.
double seconds_since (Clock::time_point start)
{
  return std::chrono::duration<double> (Clock::now () - start).count ();
}

// ------------------------------------------------------------ child processes

// A program of the demo running in the background: standard output read
// line by line, standard error into a log file, stopped with SIGTERM.
class Child {
public:
  // Throws StepFailed when the pipe or the process cannot be made. The destructor does not run for
  // an object whose constructor threw, so that path closes the read end by hand.
  Child (const std::string &name, const std::vector<std::string> &argv, const std::string &log_path)
      : name_ (name), log_path_ (log_path)
  {
    int out[2];
    // Close-on-exec keeps both pipe ends out of programs started later. A stray copy of the write
    // end in another child would hold back end-of-file.
    if (pipe2 (out, O_CLOEXEC) != 0)
      fail ("pipe: " + std::string (strerror (errno)));
    const int log = open (log_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ptz::SpawnOptions options;
    options.stdout_fd = out[1];
    options.stderr_fd = log;
    // The demo's children go with it, also when it is killed.
    options.die_with_parent = true;
    // Lets a bare name such as dbus-daemon be found, while the demo's own tools are passed with
    // the path that tool () found.
    options.search_path = true;
    pid_ = ptz::spawn (argv, options);
    if (log >= 0)
      close (log);
    // The parent must drop its copy of the write end, or read_line would never see end-of-file
    // after the child exits.
    close (out[1]);
    if (pid_ < 0) {
      close (out[0]);
      fail ("fork: " + std::string (strerror (errno)));
    }
    out_ = out[0];
    // read_line depends on this: a blocking read would ignore its deadline.
    ptz::set_nonblocking (out_);
  }

  // Stopping twice is harmless, because stop () leaves nothing to signal once the process has been
  // reaped.
  ~Child () { stop (); }
  Child (const Child &) = delete;
  Child &operator= (const Child &) = delete;

  // The next line of standard output; empty after TIMEOUT_MS.
  std::string read_line (int timeout_ms)
  {
    const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
    for (;;) {
      // Complete lines already buffered are served before the pipe is read again. One read can
      // bring several lines, and the rest waits in buffered_ for later calls.
      const size_t end = buffered_.find ('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr (0, end);
        buffered_.erase (0, end + 1);
        return line;
      }
      char chunk[512];
      const ssize_t n = read (out_, chunk, sizeof chunk);
      if (n > 0) {
        buffered_.append (chunk, static_cast<size_t> (n));
        continue;
      }
      // End-of-file gives up at once, without waiting for the deadline. An empty result can thus
      // mean a timeout, a closed pipe or a blank line; the callers here treat all three as a
      // failed start.
      if (n == 0 || Clock::now () >= deadline)
        return {};
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  }

  // The log so far.
  std::string log () const
  {
    gchar *text = nullptr;
    // An unreadable log counts as empty, so that wait_for_log simply tries again.
    if (!g_file_get_contents (log_path_.c_str (), &text, nullptr, nullptr))
      return {};
    std::string out = text;
    g_free (text);
    return out;
  }

  // Waits until the log holds a line containing FRAGMENT; returns that line.
  std::string wait_for_log (const std::string &fragment, int timeout_ms)
  {
    const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
    for (;;) {
      // The whole file is read again on each pass and searched from its start. The first match
      // wins, so a fragment logged long before the call is found immediately.
      const std::string text = log ();
      const size_t at = text.find (fragment);
      if (at != std::string::npos) {
        // Widens the match to its whole line: from just after the previous newline, or the start
        // of the text, up to the next newline. A match on an unfinished last line returns what has
        // been written so far.
        const size_t newline = text.rfind ('\n', at);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        const size_t end = text.find ('\n', at);
        return text.substr (begin, end == std::string::npos ? std::string::npos : end - begin);
      }
      // Once the program has ended nothing more will be logged, so there is no point in waiting
      // for the deadline.
      if (Clock::now () >= deadline || !running ())
        return {};
      std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
  }

  bool running ()
  {
    if (pid_ <= 0)
      return false;
    int status = 0;
    // A successful waitpid also reaps the process, after which the system may reuse its number.
    // Forgetting the pid keeps a later stop () from signalling some unrelated process.
    if (waitpid (pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then SIGKILL after two seconds.  Returns the exit code, or
  // -1 when the program had to be killed or ended by a signal.
  int stop ()
  {
    // The pipe is closed whether or not the process still runs, and the -1 prevents a second close
    // of a descriptor number that may since belong to something else.
    if (out_ >= 0) {
      close (out_);
      out_ = -1;
    }
    if (pid_ <= 0)
      return exit_code_;
    kill (pid_, SIGTERM);
    int status = 0;
    // 200 polls with 10 ms between them make up the two seconds of grace.
    for (int i = 0; i < 200; i++) {
      if (waitpid (pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return exit_code_;
      }
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    kill (pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends as soon as the kernel has torn the
    // process down, and no zombie stays behind.
    waitpid (pid_, &status, 0);
    pid_ = -1;
    exit_code_ = -1;
    return exit_code_;
  }

  const std::string &name () const { return name_; }

private:
  std::string name_;
  std::string log_path_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  // Stays -1 until stop () has seen a normal exit.
  int exit_code_ = -1;
};

// ------------------------------------------------------------ library log

// The library reports to the system log.  The demo keeps it out of the
// machine's log and shows it in the transcript instead: this program
// defines syslog, so the library's calls land here.
void show_log_line (int priority, const char *format, va_list args) G_GNUC_PRINTF (2, 0);
// Prints one library message into the transcript. It has the va_list form of syslog's arguments
// because the macro below plugs it in behind the interposed calls.
void show_log_line (int priority, const char *format, va_list args)
{
  static const char *const names[] = { "emerg", "alert", "crit", "error",
                                       "warning", "notice", "info", "debug" };
  gchar *text = g_strdup_vprintf (format, args);
  // The mask drops the facility bits and leaves a level from 0 to 7, which is exactly the index
  // range of names.
  const int level = priority & LOG_PRIMASK;
  // Lower numbers are more severe. LOG_INFO is 6, so without --verbose only debug messages, level
  // 7, are dropped.
  if (verbose || level <= LOG_INFO)
    std::printf ("      log %s: %s\n", names[level], text);
  std::fflush (stdout);
  g_free (text);
}

} // namespace

// Stands outside the unnamed namespace because the functions it defines must have external linkage
// for the library's calls to reach them.
PTZ_DEFINE_SYSLOG_INTERPOSERS (show_log_line)

// The demo prints the log itself; there is no log to open.
extern "C" {
// Default visibility keeps the symbol exported even if the build hides symbols by default; a
// hidden one could not take the place of the C library's function for a shared library.
__attribute__ ((visibility ("default"))) void openlog (const char *, int, int) {}
__attribute__ ((visibility ("default"))) void closelog (void) {}
}

namespace {

// ------------------------------------------------------------ Pelco-D

constexpr guint8 kAddress = 1;
using Frame = std::array<guint8, 7>;

// The last byte of a frame: the sum of the five between sync and itself.
guint8 pelco_sum (const Frame &frame)
{
  // The cast keeps the sum modulo 256. Going to tilt -15 degrees sends 01 00 4D 86 C4, which adds
  // up to 0x198, so the last byte is 98.
  return static_cast<guint8> (frame[1] + frame[2] + frame[3] + frame[4] + frame[5]);
}

// Builds a complete frame for kAddress. Pan to 90 degrees is 9000 = 0x2328, which gives FF 01 00
// 4B 23 28 97.
Frame pelco (guint8 command1, guint8 command2, guint8 data1, guint8 data2)
{
  // The sum starts as 0 and is filled in afterwards, since pelco_sum needs the other bytes in
  // place.
  Frame frame = { 0xFF, kAddress, command1, command2, data1, data2, 0 };
  frame[6] = pelco_sum (frame);
  return frame;
}

std::string hex (const Frame &frame) { return ptz::hex_words (frame.data (), frame.size ()); }

// The order must match the rows of kAxes, because info () uses the enumerator's value as the
// index.
enum class Axis { Pan, Tilt, Zoom };

// What differs between the axes on the wire: the command byte that sets a position, the one that
// asks for it and the one that marks the answer.
struct AxisInfo {
  const char *name;
  guint8 set_command;
  guint8 query_command;
  guint8 answer_command;
};

constexpr AxisInfo kAxes[] = {
  { "pan", 0x4B, 0x51, 0x59 },
  { "tilt", 0x4D, 0x53, 0x5B },
  { "zoom", 0x4F, 0x55, 0x5D },
};

// Axis has exactly as many enumerators as kAxes has rows; a new axis needs an entry in both.
const AxisInfo &info (Axis axis) { return kAxes[static_cast<int> (axis)]; }

// Pan and tilt in hundredths of a degree (tilt negative below the horizon,
// sent modulo 360 degrees); zoom in steps 0 (wide) to 65535 (tele).
guint16 to_wire (Axis axis, int value)
{
  // A tilt of -1500 travels as 34500. Pan targets must already lie in 0 to 35999 and zoom in 0 to
  // 65535, as nothing is wrapped or clamped for them here.
  if (axis == Axis::Tilt && value < 0)
    value += 36000;
  return static_cast<guint16> (value);
}

int from_wire (Axis axis, guint16 value)
{
  // Reverses to_wire for tilt: 34500 becomes -1500, while 2000 and 18000 stay as they are. Pan is
  // left unsigned, so 27000 remains 270 degrees.
  if (axis == Axis::Tilt && value > 18000)
    return value - 36000;
  return value;
}

std::string describe (Axis axis, int value)
{
  if (axis == Axis::Zoom)
    return format ("zoom %d", value);
  // Internal values are whole hundredths, so that positions can be compared exactly; only the text
  // divides by 100, showing -1500 as -15.00.
  return format ("%s %.2f degrees", info (axis).name, value / 100.0);
}

// ------------------------------------------------------------ a head behind a port

// Drives the head through any byte-stream port with Pelco-D frames.
class HeadLink {
public:
  // Borrows both pointers. The port must outlive this object, which the sessions ensure by
  // declaring the port's owner before their HeadLink.
  HeadLink (const char *name, PTZPort *port) : name_ (name), port_ (port) {}

  // Writes one frame and fails the step unless the port took all of it. An empty MEANING keeps the
  // frame out of the transcript, which move_to relies on while it polls.
  void send (const Frame &frame, const std::string &meaning)
  {
    const gint written = ptz_port_write (port_, frame.data (), frame.size (), 0, 1000);
    // Printed before the result is checked, so that the transcript shows the frame whose write
    // failed.
    if (meaning.size ())
      say (format ("%-7s > %s   %s", name_, hex (frame).c_str (), meaning.c_str ()));
    check (written == static_cast<gint> (frame.size ()),
           format ("write of %zu bytes to the %s port returned %d", frame.size (), name_, written));
  }

  // The next valid frame from the head within TIMEOUT_MS.
  std::optional<Frame> receive (int timeout_ms)
  {
    const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
    for (;;) {
      // Drop bytes before a sync byte, and frames with a wrong sum.
      while (!input_.empty () && input_[0] != 0xFF)
        input_.erase (input_.begin ());
      // Frames already buffered are examined before the deadline, so a complete one is returned
      // even when no time is left.
      if (input_.size () >= 7) {
        Frame frame;
        std::copy (input_.begin (), input_.begin () + 7, frame.begin ());
        // A matching sum is not enough: the frame must also carry the head's address, otherwise it
        // is treated like a damaged one.
        if (pelco_sum (frame) == frame[6] && frame[1] == kAddress) {
          input_.erase (input_.begin (), input_.begin () + 7);
          return frame;
        }
        // Drops only the sync byte, because a real frame may begin inside these seven bytes. With
        // a stray FF in front of a good frame, the first attempt reads FF as the address, one byte
        // goes, and the next attempt starts at the true sync byte.
        input_.erase (input_.begin ());
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ()).count ();
      // Also keeps a zero or negative timeout from ever being passed to the port's read.
      if (left <= 0)
        return std::nullopt;
      // Ask for exactly the bytes still missing: the ports return as soon
      // as that many arrived.
      guint8 buffer[7];
      // Between 1 and 7, since input_ holds fewer than seven bytes here. The request therefore
      // fits the buffer and never reaches past the frame being completed.
      const guint wanted = static_cast<guint> (7 - input_.size ());
      const gint n = ptz_port_read (port_, buffer, wanted, 0, static_cast<gint> (left));
      // Zero bytes is no error; the loop tries again until the deadline. Only a negative count
      // fails the step.
      check (n >= 0, format ("read from the %s port failed", name_));
      input_.insert (input_.end (), buffer, buffer + n);
    }
  }

  // Asks the head for one position; nullopt when it does not answer.
  std::optional<int> query (Axis axis, bool show, int timeout_ms = 1000)
  {
    const Frame question = pelco (0, info (axis).query_command, 0, 0);
    send (question, show ? format ("where is %s?", info (axis).name) : "");
    for (;;) {
      // Every frame waited for gets the full TIMEOUT_MS, so skipped answers lengthen the whole
      // query.
      const std::optional<Frame> answer = receive (timeout_ms);
      if (!answer)
        return std::nullopt;
      if ((*answer)[3] != info (axis).answer_command)
        continue; // an answer to an earlier question
      // The high byte comes first: 23 28 is 0x2328, or 9000.
      const int value = from_wire (axis, static_cast<guint16> ((*answer)[4] << 8 | (*answer)[5]));
      if (show)
        say (format ("%-7s < %s   %s", name_, hex (*answer).c_str (),
                     describe (axis, value).c_str ()));
      return value;
    }
  }

  // Commands a position and asks until the head is there.
  void move_to (Axis axis, int target)
  {
    const guint16 wire = to_wire (axis, target);
    send (pelco (0, info (axis).set_command, static_cast<guint8> (wire >> 8),
                 static_cast<guint8> (wire & 0xFF)),
          "go to " + describe (axis, target));
    const auto start = Clock::now ();
    int asked = 0;
    std::optional<int> at;
    // The limit is tested between queries, so a query already under way may run a little past the
    // 15 seconds.
    while (seconds_since (start) < 15) {
      // Polled silently, or each move would fill the transcript with question and answer frames;
      // the summary below gives the number of queries instead.
      at = query (axis, false);
      asked++;
      check (at.has_value (), format ("the head did not answer a %s query through the %s port",
                                      info (axis).name, name_));
      if (*at == target)
        break;
      // Leaves the head time to move and keeps the line from being flooded with queries.
      std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    check (at && *at == target,
           format ("the head stopped at %s instead of %s",
                   describe (axis, at.value_or (0)).c_str (), describe (axis, target).c_str ()));
    say (format ("%-7s   the head reports %s after %.1f s (%d queries)", name_,
                 describe (axis, *at).c_str (), seconds_since (start), asked));
  }

  // Asks for a position and checks it.
  void expect_at (Axis axis, int expected)
  {
    const std::optional<int> at = query (axis, true);
    check (at.has_value (), format ("the head did not answer through the %s port", name_));
    check (*at == expected,
           format ("the head reports %s, expected %s", describe (axis, *at).c_str (),
                   describe (axis, expected).c_str ()));
  }

private:
  // Only the pointer is kept, so the name must be a string literal or otherwise outlive this
  // object.
  const char *name_;
  PTZPort *port_;
  // Bytes received but not yet used. They survive between calls, so a frame cut off by one timeout
  // can be completed by the next receive.
  std::vector<guint8> input_;
};

// ------------------------------------------------------------ the demo

struct Paths {
  // The steps fill this in as they go: start_head sets head_link and start_server sets key_file,
  // so the steps that read them must come later.
  std::string dir;         // private temporary directory, removed at the end
  std::string tools;       // where the demo's programs are
  std::string head_link;   // the head's device
  std::string key_file;    // the remote server's key
  std::string socket_prefix;
};

std::string tool (const Paths &paths, const std::string &name)
{
  // A build tree has tools/NAME/NAME, an installation NAME in one directory.
  const std::string built = paths.tools + "/" + name + "/" + name;
  // The nested path is tried first. In a build tree TOOLS/NAME is itself a directory, and
  // directories usually pass an executable test too.
  if (g_file_test (built.c_str (), G_FILE_TEST_IS_EXECUTABLE))
    return built;
  const std::string installed = paths.tools + "/" + name;
  if (g_file_test (installed.c_str (), G_FILE_TEST_IS_EXECUTABLE))
    return installed;
  // Does not return, which is why no return statement follows.
  fail ("cannot find " + name + " under " + paths.tools);
}

std::string own_directory ()
{
  // The link names the running binary whatever the working directory or argv[0] is. If it cannot
  // be read, the current directory is used.
  gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
  gchar *dir = g_path_get_dirname (self ? self : ".");
  std::string out = dir;
  g_free (self);
  g_free (dir);
  return out;
}

// Installed, the other programs are beside this one in bin/; in a build
// tree each has its own directory beside this one's.
std::string default_tools_directory ()
{
  const std::string own = own_directory ();
  const std::string beside = own + "/ptz-head-sim";
  // From tools/ptz-loopback-demo the parent is tools, where tool () then finds
  // ptz-head-sim/ptz-head-sim.
  return g_file_test (beside.c_str (), G_FILE_TEST_IS_EXECUTABLE) ? own : own + "/..";
}

void write_file (const std::string &path, const std::string &contents, int mode)
{
  // MODE takes effect only when the file is created, less the umask; an existing file keeps its
  // permissions.
  const int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check (fd >= 0, "cannot write " + path + ": " + strerror (errno));
  // A short write counts as a failure as well. The outcome is kept in ok so that the file is
  // closed before check can throw.
  const bool ok =
      write (fd, contents.data (), contents.size ()) == static_cast<ssize_t> (contents.size ());
  close (fd);
  check (ok, "cannot write " + path);
}

// Runs the main loop until CONDITION holds or TIMEOUT_MS passed.
template <typename Condition> bool iterate_until (Condition condition, int timeout_ms)
{
  const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  // The condition is tested before the deadline, so one that already holds succeeds whatever the
  // timeout. It runs on every pass and may do work of its own, as the pipe reading in
  // run_serving_bus does.
  while (!condition ()) {
    if (Clock::now () >= deadline)
      return false;
    // The iteration does not block, so the condition and the deadline keep being looked at. The
    // short sleep, taken only when nothing was dispatched, avoids a busy loop.
    if (!g_main_context_iteration (nullptr, FALSE))
      std::this_thread::sleep_for (std::chrono::milliseconds (5));
  }
  return true;
}

// Asks the bus daemon itself whether somebody holds NAME. A failed call counts as not owned, which
// makes the function suitable for polling.
bool bus_name_has_owner (GDBusConnection *bus, const char *name)
{
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new ("(s)", name), G_VARIANT_TYPE ("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get (reply, "(b)", &owned);
    g_variant_unref (reply);
  }
  return owned;
}

// Runs a command to completion while the main loop keeps serving the bus,
// so that the command can talk to this process's own bus objects.
int run_serving_bus (const std::vector<std::string> &argv, std::string &output)
{
  // These pointers borrow the strings in argv, which must stay unchanged until the spawn call
  // returns; GLib needs the null at the end.
  std::vector<gchar *> args;
  for (const auto &arg : argv)
    args.push_back (const_cast<gchar *> (arg.c_str ()));
  args.push_back (nullptr);
  GPid pid = 0;
  gint out_fd = -1;
  GError *error = nullptr;
  // DO_NOT_REAP_CHILD is required for the child watch below to receive the exit status. Standard
  // error is discarded, so OUTPUT holds only what the command printed on standard output.
  if (!g_spawn_async_with_pipes (nullptr, args.data (), nullptr,
                                 static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH
                                                           | G_SPAWN_DO_NOT_REAP_CHILD
                                                           | G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error)) {
    // With no process to speak for itself, the spawn error takes the place of the output, and
    // callers can print it the same way.
    output = error->message;
    g_error_free (error);
    return -1;
  }
  struct Wait {
    bool done = false;
    gint status = 0;
  } wait;
  // The callback is dispatched by the main loop, so done can only change while iterate_until runs.
  // It writes into wait on this stack frame, which must still exist at that moment.
  g_child_watch_add (pid, [] (GPid, gint status, gpointer data) {
    auto *w = static_cast<Wait *> (data);
    w->status = status;
    w->done = true;
  }, &wait);
  // A blocking read would stop the main loop while the command waits for this process to answer it
  // on the bus, and neither side could go on.
  ptz::set_nonblocking (out_fd);
  const bool ended = iterate_until ([&] {
    char chunk[256];
    ssize_t n;
    // The pipe is emptied before done is looked at, so text written just before the exit is still
    // collected. Emptying it on each pass also keeps the command from stalling on a full pipe.
    while ((n = read (out_fd, chunk, sizeof chunk)) > 0)
      output.append (chunk, static_cast<size_t> (n));
    return wait.done;
  }, 20000);
  close (out_fd);
  g_spawn_close_pid (pid);
  if (!ended) {
    kill (pid, SIGKILL);
    // After the kill the loop runs on so that the watch can deliver the exit and reap the child
    // before wait goes out of scope.
    iterate_until ([&] { return wait.done; }, 2000);
    return -1;
  }
  while (!output.empty () && output.back () == '\n')
    output.pop_back ();
  // 0 is a normal exit with code 0 and 1 any other ending; -1, returned above, means not started
  // or timed out.
  return g_spawn_check_wait_status (wait.status, nullptr) ? 0 : 1;
}

std::string shell_quote (const std::vector<std::string> &argv)
{
  std::string out;
  for (const auto &arg : argv) {
    gchar *quoted = g_shell_quote (arg.c_str ());
    // Only arguments with characters special to a shell are shown quoted, which keeps the
    // transcript readable: --system stays bare, <19200> becomes '<19200>'.
    const bool plain = arg.find_first_of (" '\"<>()|&;$\\*?") == std::string::npos;
    out += (out.empty () ? "" : " ") + (plain ? arg : std::string (quoted));
    g_free (quoted);
  }
  return out;
}

// The gdbus command line that calls METHOD of the standard properties
// interface for PROPERTY of the port object KIND/NAME ("Serial", "Ser1"),
// as a configuration tool would.
std::vector<std::string> gdbus_property (const std::string &kind, const std::string &name,
                                         const char *method, const char *property)
{
  // The property name comes last so that a caller of Set can append the new value, while Get is
  // complete as returned. Bus name, object path and interface are all built from the same KIND.
  return { "gdbus", "call", "--system", "--dest", "com.korvi.PTZ.Port." + kind + "." + name,
           "--object-path", "/com/korvi/PTZ/Port/" + kind + "/" + name, "--method",
           std::string ("org.freedesktop.DBus.Properties.") + method, "com.korvi.PTZ.Port." + kind,
           property };
}

speed_t line_speed (int fd)
{
  termios attributes {};
  // B0 stands for a failed query. It equals neither B9600 nor B19200, so the comparisons in
  // serial_session then simply fail.
  if (tcgetattr (fd, &attributes) != 0)
    return B0;
  return cfgetospeed (&attributes);
}

// ------------------------------------------------------------ steps

std::unique_ptr<Child> start_bus (const Paths &paths)
{
  step ("a private system bus");
  const std::string config = paths.dir + "/system-bus.conf";
  write_file (config, ptz::private_bus_config (paths.dir + "/system_bus_socket"), 0644);
  // With --nofork the daemon stays the direct child that stop () can signal and wait for.
  // --print-address=1 writes its address to standard output, where read_line picks it up.
  const std::vector<std::string> argv = { "dbus-daemon", "--config-file=" + config, "--nofork",
                                          "--nopidfile", "--print-address=1" };
  auto bus = std::make_unique<Child> ("dbus-daemon", argv, paths.dir + "/dbus-daemon.log");
  const std::string address = bus->read_line (10000);
  check (!address.empty (), "dbus-daemon did not start: " + bus->log ());
  // Must happen before anything connects to the system bus. This process, gdbus and the programs
  // started later all take the address from the environment.
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str (), TRUE);
  say ("$ " + shell_quote (argv));
  say ("system bus for this demo: " + address);
  return bus;
}

// Runs before the first port is created and before the head and the server are started, so that
// this process and those children all see the same settings.
void redirect_fixed_paths (Paths &paths)
{
  step ("the library's fixed paths, redirected into the demo's directory");
  paths.socket_prefix = paths.dir + "/portmanagerdsocket";
  const std::pair<const char *, std::string> redirects[] = {
    { "PTZPORT_SETTINGS_FILE", paths.dir + "/settings.conf" },
    { "PTZPORT_SHELL_SETTINGS_FILE", paths.dir + "/shell-settings" },
    { "PTZPORT_PARAMETER_FILE", paths.dir + "/parameters.conf" },
    { "PTZPORT_PORTMANAGER_SOCKET", paths.socket_prefix },
    { "PTZPORT_SERIAL_SETUP", paths.dir + "/no-serial-setup" },
    { "PTZPORT_AUTOCONF_SCRIPT", paths.dir + "/no-autoconf-script" },
    { "PTZPORT_AUTH_KEY_FILE", paths.dir + "/no-fallback-key" },
  };
  for (const auto &[name, value] : redirects) {
    g_setenv (name, value.c_str (), TRUE);
    say (format ("%s=%s", name, value.c_str ()));
  }
}

std::unique_ptr<Child> start_head (Paths &paths)
{
  step ("the PTZ head: ptz-head-sim on a pseudo-terminal, understanding 19200 baud only");
  paths.head_link = paths.dir + "/head";
  const std::vector<std::string> argv = { tool (paths, "ptz-head-sim"), "--link", paths.head_link,
                                          "--print-path", "--baud", "19200", "--address", "1" };
  auto head = std::make_unique<Child> ("ptz-head-sim", argv, paths.dir + "/ptz-head-sim.log");
  // The printed path doubles as the signal that the head is ready, so nothing opens the link
  // before it exists.
  const std::string device = head->read_line (10000);
  check (!device.empty (), "ptz-head-sim did not start: " + head->log ());
  say ("$ " + shell_quote ({ "ptz-head-sim", "--link", paths.head_link, "--baud", "19200" }));
  say ("head at " + device + ", linked as " + paths.head_link);
  return head;
}

// RS-485, 8N1 at BAUD; the texts are literals the record only borrows.
PTZPortConfig rs485_record (gint baud)
{
  // The empty braces zero every member that is not set below.
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  // The record's members are plain gchar pointers, hence the cast. They point at literals, so
  // nobody may free or modify them through this record.
  record.port_mode = const_cast<gchar *> ("RS485");
  record.baud_rate = baud;
  record.data_bits = 8;
  record.stop_bits = 1;
  record.parity = const_cast<gchar *> ("None");
  return record;
}

void on_serial_reconfigured (PTZPort *, gpointer record, gpointer)
{
  // The signal passes the record as an untyped pointer; it is only read here, during the emission.
  const auto *config = static_cast<const PTZPortConfig *> (record);
  say (format ("signal serial-port-reconfigured: %d baud, %d data bits, %d stop bits",
               config->baud_rate, config->data_bits, config->stop_bits));
}

void serial_session (const Paths &paths)
{
  step ("driver session 1: through the serial port (PTZPortSerial on the head's line)");
  say ("ptz_port_serial_new (1), device " + paths.head_link);
  PTZPort *port = ptz_port_serial_new (1);
  check (port != nullptr, "ptz_port_serial_new (1) returned nothing");
  // Drops the port's reference on every way out, including a failed check. It is declared before
  // head, and so destroyed after it.
  std::unique_ptr<PTZPort, decltype (&g_object_unref)> owner (port, g_object_unref);
  g_object_set (port, "device", paths.head_link.c_str (), nullptr);
  g_signal_connect (port, "serial-port-reconfigured", G_CALLBACK (on_serial_reconfigured), nullptr);

  // Deliberately not the head's 19200 baud: the session first shows that the mismatch silences the
  // head, then repairs it over the bus.
  PTZPortConfig record = rs485_record (9600);
  say ("config: RS485, 9600 baud, 8N1 (a pseudo-terminal has no RS-485 driver: the driver "
       "requests fail, harmlessly)");
  ptz_port_config (port, &record);
  say ("open " + paths.head_link);
  check (ptz_port_open (port) >= 0, "the serial port did not open " + paths.head_link);
  check (line_speed (port->fd) == B9600, "the line is not at 9600 baud after open");

  HeadLink head ("serial", port);
  say ("at 9600 baud the head does not understand the driver:");
  // Here silence is the success. The wait is cut to 700 ms because it always runs to its end when
  // all goes well.
  check (!head.query (Axis::Pan, true, 700).has_value (),
         "the head answered at 9600 baud although it understands 19200 only");
  say ("        (no answer)");

  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  check (bus != nullptr, "no connection to the private system bus");
  // The name can only be waited for with the main loop running, so the check is repeated between
  // iterations for up to five seconds.
  const bool published = iterate_until (
      [&] { return bus_name_has_owner (bus, "com.korvi.PTZ.Port.Serial.Ser1"); }, 5000);
  // Released before the check, which may throw and would otherwise leave the reference behind.
  g_object_unref (bus);
  check (published, "the serial port is not on the bus as com.korvi.PTZ.Port.Serial.Ser1");
  say ("the port is on the bus as com.korvi.PTZ.Port.Serial.Ser1; a configuration tool "
       "sets its baud rate while the driver keeps it open:");
  std::vector<std::string> gdbus = gdbus_property ("Serial", "Ser1", "Set", "BaudRate");
  // gdbus reads values in GVariant text form, where the angle brackets make the number a variant,
  // the type Properties.Set expects.
  gdbus.push_back ("<19200>");
  say ("$ " + shell_quote (gdbus));
  std::string output;
  const int status = run_serving_bus (gdbus, output);
  // An empty reply is printed by gdbus as (), which is not worth a line in the transcript.
  if (!output.empty () && output != "()")
    say (output);
  check (status == 0, "gdbus could not set BaudRate: " + output);
  // The property write runs in this process's main loop; let it finish.
  iterate_until ([&] { return line_speed (port->fd) == B19200; }, 3000);
  gint baud = 0;
  g_object_get (port, "baud_rate", &baud, nullptr);
  check (baud == 19200, format ("the port's baud_rate is %d after the bus write", baud));
  check (line_speed (port->fd) == B19200, "the line is not at 19200 baud after the bus write");
  say ("baud_rate is now 19200, and so is the open line");

  // The first answered query proves that the line now works, and nothing has moved the head yet.
  // The moves that follow leave pan at 9000, which client_session expects to find.
  head.expect_at (Axis::Pan, 0);
  head.move_to (Axis::Pan, 9000);
  head.move_to (Axis::Tilt, 2000);
  head.move_to (Axis::Zoom, 30000);
  head.expect_at (Axis::Pan, 9000);
  check (ptz_port_close (port) == 0, "closing the serial port failed");
  say ("close");
}

// The server's log line containing FRAGMENT, without the program's prefix.
std::string server_line (Child &server, const std::string &fragment)
{
  const std::string line = server.wait_for_log (fragment, 3000);
  check (!line.empty (), "the server did not log \"" + fragment + "\":\n" + server.log ());
  // The program's prefix ends in "]: ", three characters that are skipped: "name[12]: ready"
  // becomes "server: ready". A line without that mark is shown whole.
  const size_t at = line.find ("]: ");
  return "server: " + (at == std::string::npos ? line : line.substr (at + 3));
}

std::unique_ptr<Child> start_server (Paths &paths, int &tcp_port)
{
  step ("ptz-port-server owning the head: port-manager role on a Unix socket, remote-server "
        "role on TCP with a key");
  paths.key_file = paths.dir + "/remote.key";
  // A fresh random key for this run, readable by its owner only.
  guint8 random[16];
  // RAND_bytes reports success with exactly 1; anything else must not lead to a key made of an
  // unfilled buffer.
  if (RAND_bytes (random, sizeof random) != 1)
    fail ("no random bytes for the key");
  // The 16 bytes become 47 characters, two hex digits each with single spaces between. The
  // trailing newline belongs to the file, not the key, and read_key strips it.
  write_file (paths.key_file, ptz::hex_words (random, sizeof random) + "\n", 0600);
  // Index 0 has to match the 0 that client_session passes to ptz_port_client_new. The TCP port is
  // given as 0, and the one really in use is read from the log.
  const std::vector<std::string> argv
      = { tool (paths, "ptz-port-server"), "--foreground", "--stderr", "--device",
          paths.head_link, "--index", "0", "--unix", "--tcp", "--port", "0", "--key-file",
          paths.key_file };
  auto server =
      std::make_unique<Child> ("ptz-port-server", argv, paths.dir + "/ptz-port-server.log");
  say ("$ " + shell_quote ({ "ptz-port-server", "--device", paths.head_link, "--index", "0",
                             "--unix", "--tcp", "--port", "0", "--key-file", paths.key_file }));
  const std::string tcp = server->wait_for_log ("listening on tcp ", 10000);
  check (!tcp.empty (), "ptz-port-server did not start: " + server->log ());
  const size_t at = tcp.find (" port ");
  // Skips the six characters of " port " and lets atoi stop at the first non-digit. A line without
  // that text yields -1, which the check below rejects.
  tcp_port = at == std::string::npos ? -1 : std::atoi (tcp.c_str () + at + 6);
  check (tcp_port > 0, "no TCP port in: " + tcp);
  const std::string unix_line = server->wait_for_log ("listening on unix socket ", 5000);
  const std::string bus_line
      = server->wait_for_log ("acquired bus name com.korvi.PTZ.Port.P0.Manager", 5000);
  // Both lines must be there before a client starts: one shows that the socket is listening, the
  // other that the bus name is taken.
  check (!unix_line.empty () && !bus_line.empty (),
         "ptz-port-server is not serving the port-manager role: " + server->log ());
  for (const auto *fragment :
       { "listening on tcp ", "listening on unix socket ", "acquired bus name" })
    say (server_line (*server, fragment));
  return server;
}

void client_session (Child &server)
{
  step ("driver session 2: through the port manager (PTZPortClient 0 on the Unix socket)");
  PTZPort *port = ptz_port_client_new (0);
  std::unique_ptr<PTZPort, decltype (&g_object_unref)> owner (port, g_object_unref);
  PTZPortConfig record = rs485_record (19200);
  say ("config: asks the port manager over the bus to enable its PTZ server");
  // Configuring comes before opening. The next line waits for the server's log to confirm that its
  // PTZ server was enabled before the connection is tried.
  ptz_port_config (port, &record);
  say (server_line (server, "PtzServerEnabled set to true"));
  check (ptz_port_open (port) >= 0,
         format ("the client port did not open (status %d)", port->status));
  check (port->status == PTZ_PORT_STATUS_OK, "the client port's status is not OK after open");
  say ("open: connected, configuration sent");
  check (ptz_port_lock (port, 1, nullptr, 0, nullptr), "the client port did not get the lock");
  say ("lock 1: granted");

  HeadLink head ("client", port);
  say ("the head is where the serial session left it:");
  // A different route to the same head, so finding pan at 9000 shows that the position belongs to
  // the head and not to the port. This session leaves pan at 18000 and tilt at -1500 for the next
  // one.
  head.expect_at (Axis::Pan, 9000);
  head.move_to (Axis::Pan, 18000);
  head.move_to (Axis::Tilt, -1500);
  ptz_port_unlock (port);
  say ("unlock");
  check (ptz_port_close (port) == 0, "closing the client port failed");
  say ("close");
}

std::string read_key (const Paths &paths)
{
  gchar *text = nullptr;
  check (g_file_get_contents (paths.key_file.c_str (), &text, nullptr, nullptr),
         "cannot read the key");
  std::string key = text;
  g_free (text);
  // The property must hold exactly the key's characters, so the newline written by start_server is
  // removed.
  while (!key.empty () && key.back () == '\n')
    key.pop_back ();
  return key;
}

void remote_session (const Paths &paths, int tcp_port, Child &server)
{
  step ("driver session 3: through an authenticated remote port (PTZPortRemote 0 over TCP)");
  say ("ptz_port_remote_new (0)");
  PTZPort *port = ptz_port_remote_new (0);
  check (port != nullptr, "ptz_port_remote_new (0) returned nothing");
  std::unique_ptr<PTZPort, decltype (&g_object_unref)> owner (port, g_object_unref);
  say (format ("server 127.0.0.1 port %d; first with a wrong key", tcp_port));
  g_object_set (port, "auto_conf", FALSE, "server_addr", "127.0.0.1", "port", tcp_port,
                "auth_key", "not-the-key", nullptr);
  // Here a refusal is the success. The status check that follows makes sure that the key was the
  // reason, and not, say, a failed connection.
  check (ptz_port_open (port) < 0, "the remote port opened with a wrong key");
  check (port->status == PTZ_PORT_STATUS_AUTH_FAILED,
         format ("a wrong key left status %d, not PTZ_PORT_STATUS_AUTH_FAILED", port->status));
  say ("open: refused, status PTZ_PORT_STATUS_AUTH_FAILED");
  say (server_line (server, "authentication failed"));
  say ("a configuration tool sets the right key (from " + paths.key_file
       + ") over the bus; the port reopens by itself:");
  const std::string key = read_key (paths);
  std::vector<std::string> set_key = gdbus_property ("Remote", "R0", "Set", "AuthKey");
  // Shown as the command a tool would run, without the key itself.
  say ("$ " + shell_quote (set_key) + " \"<'$(cat " + paths.key_file + ")'>\"");
  // The single quotes make the value a GVariant string inside the variant. The key consists of hex
  // digits and spaces, so nothing in it needs escaping.
  set_key.push_back ("<'" + key + "'>");
  std::string output;
  check (run_serving_bus (set_key, output) == 0, "gdbus could not set AuthKey: " + output);
  // Nothing here calls ptz_port_open again. The property write is handled in this process's main
  // loop, so the loop must run until the status changes.
  iterate_until ([&] { return port->status == PTZ_PORT_STATUS_OK; }, 3000);
  check (port->status == PTZ_PORT_STATUS_OK && port->fd >= 0,
         format ("the remote port did not reopen with the right key (status %d)", port->status));
  say ("open: challenge answered, status PTZ_PORT_STATUS_OK");
  say (server_line (server, "authenticated"));
  const std::vector<std::string> get_key = gdbus_property ("Remote", "R0", "Get", "AuthKey");
  say ("the key can be written over the bus, never read back:");
  say ("$ " + shell_quote (get_key));
  check (run_serving_bus (get_key, output) != 0, "the bus gave the key back: " + output);
  say ("        (refused by the bus)");
  check (ptz_port_lock (port, 1, nullptr, 0, nullptr), "the remote port did not get the lock");
  say ("lock 1: granted");

  HeadLink head ("remote", port);
  // Pan and tilt must be where client_session left them, now read through a third route.
  head.expect_at (Axis::Pan, 18000);
  head.expect_at (Axis::Tilt, -1500);
  head.move_to (Axis::Pan, 27000);
  // 65535 is the largest value the two data bytes can carry, FF FF on the wire.
  head.move_to (Axis::Zoom, 65535);
  // Tilt is asked for again to show that moving pan and zoom did not disturb it.
  head.expect_at (Axis::Tilt, -1500);
  ptz_port_unlock (port);
  say ("unlock");
  check (ptz_port_close (port) == 0, "closing the remote port failed");
  say ("close");
}

void stop_all (std::vector<std::unique_ptr<Child>> &children)
{
  step ("shutting down");
  // Last started, first stopped: the server goes before the head it drives, and the bus goes last.
  for (auto it = children.rbegin (); it != children.rend (); ++it) {
    const int code = (*it)->stop ();
    say (format ("%s stopped (exit status %d)", (*it)->name ().c_str (), code));
    // Throws at the first unclean exit. The children not yet reached are then stopped by their
    // destructors when main clears the list.
    check (code == 0, (*it)->name () + " did not exit cleanly:\n" + (*it)->log ());
  }
  children.clear ();
}

void remove_tree (const std::string &dir)
{
  GDir *handle = g_dir_open (dir.c_str (), 0, nullptr);
  if (handle == nullptr)
    return;
  while (const gchar *name = g_dir_read_name (handle)) {
    // Links are removed and never followed. The demo's directory holds the head's link to a
    // device, and a link to a directory must not lead the deletion outside.
    const std::string path = dir + "/" + name;
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)
        && !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK))
      remove_tree (path);
    else
      g_unlink (path.c_str ());
  }
  g_dir_close (handle);
  // Works only on an empty directory, so it has to come after the loop.
  g_rmdir (dir.c_str ());
}

} // namespace

// Returns 2 for bad usage before anything has been created. From the temporary directory on,
// success and a failed step share the same clean-up at the end.
int main (int argc, char **argv)
{
  gchar *tools_dir = nullptr;
  gboolean keep = FALSE;
  gboolean verbose_option = FALSE;
  gboolean show_version = FALSE;
  GOptionEntry entries[] = {
    { "tools", 't', 0, G_OPTION_ARG_FILENAME, &tools_dir,
      "Directory of ptz-head-sim and ptz-port-server (a build's tools/ or an installed bin/; "
      "default: next to this program)",
      "DIR" },
    { "keep", 'k', 0, G_OPTION_ARG_NONE, &keep, "Keep the demo's directory (logs, key, settings)",
      nullptr },
    { "verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose_option,
      "Show the library's debug messages too", nullptr },
    ptz::version_option (&show_version),
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *context = g_option_context_new ("- a PTZ camera on loopback");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_set_description (
      context,
      "Starts a private system bus, ptz-head-sim and ptz-port-server in a temporary\n"
      "directory and drives the head through a serial port, the port-manager\n"
      "client port and an authenticated remote port, changing the serial line's\n"
      "baud rate over D-Bus with gdbus on the way.  Touches no hardware, no\n"
      "system service and no file outside that directory.\n"
      "\n"
      "Exit status: 0 when every step did what it should, 1 when one did not\n"
      "(the step is named), 2 for bad usage.");
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error)) {
    std::fprintf (stderr, "ptz-loopback-demo: %s\n", error->message);
    g_error_free (error);
    g_option_context_free (context);
    return 2;
  }
  g_option_context_free (context);
  if (show_version) {
    g_free (tools_dir);
    return ptz::print_version ("ptz-loopback-demo");
  }
  verbose = verbose_option;
  // A write to a peer that has gone away then returns an error, which check can report, instead of
  // ending the demo without clean-up.
  signal (SIGPIPE, SIG_IGN);

  Paths paths;
  paths.tools = tools_dir ? tools_dir : default_tools_directory ();
  g_free (tools_dir);
  // Creates a fresh directory under the system's temporary directory, replacing the X's with
  // random characters, so several runs can exist side by side.
  gchar *dir = g_dir_make_tmp ("ptz-loopback-XXXXXX", nullptr);
  if (dir == nullptr) {
    std::fprintf (stderr, "ptz-loopback-demo: cannot make a temporary directory\n");
    return 1;
  }
  paths.dir = dir;
  g_free (dir);
  std::printf ("ptz-loopback-demo: a PTZ camera on loopback, in %s\n", paths.dir.c_str ());

  // Declared outside the try block so that the handler can still read the children's logs.
  std::vector<std::unique_ptr<Child>> children;
  int result = 0;
  try {
    // The order matters: the bus address must be set before the head, the ports and the server use
    // it, and each session expects the positions left by the one before.
    children.push_back (start_bus (paths));
    redirect_fixed_paths (paths);
    children.push_back (start_head (paths));
    serial_session (paths);
    int tcp_port = -1;
    children.push_back (start_server (paths, tcp_port));
    client_session (*children.back ());
    remote_session (paths, tcp_port, *children.back ());
    stop_all (children);
    std::printf ("\nptz-loopback-demo: all %d steps passed\n", step_number);
  } catch (const StepFailed &failure) {
    std::printf ("\nptz-loopback-demo: FAILED at step %d (%s): %s\n", step_number,
                 step_title.c_str (), failure.what ());
    // Read while the Child objects still exist; clearing the list comes afterwards.
    for (auto &child : children)
      if (!child->log ().empty () && verbose)
        std::printf ("--- %s log:\n%s\n", child->name ().c_str (), child->log ().c_str ());
    result = 1;
  }
  // After a failure this stops whatever still runs; after success the list is already empty. It
  // must come before remove_tree, because the children use files in that directory.
  children.clear ();
  if (keep)
    std::printf ("ptz-loopback-demo: kept %s\n", paths.dir.c_str ());
  else
    remove_tree (paths.dir);
  return result;
}
