// The serial port on a pseudo-terminal against plain read/write on the
// same terminal and against libserialport: 1 MiB out through the port and
// back from a device thread that echoes every byte, in 4 KiB pieces; and
// the CPU time a read spends waiting one second for bytes that never come.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef PTZ_BENCH_LIBSERIALPORT
#include <dlfcn.h>
#include <libserialport.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdarg>

// libserialport accepts only ports it finds under /sys/class/tty and reads
// the modem lines on open; a pseudo-terminal has neither.  These stand-ins
// in the bench binary give it a virtual tty entry for /dev/pts/N and
// answer the modem-line requests, so that it can open the same device as
// the other two contestants.  Everything else goes to the C library.
namespace {
constexpr const char kPtsEntry[] = "/sys/class/tty/pts/";
template <typename F> F next_function (const char *name)
{
  return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C" {
__attribute__ ((visibility ("default"))) int __lxstat (int version, const char *path,
                                                       struct stat *buffer)
{
  if (std::strncmp (path, kPtsEntry, sizeof kPtsEntry - 1) == 0) {
    std::memset (buffer, 0, sizeof *buffer);
    buffer->st_mode = S_IFLNK | 0777;
    return 0;
  }
  static auto next = next_function<int (*) (int, const char *, struct stat *)> ("__lxstat");
  return next (version, path, buffer);
}

__attribute__ ((visibility ("default"))) ssize_t
readlink (const char *__restrict path, char *__restrict buffer, size_t size) __THROW
{
  if (std::strncmp (path, kPtsEntry, sizeof kPtsEntry - 1) == 0) {
    const char target[] = "../../devices/virtual/tty/pts";
    const size_t length = std::min (size, sizeof target - 1);
    std::memcpy (buffer, target, length);
    return static_cast<ssize_t> (length);
  }
  static auto next = next_function<ssize_t (*) (const char *, char *, size_t)> ("readlink");
  return next (path, buffer, size);
}

__attribute__ ((visibility ("default"))) int ioctl (int fd, unsigned long request, ...) __THROW
{
  va_list args;
  va_start (args, request);
  void *argument = va_arg (args, void *);
  va_end (args);
  static auto next = next_function<int (*) (int, unsigned long, void *)> ("ioctl");
  const int result = next (fd, request, argument);
  if (result < 0 && (request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC)) {
    if (request == TIOCMGET)
      *static_cast<int *> (argument) = TIOCM_DTR | TIOCM_RTS;
    return 0;
  }
  return result;
}
} // extern "C"
#endif

#include "bench_io.h"
#include "bench_report.h"
#include "ptz_port_serial.h"
#include "syscall_counter.h"

namespace {

constexpr const char *kProgram = "ptz_port_serial";
constexpr size_t kTotal = 1 << 20;
constexpr size_t kPiece = 4096;
constexpr int kTimeoutMs = 1000;

// The device side: a pseudo-terminal whose master echoes what it reads.
class EchoDevice {
public:
  EchoDevice ()
  {
    char name[256] = {};
    int slave = -1;
    if (!ptzbench::open_raw_pty (&master_, &slave, name))
      return;
    slave_keep_ = slave; // held open so the master never sees a hang-up
    path_ = name;
    thread_ = std::thread ([this] { run (); });
  }
  ~EchoDevice ()
  {
    stop_ = true;
    if (thread_.joinable ())
      thread_.join ();
    if (master_ >= 0)
      close (master_);
    if (slave_keep_ >= 0)
      close (slave_keep_);
  }
  const std::string &path () const { return path_; }
  bool ok () const { return !path_.empty (); }

private:
  void run ()
  {
    std::vector<unsigned char> buffer (64 * 1024);
    while (!stop_) {
      pollfd p { master_, POLLIN, 0 };
      if (poll (&p, 1, 50) <= 0)
        continue;
      // A bench side that stopped reading must not keep the echo in a
      // write forever (and the destructor in its join).
      const ptzbench::TimeLimit limit (ptzbench::kStepLimitMs);
      const ssize_t n = read (master_, buffer.data (), buffer.size ());
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write (master_, buffer.data () + done, static_cast<size_t> (n - done));
        if (w > 0)
          done += w;
        else if ((w < 0 && errno != EINTR && errno != EAGAIN) || limit.expired ())
          break;
      }
    }
  }

  int master_ = -1;
  int slave_keep_ = -1;
  std::string path_;
  std::atomic<bool> stop_ { false };
  std::thread thread_;
};

// Settings, shell settings and parameters in a directory of their own, no
// setup command and no bus: the port runs on nothing but its device.
class QuietStores {
public:
  QuietStores ()
  {
    gchar *made = g_dir_make_tmp ("ptzport-bench-XXXXXX", nullptr);
    dir_ = made ? made : "/tmp";
    g_free (made);
    setenv ("PTZPORT_SETTINGS_FILE", (dir_ + "/settings.conf").c_str (), 1);
    setenv ("PTZPORT_SHELL_SETTINGS_FILE", (dir_ + "/shell-settings").c_str (), 1);
    setenv ("PTZPORT_PARAMETER_FILE", (dir_ + "/parameters.conf").c_str (), 1);
    setenv ("PTZPORT_SERIAL_SETUP", (dir_ + "/no-serial-setup").c_str (), 1);
    // Never publish on the machine's own bus.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str (), 1);
  }
  ~QuietStores ()
  {
    ptz_parhand_sync (10);
    g_unlink ((dir_ + "/parameters.conf").c_str ());
    g_rmdir (dir_.c_str ());
  }

private:
  std::string dir_;
};

QuietStores &stores ()
{
  static QuietStores instance;
  return instance;
}

double thread_cpu_ms () { return ptzbench::clock_ns (CLOCK_THREAD_CPUTIME_ID) / 1e6; }

// One open serial port on the device.
struct OpenPort {
  explicit OpenPort (const std::string &path)
  {
    stores ();
    SERIAL_DEVICE[1] = path.c_str ();
    port = ptz_port_serial_new (1);
    klass = PTZ_PORT_GET_CLASS (port);
    fd = klass->open (port);
  }
  ~OpenPort ()
  {
    klass->close (port);
    g_object_unref (port);
  }
  PTZPort *port = nullptr;
  PTZPortClass *klass = nullptr;
  int fd = -1;
};

// Moves kTotal bytes out and back in kPiece pieces with SEND and RECEIVE,
// each moving what it can within its time-out; false on a short transfer.
// Every piece runs under a time limit, so that a plain blocking call that
// never returns (an echo that lost bytes) ends the run with an error.
template <typename Send, typename Receive> bool round_trip (Send send, Receive receive)
{
  static std::vector<guint8> out (kPiece, 0x5a), in (kPiece);
  for (size_t moved = 0; moved < kTotal; moved += kPiece) {
    const ptzbench::TimeLimit limit (ptzbench::kStepLimitMs);
    for (size_t sent = 0; sent < kPiece;) {
      const int n = send (out.data () + sent, kPiece - sent);
      if (n <= 0)
        return false;
      sent += static_cast<size_t> (n);
    }
    for (size_t got = 0; got < kPiece;) {
      const int n = receive (in.data () + got, kPiece - got);
      if (n <= 0)
        return false;
      got += static_cast<size_t> (n);
    }
  }
  return true;
}

void count_pieces (benchmark::State &state, unsigned long before)
{
  state.SetBytesProcessed (static_cast<int64_t> (state.iterations ()) * kTotal);
  const double pieces = static_cast<double> (state.iterations ()) * (kTotal / kPiece);
  state.counters["syscalls_per_piece"]
      = static_cast<double> (ptzbench::syscalls () - before) / pieces;
}

void BM_PortRoundTrip (benchmark::State &state)
{
  EchoDevice device;
  OpenPort open (device.path ());
  if (!device.ok () || open.fd < 0) {
    state.SkipWithError ("no pseudo-terminal or the port did not open");
    return;
  }
  const unsigned long before = ptzbench::syscalls ();
  for (auto _ : state) {
    const bool ok = round_trip (
        [&] (const guint8 *data, size_t length) {
          return open.klass->write (open.port, data, static_cast<guint> (length), 0, kTimeoutMs);
        },
        [&] (guint8 *data, size_t length) {
          return open.klass->read (open.port, data, static_cast<guint> (length), 0, kTimeoutMs);
        });
    if (!ok) {
      state.SkipWithError ("short transfer");
      return;
    }
  }
  count_pieces (state, before);
}

void BM_RawRoundTrip (benchmark::State &state)
{
  EchoDevice device;
  const int fd = open (device.path ().c_str (), O_RDWR | O_NOCTTY);
  if (!device.ok () || fd < 0) {
    state.SkipWithError ("no pseudo-terminal");
    return;
  }
  const unsigned long before = ptzbench::syscalls ();
  for (auto _ : state) {
    const bool ok = round_trip (
        [&] (const guint8 *data, size_t length) {
          return static_cast<int> (write (fd, data, length));
        },
        [&] (guint8 *data, size_t length) { return static_cast<int> (read (fd, data, length)); });
    if (!ok) {
      state.SkipWithError ("short transfer");
      break;
    }
  }
  close (fd);
  count_pieces (state, before);
}

void BM_PortIdleRead (benchmark::State &state)
{
  EchoDevice device;
  OpenPort open (device.path ());
  if (!device.ok () || open.fd < 0) {
    state.SkipWithError ("no pseudo-terminal or the port did not open");
    return;
  }
  double cpu = 0;
  guint8 buffer[64];
  for (auto _ : state) {
    const double before = thread_cpu_ms ();
    if (open.klass->read (open.port, buffer, sizeof buffer, 0, 1000) != 0)
      state.SkipWithError ("bytes came from nowhere");
    cpu += thread_cpu_ms () - before;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double> (state.iterations ());
}

#ifdef PTZ_BENCH_LIBSERIALPORT
struct SerialportPort {
  explicit SerialportPort (const std::string &path)
  {
    if (sp_get_port_by_name (path.c_str (), &port) != SP_OK)
      return;
    opened = sp_open (port, SP_MODE_READ_WRITE) == SP_OK;
  }
  ~SerialportPort ()
  {
    if (opened)
      sp_close (port);
    if (port)
      sp_free_port (port);
  }
  sp_port *port = nullptr;
  bool opened = false;
};

void BM_SerialportRoundTrip (benchmark::State &state)
{
  EchoDevice device;
  SerialportPort sp (device.path ());
  if (!device.ok () || !sp.opened) {
    state.SkipWithError ("libserialport could not open the pseudo-terminal");
    return;
  }
  const unsigned long before = ptzbench::syscalls ();
  for (auto _ : state) {
    const bool ok = round_trip (
        [&] (const guint8 *data, size_t length) {
          return static_cast<int> (sp_blocking_write (sp.port, data, length, kTimeoutMs));
        },
        [&] (guint8 *data, size_t length) {
          return static_cast<int> (sp_blocking_read (sp.port, data, length, kTimeoutMs));
        });
    if (!ok) {
      state.SkipWithError ("short transfer");
      return;
    }
  }
  count_pieces (state, before);
}

void BM_SerialportIdleRead (benchmark::State &state)
{
  EchoDevice device;
  SerialportPort sp (device.path ());
  if (!device.ok () || !sp.opened) {
    state.SkipWithError ("libserialport could not open the pseudo-terminal");
    return;
  }
  double cpu = 0;
  guint8 buffer[64];
  for (auto _ : state) {
    const double before = thread_cpu_ms ();
    if (sp_blocking_read (sp.port, buffer, sizeof buffer, 1000) != 0)
      state.SkipWithError ("bytes came from nowhere");
    cpu += thread_cpu_ms () - before;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double> (state.iterations ());
}

BENCHMARK (BM_SerialportRoundTrip)->UseRealTime ();
BENCHMARK (BM_SerialportIdleRead)->Iterations (1)->UseRealTime ();
#endif

BENCHMARK (BM_PortRoundTrip)->UseRealTime ();
BENCHMARK (BM_RawRoundTrip)->UseRealTime ();
BENCHMARK (BM_PortIdleRead)->Iterations (1)->UseRealTime ();

} // namespace

int main (int argc, char **argv)
{
  if (!ptzbench::initialize_interleaved (&argc, argv))
    return 1;
  ptzbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();

  const auto &r = collector;
  const auto throughput
      = [&r] (const char *name) { return r.at (name).counters.at ("bytes_per_second") / 1e6; };
  const char *ours = "BM_PortRoundTrip/real_time";
  if (r.has (ours) && r.has ("BM_RawRoundTrip/real_time"))
    ptzbench::row (kProgram, "1 MiB round trip vs raw", throughput (ours), "MB/s",
                   throughput ("BM_RawRoundTrip/real_time"), ">= 0.9");
  if (r.has (ours) && r.has ("BM_SerialportRoundTrip/real_time"))
    ptzbench::row (kProgram, "1 MiB round trip vs libserialport", throughput (ours), "MB/s",
                   throughput ("BM_SerialportRoundTrip/real_time"), ">= 1.0");
  const auto calls
      = [&r] (const char *name) { return r.at (name).counters.at ("syscalls_per_piece"); };
  if (r.has (ours) && r.has ("BM_SerialportRoundTrip/real_time"))
    ptzbench::row (kProgram, "syscalls/4 KiB vs libserialport", calls (ours), "calls",
                   calls ("BM_SerialportRoundTrip/real_time"), "-");
  if (r.has (ours) && r.has ("BM_RawRoundTrip/real_time"))
    ptzbench::row (kProgram, "syscalls/4 KiB vs raw", calls (ours), "calls",
                   calls ("BM_RawRoundTrip/real_time"), "-");
  const char *idle = "BM_PortIdleRead/iterations:1/real_time";
  const char *sp_idle = "BM_SerialportIdleRead/iterations:1/real_time";
  // No busy waiting: a one-second wait may cost at most 10 ms of CPU.
  constexpr double kIdleBoundMs = 10;
  if (r.has (idle))
    ptzbench::bound_row (kProgram, "CPU in a 1 s empty read", r.at (idle).counters.at ("cpu_ms"),
                         "ms", ("<= " + ptzbench::figure_text (kIdleBoundMs)).c_str ());
  // libserialport's figure, for comparison; a ratio of two figures this
  // close to zero would say nothing.
  if (r.has (sp_idle))
    ptzbench::bound_row (kProgram, "CPU in a 1 s empty read, libsp",
                         r.at (sp_idle).counters.at ("cpu_ms"), "ms", "-");
  return collector.errors == 0 ? 0 : 1;
}
