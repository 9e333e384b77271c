// ptz-head-sim: a pan-tilt-zoom head speaking Pelco-D on a pseudo-terminal.
//
// The program creates a pseudo-terminal, names its device side (printed,
// and optionally linked), and plays the head on the other side: it parses
// 7-byte Pelco-D frames, moves pan, tilt and zoom at the commanded speeds,
// keeps presets, and answers the position queries.  Motion is computed
// from the monotonic clock whenever a frame arrives, so positions are exact
// for any timing of the driver.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ptz_raii.h"
#include "ptz_version.h"

namespace {

constexpr guint8 kSync = 0xFF;
constexpr size_t kFrameSize = 7;

// Extended commands (command 2, with command 1 zero).
constexpr guint8 kSetPreset = 0x03;
constexpr guint8 kClearPreset = 0x05;
constexpr guint8 kGoToPreset = 0x07;
constexpr guint8 kSetZoomSpeed = 0x25;
constexpr guint8 kSetPanPosition = 0x4B;
constexpr guint8 kSetTiltPosition = 0x4D;
constexpr guint8 kSetZoomPosition = 0x4F;
constexpr guint8 kQueryPan = 0x51;
constexpr guint8 kQueryTilt = 0x53;
constexpr guint8 kQueryZoom = 0x55;
constexpr guint8 kPanResponse = 0x59;
constexpr guint8 kTiltResponse = 0x5B;
constexpr guint8 kZoomResponse = 0x5D;

// Standard command 2 bits.
constexpr guint8 kPanRight = 0x02;
constexpr guint8 kPanLeft = 0x04;
constexpr guint8 kTiltUp = 0x08;
constexpr guint8 kTiltDown = 0x10;
constexpr guint8 kZoomTele = 0x20;
constexpr guint8 kZoomWide = 0x40;

// Units: pan and tilt in hundredths of a degree, zoom in 0 (wide) to
// 65535 (tele).  Speeds in units per second.
constexpr double kFullTurn = 36000.0;
constexpr double kTiltLimit = 9000.0;
constexpr double kZoomMax = 65535.0;
constexpr guint8 kMaxSpeed = 0x3F;
constexpr double kDegreePerStep = 100.0; // speed step 1 = 1 degree/s
constexpr double kPanTurbo = 10000.0;    // speed 0x40 and above: 100 degrees/s
constexpr double kZoomStep = 16384.0;    // per zoom-speed step (0..3) and second

bool verbose = false;

void log_line (const char *format, ...) G_GNUC_PRINTF (1, 2);
void log_line (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  std::fprintf (stderr, "ptz-head-sim: ");
  std::vfprintf (stderr, format, args);
  std::fputc ('\n', stderr);
  va_end (args);
}

std::string hex (const guint8 *bytes, size_t count)
{
  std::string out;
  char two[4];
  for (size_t i = 0; i < count; i++) {
    std::snprintf (two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    out += two;
  }
  return out;
}

guint8 checksum (const guint8 *frame)
{
  return static_cast<guint8> (frame[1] + frame[2] + frame[3] + frame[4] + frame[5]);
}

// One axis: either moving at a velocity (until a limit) or travelling to a
// target at a rate, or still.
struct Axis {
  double position = 0;
  double minimum = 0;
  double maximum = 0;
  bool wraps = false;  // pan: positions modulo one turn
  double velocity = 0; // signed, units per second
  std::optional<double> target;
  double target_rate = 0;

  void advance (double seconds)
  {
    if (target) {
      double distance = *target - position;
      if (wraps) {
        distance = std::fmod (distance, kFullTurn);
        if (distance > kFullTurn / 2)
          distance -= kFullTurn;
        else if (distance < -kFullTurn / 2)
          distance += kFullTurn;
      }
      const double step = target_rate * seconds;
      if (step >= std::fabs (distance)) {
        position = *target;
        target.reset ();
      } else {
        position += distance > 0 ? step : -step;
      }
    } else if (velocity != 0) {
      position += velocity * seconds;
    }
    if (wraps) {
      position = std::fmod (position, kFullTurn);
      if (position < 0)
        position += kFullTurn;
    } else if (position < minimum) {
      position = minimum;
      velocity = 0;
    } else if (position > maximum) {
      position = maximum;
      velocity = 0;
    }
  }

  void move (double units_per_second)
  {
    target.reset ();
    velocity = units_per_second;
  }

  void travel_to (double where, double rate)
  {
    velocity = 0;
    target = where;
    target_rate = rate;
  }
};

Axis make_axis (double minimum, double maximum, bool wraps)
{
  Axis axis;
  axis.minimum = minimum;
  axis.maximum = maximum;
  axis.wraps = wraps;
  return axis;
}

struct Position {
  double pan, tilt, zoom;
};

struct Head {
  guint8 address = 1;
  int required_baud = 0; // 0: any line speed
  int master = -1;
  int slave = -1;
  guint read_watch = 0;
  Axis pan = make_axis (0, kFullTurn, true);
  Axis tilt = make_axis (-kTiltLimit, kTiltLimit, false);
  Axis zoom = make_axis (0, kZoomMax, false);
  int zoom_speed = 3;
  gint64 last_update = 0;
  std::map<int, Position> presets;
  std::vector<guint8> pending; // bytes received, not yet a whole frame
  GMainLoop *loop = nullptr;

  double zoom_rate () const { return kZoomStep * (zoom_speed + 1); }

  void advance ()
  {
    const gint64 now = g_get_monotonic_time ();
    const double seconds = (now - last_update) / 1e6;
    last_update = now;
    pan.advance (seconds);
    tilt.advance (seconds);
    zoom.advance (seconds);
  }
};

// Tilt travels from -90 to +90 degrees (up is positive); on the wire an
// angle is an unsigned value modulo one turn, so -10.00 degrees is 35000.
guint16 wire_angle (double hundredths)
{
  long value = std::lround (hundredths);
  value %= 36000;
  if (value < 0)
    value += 36000;
  return static_cast<guint16> (value);
}

double angle_from_wire (guint16 value) { return value >= 18000 ? value - kFullTurn : value; }

double pan_speed (guint8 data) { return data > kMaxSpeed ? kPanTurbo : data * kDegreePerStep; }

double tilt_speed (guint8 data) { return (data > kMaxSpeed ? kMaxSpeed : data) * kDegreePerStep; }

void send_frame (Head &head, guint8 command2, guint16 value)
{
  guint8 frame[kFrameSize] = { kSync,
                               head.address,
                               0x00,
                               command2,
                               static_cast<guint8> (value >> 8),
                               static_cast<guint8> (value & 0xFF),
                               0 };
  frame[6] = checksum (frame);
  const ssize_t written = write (head.master, frame, sizeof frame);
  if (written != static_cast<ssize_t> (sizeof frame))
    log_line ("answer %s not sent: %s", hex (frame, sizeof frame).c_str (),
              written < 0 ? g_strerror (errno) : "short write");
  else if (verbose)
    log_line ("sent %s", hex (frame, sizeof frame).c_str ());
}

bool line_speed_matches (Head &head)
{
  if (head.required_baud == 0)
    return true;
  // The device side's attributes are what the driver set on its line.
  termios attributes {};
  if (tcgetattr (head.slave, &attributes) != 0)
    return true;
  static constexpr struct {
    speed_t code;
    int baud;
  } speeds[] = { { B1200, 1200 },   { B2400, 2400 },     { B4800, 4800 },
                 { B9600, 9600 },   { B19200, 19200 },   { B38400, 38400 },
                 { B57600, 57600 }, { B115200, 115200 }, { B230400, 230400 } };
  const speed_t code = cfgetospeed (&attributes);
  for (const auto &entry : speeds)
    if (entry.code == code)
      return entry.baud == head.required_baud;
  return false;
}

void standard_command (Head &head, guint8 command1, guint8 command2, guint8 data1, guint8 data2)
{
  double pan = 0, tilt = 0, zoom = 0;
  const bool right = command2 & kPanRight, left = command2 & kPanLeft;
  const bool up = command2 & kTiltUp, down = command2 & kTiltDown;
  const bool tele = command2 & kZoomTele, wide = command2 & kZoomWide;
  if (right != left)
    pan = right ? pan_speed (data1) : -pan_speed (data1);
  if (up != down)
    tilt = up ? tilt_speed (data2) : -tilt_speed (data2);
  if (tele != wide)
    zoom = tele ? head.zoom_rate () : -head.zoom_rate ();
  head.pan.move (pan);
  head.tilt.move (tilt);
  head.zoom.move (zoom);
  if (pan == 0 && tilt == 0 && zoom == 0)
    log_line ("stop");
  else
    log_line ("move: pan %+.2f, tilt %+.2f degrees/s, zoom %+.0f/s", pan / 100, tilt / 100, zoom);
  if (command1 != 0 || (command2 & 0x80))
    log_line ("focus, iris and camera bits %02x %02x ignored", command1, command2 & 0x80);
}

void extended_command (Head &head, guint8 command2, guint8 data1, guint8 data2)
{
  const guint16 value = static_cast<guint16> (data1 << 8 | data2);
  switch (command2) {
  case kSetPreset:
  case kClearPreset:
  case kGoToPreset: {
    if (data2 == 0) {
      log_line ("preset 0 does not exist; command %02x ignored", command2);
      return;
    }
    if (command2 == kSetPreset) {
      head.presets[data2] = { head.pan.position, head.tilt.position, head.zoom.position };
      log_line ("preset %d set: pan %.2f, tilt %.2f, zoom %.0f", data2, head.pan.position / 100,
                head.tilt.position / 100, head.zoom.position);
    } else if (command2 == kClearPreset) {
      head.presets.erase (data2);
      log_line ("preset %d cleared", data2);
    } else {
      const auto found = head.presets.find (data2);
      if (found == head.presets.end ()) {
        log_line ("preset %d is not set; go-to ignored", data2);
        return;
      }
      head.pan.travel_to (found->second.pan, kPanTurbo);
      head.tilt.travel_to (found->second.tilt, tilt_speed (kMaxSpeed));
      head.zoom.travel_to (found->second.zoom, head.zoom_rate ());
      log_line ("going to preset %d", data2);
    }
    return;
  }
  case kSetZoomSpeed:
    if (data2 > 3) {
      log_line ("zoom speed %d out of range 0-3; ignored", data2);
      return;
    }
    head.zoom_speed = data2;
    log_line ("zoom speed %d", data2);
    return;
  case kSetPanPosition:
    if (value >= 36000) {
      log_line ("pan position %u out of range 0-35999; ignored", value);
      return;
    }
    head.pan.travel_to (value, kPanTurbo);
    log_line ("pan to %.2f degrees", value / 100.0);
    return;
  case kSetTiltPosition: {
    const double angle = angle_from_wire (value);
    if (value >= 36000 || std::fabs (angle) > kTiltLimit) {
      log_line ("tilt position %u out of range; ignored", value);
      return;
    }
    head.tilt.travel_to (angle, tilt_speed (kMaxSpeed));
    log_line ("tilt to %.2f degrees", angle / 100);
    return;
  }
  case kSetZoomPosition:
    head.zoom.travel_to (value, head.zoom_rate ());
    log_line ("zoom to %u", value);
    return;
  case kQueryPan:
    send_frame (head, kPanResponse, wire_angle (head.pan.position));
    return;
  case kQueryTilt:
    send_frame (head, kTiltResponse, wire_angle (head.tilt.position));
    return;
  case kQueryZoom:
    send_frame (head, kZoomResponse, static_cast<guint16> (std::lround (head.zoom.position)));
    return;
  default:
    log_line ("extended command %02x not supported; ignored", command2);
  }
}

void handle_frame (Head &head, const guint8 *frame)
{
  if (frame[1] != head.address) {
    if (verbose)
      log_line ("frame for address %d ignored: %s", frame[1], hex (frame, kFrameSize).c_str ());
    return;
  }
  if (!line_speed_matches (head)) {
    log_line ("line speed differs from %d baud; frame %s not understood", head.required_baud,
              hex (frame, kFrameSize).c_str ());
    return;
  }
  if (verbose)
    log_line ("received %s", hex (frame, kFrameSize).c_str ());
  head.advance ();
  const guint8 command1 = frame[2], command2 = frame[3];
  if (command2 & 0x01) {
    if (command1 != 0) {
      log_line ("extended command %02x with command 1 %02x ignored", command2, command1);
      return;
    }
    extended_command (head, command2, frame[4], frame[5]);
  } else {
    standard_command (head, command1, command2, frame[4], frame[5]);
  }
}

// Takes every whole frame from the pending bytes.  A frame starts at a
// sync byte; bytes before one are dropped, and a sync byte whose frame
// fails the checksum is dropped alone, so the next sync byte (which may
// lie inside the rejected frame) starts the search again.
void parse_pending (Head &head)
{
  auto &bytes = head.pending;
  size_t start = 0;
  while (true) {
    while (start < bytes.size () && bytes[start] != kSync)
      start++;
    if (bytes.size () - start < kFrameSize)
      break;
    const guint8 *frame = bytes.data () + start;
    if (checksum (frame) != frame[6]) {
      log_line ("bad checksum, frame %s ignored", hex (frame, kFrameSize).c_str ());
      start++;
      continue;
    }
    handle_frame (head, frame);
    start += kFrameSize;
  }
  if (start > 0) {
    if (start > bytes.size ())
      start = bytes.size ();
    bytes.erase (bytes.begin (), bytes.begin () + static_cast<long> (start));
  }
}

gboolean on_readable (gint fd, GIOCondition, gpointer data)
{
  auto &head = *static_cast<Head *> (data);
  guint8 buffer[512];
  const ssize_t count = read (fd, buffer, sizeof buffer);
  if (count > 0) {
    head.pending.insert (head.pending.end (), buffer, buffer + count);
    parse_pending (head);
  } else if (count < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
    log_line ("reading the terminal failed: %s", g_strerror (errno));
    head.read_watch = 0;
    g_main_loop_quit (head.loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_signal (gpointer data)
{
  auto &head = *static_cast<Head *> (data);
  log_line ("stopping");
  g_main_loop_quit (head.loop);
  return G_SOURCE_CONTINUE;
}

const char *kDescription
    = "Plays a Pelco-D pan-tilt-zoom head on a pseudo-terminal that it creates.\n"
      "Drivers open the device named on standard output (or the --link path) as\n"
      "a serial line.\n"
      "\n"
      "Frames: FF ADDR CMD1 CMD2 DATA1 DATA2 SUM, SUM = ADDR+CMD1+CMD2+DATA1+DATA2\n"
      "modulo 256.  Frames with a wrong sum or another address are ignored; the\n"
      "parser resynchronises on the next FF.\n"
      "\n"
      "Understood:\n"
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
      "Examples:\n"
      "  ptz-head-sim --link /tmp/head --address 1\n"
      "  printf '\\377\\001\\000\\121\\000\\000\\122' > /tmp/head   # query pan\n"
      "\n"
      "Exit status: 0 after SIGTERM or SIGINT, 1 when the terminal cannot be\n"
      "created, 2 for bad usage.";

} // namespace

int main (int argc, char **argv)
{
  gint address = 1;
  gint baud = 0;
  gchar *link_path = nullptr;
  gboolean print_path = FALSE;
  gboolean verbose_option = FALSE;
  gboolean show_version = FALSE;
  const GOptionEntry entries[] = {
    { "address", 'a', 0, G_OPTION_ARG_INT, &address, "Answer frames for ADDRESS (1-255, default 1)",
      "ADDRESS" },
    { "link", 'l', 0, G_OPTION_ARG_FILENAME, &link_path,
      "Make PATH a symbolic link to the terminal device (removed on exit)", "PATH" },
    { "print-path", 'p', 0, G_OPTION_ARG_NONE, &print_path,
      "Print the terminal device path on standard output (the default when no --link)", nullptr },
    { "baud", 'b', 0, G_OPTION_ARG_INT, &baud,
      "Understand frames only while the driver's line is set to BAUD (default: any)", "BAUD" },
    { "verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose_option, "Log every frame received and sent",
      nullptr },
    ptz::version_option (&show_version),
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
  };
  ptz::GCharPtr link_owner;
  {
    GOptionContext *context = g_option_context_new ("- a Pelco-D PTZ head on a pseudo-terminal");
    g_option_context_add_main_entries (context, entries, nullptr);
    g_option_context_set_description (context, kDescription);
    ptz::ErrorSlot error;
    const gboolean parsed = g_option_context_parse (context, &argc, &argv, error.out ());
    g_option_context_free (context);
    link_owner.reset (link_path);
    if (!parsed) {
      log_line ("%s (see --help)", error.message ());
      return 2;
    }
  }
  if (show_version)
    return ptz::print_version ("ptz-head-sim");
  if (argc > 1) {
    log_line ("unexpected argument \"%s\" (see --help)", argv[1]);
    return 2;
  }
  if (address < 1 || address > 255) {
    log_line ("--address %d is outside 1-255", address);
    return 2;
  }
  if (baud < 0) {
    log_line ("--baud %d is not a line speed", baud);
    return 2;
  }
  verbose = verbose_option;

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
  termios raw {};
  tcgetattr (slave, &raw);
  cfmakeraw (&raw);
  cfsetspeed (&raw, B9600);
  tcsetattr (slave, TCSANOW, &raw);
  fcntl (master, F_SETFL, fcntl (master, F_GETFL) | O_NONBLOCK);

  Head head;
  head.address = static_cast<guint8> (address);
  head.required_baud = baud;
  head.master = master;
  head.slave = slave;
  head.last_update = g_get_monotonic_time ();
  head.loop = g_main_loop_new (nullptr, FALSE);
  head.read_watch = g_unix_fd_add (master, G_IO_IN, on_readable, &head);
  const guint term = g_unix_signal_add (SIGTERM, on_signal, &head);
  const guint interrupt = g_unix_signal_add (SIGINT, on_signal, &head);

  // The device is published only now, with the handlers in place: whoever
  // sees it may stop the head at once.
  bool published = true;
  if (link_path) {
    unlink (link_path);
    if (symlink (name, link_path) != 0) {
      log_line ("linking %s to %s failed: %s", link_path, name, g_strerror (errno));
      published = false;
    }
  }
  if (published) {
    if (print_path || !link_path) {
      std::printf ("%s\n", name);
      std::fflush (stdout);
    }
    log_line ("head at address %d on %s%s%s", address, name, link_path ? ", linked from " : "",
              link_path ? link_path : "");
    g_main_loop_run (head.loop);
  }

  if (head.read_watch)
    g_source_remove (head.read_watch);
  g_source_remove (term);
  g_source_remove (interrupt);
  g_main_loop_unref (head.loop);
  if (!published)
    return 1;
  if (link_path)
    unlink (link_path);
  return 0;
}
