// The coax control port, with a pseudo-terminal standing in for the coax
// control device.  read, poll and fcntl are defined in this binary so that
// a test can make them fail on the port's descriptor.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "deadline.h"
#include "glib_log_capture.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_coax.h"
#include "scripted_peer.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// Failures to inject on one descriptor: the next COUNT calls fail with ERROR.
struct Injection {
  // Minus one matches no descriptor, since take() turns away negative targets, so a new or
  // disarmed injection lets every call through.
  std::atomic<int> fd { -1 };
  std::atomic<int> error { 0 };
  std::atomic<int> count { 0 };

  // Makes the next TIMES calls on TARGET fail with ERR; with the default of one, the first call
  // fails and the second goes through.
  void arm (int target, int err, int times = 1)
  {
    error = err;
    count = times;
    // The descriptor is stored last: a thread that already sees the new target in take() then also
    // finds the error and the count that belong to it.
    fd = target;
  }
  void disarm () { fd = -1; }
  // True (with errno set) when the call on TARGET is to fail.
  bool take (int target)
  {
    if (target < 0 || fd.load () != target)
      return false;
    // fetch_sub returns the value before the subtraction. With a count of 1 the first call gets 1
    // and fails; the second gets 0, puts the counter back to 0 and passes through, so the count
    // does not drift further below zero.
    if (count.fetch_sub (1) <= 0) {
      count = 0;
      return false;
    }
    // The replaced functions return -1 right after this, so their caller sees the same pair of
    // result and errno as from a real failure.
    errno = error;
    return true;
  }
};

// One injection per kind of call, so that a test can fail a single step of the port, such as
// reading the flags, while the steps around it still work.
Injection read_failures;
Injection poll_failures;
Injection getfl_failures;
Injection setfl_failures;

} // namespace

// A definition with default visibility in the executable comes before the C library's in dynamic
// symbol lookup, so calls from shared libraries land here too. Without an armed failure on FD the
// call goes on unchanged.
extern "C" __attribute__ ((visibility ("default"))) ssize_t read (int fd, void *buffer,
                                                                  size_t count)
{
  if (read_failures.take (fd))
    return -1;
  using Read = ssize_t (*) (int, void *, size_t);
  // RTLD_NEXT finds the next definition after this one, the C library's; a plain call to read here
  // would recurse. The static keeps the pointer, so the lookup happens once.
  static auto real = reinterpret_cast<Read> (dlsym (RTLD_NEXT, "read"));
  return real (fd, buffer, count);
}

// The header marks the array write-only; the caller has filled it in.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
extern "C" __attribute__ ((visibility ("default"))) int poll (struct pollfd *fds, nfds_t nfds,
                                                              int timeout)
{
  // Only waits on a single descriptor can be made to fail. The count is tested first, so fds[0] is
  // not touched when the array is empty.
  if (nfds == 1 && poll_failures.take (fds[0].fd))
    return -1;
  using Poll = int (*) (struct pollfd *, nfds_t, int);
  static auto real = reinterpret_cast<Poll> (dlsym (RTLD_NEXT, "poll"));
  return real (fds, nfds, timeout);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Filters by command: F_GETFL and F_SETFL each have an injection of their own, and other commands
// are handed on even while one is armed.
extern "C" __attribute__ ((visibility ("default"))) int fcntl (int fd, int command, ...)
{
  va_list args;
  va_start (args, command);
  // The type of the optional argument depends on the command, so it is taken as a pointer and
  // handed on without being looked at.
  void *argument = va_arg (args, void *);
  va_end (args);
  if (command == F_GETFL && getfl_failures.take (fd))
    return -1;
  if (command == F_SETFL && setfl_failures.take (fd))
    return -1;
  using Fcntl = int (*) (int, int, ...);
  static auto real = reinterpret_cast<Fcntl> (dlsym (RTLD_NEXT, "fcntl"));
  return real (fd, command, argument);
}

namespace {

using ptztest::BusClient;
using ptztest::BusReply;
using ptztest::PtyPair;
using ptztest::SyslogCapture;
using ptztest::to_hex;
using ptztest::Clock;
using ptztest::ms_since;

// The fixture hands the address of its instance to both callbacks as user data, so it has to
// outlive the port's last close.
struct CallbackCount {
  int opened = 0;
  int closed = 0;
};

void count_open (PTZPort *, gpointer data)
{
  static_cast<CallbackCount *> (data)->opened++;
}

void count_close (PTZPort *, gpointer data)
{
  static_cast<CallbackCount *> (data)->closed++;
}

// F_GETFD changes nothing and fails on a number that is not open, which makes it a harmless probe.
// It calls the C library's fcntl directly, so armed injections neither affect it nor get used up
// by it.
bool descriptor_is_open (int fd)
{
  using Fcntl = int (*) (int, int, ...);
  static auto real = reinterpret_cast<Fcntl> (dlsym (RTLD_NEXT, "fcntl"));
  return real (fd, F_GETFD) != -1;
}

// Gives each test a fresh port for channel 0, not yet opened, with counting callbacks. Operations
// go through the class pointer, the way callers of the base type reach them. The members outlive
// TearDown, so the log capture, the terminal and the counters still exist while the port is closed
// and released.
class CoaxPort : public ::testing::Test {
protected:
  void SetUp () override
  {
    // The private bus has to be up before the port is created, because a new port already carries
    // its bus server object.
    ptztest::PrivateBus::system ();
    port = ptz_port_coax_new (0);
    coax = PTZ_PORT_COAX (port);
    klass = PTZ_PORT_GET_CLASS (port);
    klass->set_open_callback (port, count_open, &callbacks);
    klass->set_close_callback (port, count_close, &callbacks);
  }
  void TearDown () override
  {
    // Failures are disarmed first, so that one left over from a test that ended early cannot hit
    // the close below or a later test that gets the same descriptor number.
    read_failures.disarm ();
    poll_failures.disarm ();
    getfl_failures.disarm ();
    setfl_failures.disarm ();
    // A port without a descriptor is left alone, because closing it would fail, log an error and
    // still run the close callback. Tests that close the descriptor themselves therefore set fd to
    // -1.
    if (port->fd >= 0)
      klass->close (port);
    g_object_unref (port);
  }
  // Opens the port on the pseudo-terminal.
  void open_on_pty ()
  {
    g_object_set (port, "device", pty.slave_path ().c_str (), nullptr);
    // ASSERT macros return from the function they stand in, which is why this helper is void. The
    // captured log is printed on failure, since the port explains a failed open there.
    ASSERT_GE (klass->open (port), 0) << syslog.dump ();
  }
  // Inside the tests this member hides the global read, so a bare read (buffer, ...) goes through
  // the port. The fourth argument of the class method is fixed at 0.
  gint read (guint8 *buffer, guint size, gint timeout_ms)
  {
    return klass->read (port, buffer, size, 0, timeout_ms);
  }

  SyslogCapture syslog;
  PtyPair pty;
  PTZPort *port = nullptr;
  PTZPortCoax *coax = nullptr;
  PTZPortClass *klass = nullptr;
  CallbackCount callbacks;
};

TEST_F (CoaxPort, NewPortDefaults)
{
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (port), "PTZPortCoax");
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT_COAX), PTZ_TYPE_PORT);
  gchar *device = nullptr, *mode = nullptr;
  // g_object_get returns copies of string properties, so both are freed below.
  g_object_get (port, "device", &device, "port_mode", &mode, nullptr);
  EXPECT_STREQ (device, "/dev/coax0");
  EXPECT_STREQ (mode, "coaxctrl");
  g_free (device);
  g_free (mode);
  EXPECT_EQ (coax->channel, 0);
  EXPECT_EQ (coax->port_mode, PTZ_PORT_COAX_MODE_COAXCTRL);
  EXPECT_FALSE (coax->active);
  EXPECT_EQ (coax->thread_pool, nullptr);
  ASSERT_NE (coax->dbus_server, nullptr);
  EXPECT_EQ (coax->dbus_server->object, G_OBJECT (port));
  EXPECT_STREQ (port->settings_group, "");
  EXPECT_TRUE (port->byte_stream);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_NONE);

  struct Property {
    const char *name, *nick, *blurb, *default_value;
  } expected[] = {
    { "device", "Device name", "PTZ Port Device name", "/dev/coax0" },
    { "port_mode", "Port mode", "Coax PTZ Control Port mode", "coaxctrl" },
  };
  guint count = 0;
  GParamSpec **specs = g_object_class_list_properties (G_OBJECT_GET_CLASS (port), &count);
  // Fatal on purpose: the loop indexes expected[] by this count, and a third property would run
  // past its two entries.
  ASSERT_EQ (count, 2u);
  for (guint i = 0; i < count; ++i) {
    SCOPED_TRACE (expected[i].name);
    EXPECT_EQ (specs[i], g_object_class_find_property (G_OBJECT_GET_CLASS (port), expected[i].name));
    EXPECT_STREQ (g_param_spec_get_nick (specs[i]), expected[i].nick);
    EXPECT_STREQ (g_param_spec_get_blurb (specs[i]), expected[i].blurb);
    EXPECT_EQ (G_PARAM_SPEC_VALUE_TYPE (specs[i]), G_TYPE_STRING);
    EXPECT_STREQ (g_value_get_string (g_param_spec_get_default_value (specs[i])),
                  expected[i].default_value);
    // G_PARAM_READWRITE is two bits, so the masked value is compared with the whole mask; a plain
    // non-zero test would also pass for a property that is only readable.
    EXPECT_TRUE ((specs[i]->flags & G_PARAM_READWRITE) == G_PARAM_READWRITE);
  }
  // Only the array belongs to the caller; the specs in it stay with the class.
  g_free (specs);
  EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
}

TEST (CoaxMode, OneValueNamedCoaxctrl)
{
  GType type = ptz_port_coax_mode_get_type ();
  EXPECT_STREQ (g_type_name (type), "CoaxPTZPortMode");
  EXPECT_TRUE (G_TYPE_IS_ENUM (type));
  // The enum class is loaded by taking a reference, so no port is needed, and the reference is
  // given back at the end.
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  ASSERT_EQ (klass->n_values, 1u);
  EXPECT_EQ (klass->values[0].value, 0);
  EXPECT_STREQ (klass->values[0].value_name, "coaxctrl");
  EXPECT_STREQ (klass->values[0].value_nick, "coaxctrl-nice-name");
  g_type_class_unref (klass);
}

// Covers one full life of a port against a working device. The log has to stay empty throughout,
// so a new message on the normal path fails the test.
TEST_F (CoaxPort, OpenWriteReadClose)
{
  open_on_pty ();
  EXPECT_GE (port->fd, 0);
  // A non-blocking descriptor lets an untimed read come back at once when nothing is waiting.
  EXPECT_NE (fcntl (port->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE (fcntl (port->fd, F_GETFL) & O_RDWR, 0);
  EXPECT_EQ (callbacks.opened, 1);

  const guint8 command[] = { 0xFF, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52 };
  EXPECT_EQ (klass->write (port, command, sizeof command, 0, 100), 7);
  EXPECT_EQ (to_hex (pty.device_receive (7, 2000)), "ff 01 00 51 00 00 52");

  pty.device_send ({ 0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0x9E });
  guint8 answer[16] = {};
  EXPECT_EQ (read (answer, 7, 1000), 7);
  EXPECT_EQ (to_hex (answer, 7), "ff 01 00 59 12 34 9e");

  // Kept in a local because close resets port->fd, and the old number is needed to show that the
  // descriptor itself was released.
  const int fd = port->fd;
  // Set by hand, so that finding it FALSE afterwards proves that close cleared it and not that it
  // was never set.
  coax->active = TRUE;
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_EQ (port->fd, -1);
  EXPECT_FALSE (coax->active);
  EXPECT_FALSE (descriptor_is_open (fd));
  EXPECT_EQ (callbacks.closed, 1);
  EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
}

// Runs the same port through each way that open can fail. The two flag cases fail after the device
// has been opened, so they are the ones that show the descriptor being closed again instead of
// leaked.
TEST_F (CoaxPort, OpenFailuresCloseTheDescriptorAndReturnMinusOne)
{
  ptztest::TempDir dir;
  const std::string missing = dir.file ("coax0");
  struct Case {
    const char *what;
    bool pty_device;
    gint mode;
    Injection *injection;
    std::string first_error;
  } cases[] = {
    { "wrong mode", true, 1, nullptr, "ptz_port_coax_open: Open called with incorrect port mode." },
    { "missing device", false, 0, nullptr,
      "ptz_port_coax_open: Open device \"" + missing + "\" failed." },
    { "flags unreadable", true, 0, &getfl_failures,
      "ptz_port_coax_open: Get file status flags for device \"" + pty.slave_path ()
          + "\" failed." },
    { "flags not set", true, 0, &setfl_failures,
      "ptz_port_coax_open: Set file status flags for device \"" + pty.slave_path ()
          + "\" failed." },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    syslog.clear ();
    const std::string device = c.pty_device ? pty.slave_path () : missing;
    g_object_set (port, "device", device.c_str (), nullptr);
    coax->port_mode = c.mode;
    // The descriptor the port will get is the lowest free one.
    const int next_fd = dup (0);
    // Freed again so that the port's open receives this very number, which lets the failure be
    // armed before the descriptor exists. Nothing may open another descriptor between here and the
    // call to open.
    close (next_fd);
    if (c.injection)
      c.injection->arm (next_fd, EIO);
    EXPECT_EQ (klass->open (port), -1);
    if (c.injection)
      c.injection->disarm ();
    EXPECT_EQ (port->fd, -1);
    EXPECT_FALSE (descriptor_is_open (next_fd));
    // A missing device names the system's reason on a line of its own.
    const bool missing_device = !c.pty_device;
    const auto lines = syslog.lines ();
    // Every failure gives its own line first and the general "No luck" line last, which makes two;
    // the missing device adds the system's reason between them, which makes three.
    ASSERT_EQ (lines.size (), missing_device ? 3u : 2u) << syslog.dump ();
    EXPECT_EQ (lines[0].priority, LOG_ERR);
    EXPECT_EQ (lines[0].text, c.first_error);
    if (missing_device) {
      EXPECT_EQ (lines[1].text, std::string ("ptz_port_coax_open: open: ") + g_strerror (ENOENT) + "[" + std::to_string (ENOENT) + "]");
    }
    EXPECT_EQ (lines.back ().priority, LOG_ERR);
    EXPECT_EQ (lines.back ().text,
               "ptz_port_coax_open: No luck trying to open \"" + device + "\"");
  }
  // None of the four failed attempts may run the open callback.
  EXPECT_EQ (callbacks.opened, 0);
  coax->port_mode = 0;
}

// Close calls the close callback even when the descriptor is invalid and the result is -1, so a
// callback cannot take its call as proof that something was open.
TEST_F (CoaxPort, CloseOfANeverOpenedPort)
{
  EXPECT_EQ (klass->close (port), -1);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (callbacks.closed, 1);
  ASSERT_EQ (syslog.lines ().size (), 1u) << syslog.dump ();
  EXPECT_EQ (syslog.lines ()[0].priority, LOG_ERR);
  EXPECT_EQ (syslog.lines ()[0].text, "ptz_port_coax_close: Close(fd=-1) failed: Bad file descriptor");
}

TEST_F (CoaxPort, ReadOnAClosedPortOrOfNothing)
{
  guint8 buffer[4];
  EXPECT_EQ (read (buffer, 4, 100), -1);
  EXPECT_TRUE (syslog.contains (LOG_WARNING, "ptz_port_coax_read: The port is not open"))
      << syslog.dump ();
  open_on_pty ();
  syslog.clear ();
  // This one byte serves the four reads below: the read of size 0 and the one with a negative
  // timeout leave it alone, the first untimed read takes it, and the last finds nothing.
  pty.device_send ({ 0x01 });
  EXPECT_EQ (read (buffer, 0, 1000), 0);
  const auto start = Clock::now ();
  // A negative timeout gives up at once, even though a byte is waiting; it does not mean waiting
  // without limit as it does for poll.
  EXPECT_EQ (read (buffer, 4, -1), 0);
  EXPECT_LT (ms_since (start), 500);
  EXPECT_EQ (read (buffer, 4, 0), 1);
  EXPECT_EQ (read (buffer, 4, 0), 0); // nothing left: EAGAIN
  EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
}

TEST_F (CoaxPort, TimedReadWaitsForTheTimeoutWithWhatArrived)
{
  open_on_pty ();
  guint8 buffer[10] = {};
  auto start = Clock::now ();
  // The port counts whole milliseconds with the nanosecond difference
  // truncated towards zero, which can end a wait up to 1 ms early.
  EXPECT_EQ (read (buffer, 10, 300), 0);
  long elapsed = ms_since (start);
  // 299 is the requested 300 ms less the one millisecond that truncation can cost; the upper bound
  // is loose to allow for a busy machine.
  EXPECT_GE (elapsed, 299);
  EXPECT_LT (elapsed, 1500);

  start = Clock::now ();
  std::thread device ([&] {
    g_usleep (100000);
    pty.device_send ({ 0xA1, 0xA2, 0xA3 });
  });
  // Three bytes arrive after about 100 ms but ten were asked for, so the read keeps waiting until
  // the 300 ms are over and then returns 3. A partial answer neither ends the wait early nor
  // counts as an error.
  EXPECT_EQ (read (buffer, 10, 300), 3);
  // Measured before the join, so that the time the helper thread takes to finish is not counted.
  elapsed = ms_since (start);
  device.join ();
  EXPECT_GE (elapsed, 299);
  EXPECT_LT (elapsed, 1500);
  EXPECT_EQ (to_hex (buffer, 3), "a1 a2 a3");
  EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
}

// The counterpart of the partial read: four bytes, a pause of 200 ms and six more make the ten
// requested, so the read ends well before its 1000 ms are up.
TEST_F (CoaxPort, TimedReadReturnsAsSoonAsTheBufferIsFull)
{
  open_on_pty ();
  guint8 buffer[10] = {};
  const auto start = Clock::now ();
  std::thread device ([&] {
    pty.device_send ({ 1, 2, 3, 4 });
    g_usleep (200000);
    pty.device_send ({ 5, 6, 7, 8, 9, 10 });
  });
  EXPECT_EQ (read (buffer, 10, 1000), 10);
  const long elapsed = ms_since (start);
  device.join ();
  // At least 200 ms shows that the read did not return with the first four bytes; less than 900
  // shows that it did not sit out the timeout.
  EXPECT_GE (elapsed, 200);
  EXPECT_LT (elapsed, 900);
  EXPECT_EQ (to_hex (buffer, 10), "01 02 03 04 05 06 07 08 09 0a");
}

// An fd_set for select holds descriptors up to 1023 only, and setting a higher one writes outside
// it. This test keeps the port's wait on a mechanism without that limit.
TEST_F (CoaxPort, DescriptorAbove1023IsWaitedOnSafely)
{
  open_on_pty ();
  rlimit limit {};
  ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &limit), 0);
  const int high = 1500;
  // The limit is one more than the highest usable number, so descriptor 1500 needs a limit of at
  // least 1501. The soft limit may be raised as far as the hard one without privileges; if that is
  // also too low, the test is skipped.
  if (limit.rlim_cur <= rlim_t (high)) {
    if (limit.rlim_max <= rlim_t (high))
      GTEST_SKIP () << "descriptor limit too low";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &limit), 0);
  }
  // The port is moved to the high number and its first descriptor closed, leaving one owner, so
  // the port's own close must be what releases descriptor 1500.
  ASSERT_EQ (dup2 (port->fd, high), high);
  close (port->fd);
  port->fd = high;
  std::thread device ([&] {
    g_usleep (50000);
    pty.device_send ({ 0xC0, 0xDE });
  });
  guint8 buffer[2] = {};
  EXPECT_EQ (read (buffer, 2, 2000), 2);
  device.join ();
  EXPECT_EQ (to_hex (buffer, 2), "c0 de");
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_FALSE (descriptor_is_open (high));
}

// Each case puts three bytes in the terminal and makes exactly one read or poll call fail. An
// untimed read reports an interruption or an empty port as 0 bytes. A timed read tries again
// within its timeout and still gets all three bytes, unless the error is a real one, which gives
// -1.
TEST_F (CoaxPort, ReadFailuresAndInterruptions)
{
  open_on_pty ();
  const std::string zero = "ptz_port_coax_read: reading port returned 0. The port is probably closed.";
  struct Case {
    const char *what;
    Injection *injection;
    int error;
    gint timeout_ms;
    gint result;
    int priority; // -1: nothing logged
    std::string line;
  } cases[] = {
    { "untimed EINTR", &read_failures, EINTR, 0, 0, -1, "" },
    { "untimed EAGAIN", &read_failures, EAGAIN, 0, 0, -1, "" },
    { "untimed EIO", &read_failures, EIO, 0, -1, LOG_WARNING,
      "ptz_port_coax_read: reading port failed, errno=5" },
    { "timed EIO", &read_failures, EIO, 1000, -1, LOG_WARNING,
      "ptz_port_coax_read: reading port failed, errno=5" },
    { "timed EAGAIN: another reader", &read_failures, EAGAIN, 1000, 3, LOG_INFO,
      "ptz_port_coax_read: No data available. Seems like someone else is reading from the port." },
    { "timed EINTR", &read_failures, EINTR, 1000, 3, -1, "" },
    { "wait interrupted", &poll_failures, EINTR, 1000, 3, -1, "" },
    { "wait failed", &poll_failures, EINVAL, 1000, -1, LOG_ERR,
      "ptz_port_coax_read: select returned error =22" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    syslog.clear ();
    guint8 drain[64];
    // Cases that end with 0 or -1 leave their three bytes unread, and these would spoil the next
    // case, so the port is emptied first. This has to come before arming, or the drain would use
    // up the single failure.
    while (klass->read (port, drain, sizeof drain, 0, 0) > 0) {
    }
    pty.device_send ({ 0x0A, 0x0B, 0x0C });
    // Gives the bytes time to reach the port's side, so that the outcome depends on the injected
    // failure and not on when the data arrives.
    g_usleep (20000);
    c.injection->arm (port->fd, c.error);
    guint8 buffer[3] = {};
    EXPECT_EQ (read (buffer, 3, c.timeout_ms), c.result);
    c.injection->disarm ();
    if (c.result == 3) {
      EXPECT_EQ (to_hex (buffer, 3), "0a 0b 0c");
    }
    if (c.priority < 0) {
      EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
    } else {
      ASSERT_EQ (syslog.lines ().size (), 1u) << syslog.dump ();
      EXPECT_EQ (syslog.lines ()[0].priority, c.priority);
      EXPECT_EQ (syslog.lines ()[0].text, c.line);
    }
  }
}

// Regular files stand in for the device because reading at their end returns 0, which the port
// takes as a closed line. Both the untimed and the timed path must turn that into -1 with one
// warning.
TEST_F (CoaxPort, EndOfDataFailsTheRead)
{
  ptztest::TempDir dir;
  const std::string empty = dir.write ("empty", "");
  // The length is passed explicitly, so the contents are exactly these four bytes.
  const std::string four = dir.write ("four", std::string ("\x11\x22\x33\x44", 4));
  const std::string line = "ptz_port_coax_read: reading port returned 0. The port is probably closed.";
  for (gint timeout_ms : { 0, 500 }) {
    SCOPED_TRACE (timeout_ms);
    g_object_set (port, "device", empty.c_str (), nullptr);
    ASSERT_GE (klass->open (port), 0);
    syslog.clear ();
    guint8 buffer[10];
    EXPECT_EQ (read (buffer, 10, timeout_ms), -1);
    EXPECT_EQ (syslog.count (LOG_WARNING, line), 1u) << syslog.dump ();
    klass->close (port);
  }
  // Bytes placed before the end stay in the buffer, unreported.
  g_object_set (port, "device", four.c_str (), nullptr);
  ASSERT_GE (klass->open (port), 0);
  syslog.clear ();
  guint8 buffer[10] = {};
  // The timed read takes the four bytes, goes on for the other six and meets the end of the file.
  // The result is -1 and not 4, so a caller cannot learn from it how much of the buffer was
  // filled.
  EXPECT_EQ (read (buffer, 10, 1000), -1);
  EXPECT_EQ (to_hex (buffer, 4), "11 22 33 44");
  EXPECT_EQ (syslog.count (LOG_WARNING, line), 1u) << syslog.dump ();
}

TEST_F (CoaxPort, WaitOnAVanishedDescriptorFails)
{
  open_on_pty ();
  // Closed behind the port's back, so port->fd still holds a number that is no longer valid. poll
  // marks such a descriptor with POLLNVAL and does not itself fail, yet the port has to report it
  // as error 9, EBADF.
  close (port->fd);
  guint8 buffer[4];
  EXPECT_EQ (read (buffer, 4, 200), -1);
  EXPECT_TRUE (syslog.contains (LOG_ERR, "ptz_port_coax_read: select returned error =9"))
      << syslog.dump ();
  // Keeps TearDown from closing a number that the port no longer owns.
  port->fd = -1;
}

TEST_F (CoaxPort, ConfigTakesOnlyCoaxRecordsWithAKnownMode)
{
  PTZPortConfig serial = {};
  serial.type = PTZ_PORT_CONFIG_SERIAL;
  // The field is a non-const string, hence the cast; a literal must not be written to or freed, so
  // these records are only good for reading.
  serial.port_mode = const_cast<gchar *> ("coaxctrl");
  PTZPortConfig none = {};
  none.type = PTZ_PORT_CONFIG_NONE;
  none.port_mode = const_cast<gchar *> ("coaxctrl");
  PTZPortConfig coax_ok = {};
  coax_ok.type = PTZ_PORT_CONFIG_COAX;
  coax_ok.port_mode = const_cast<gchar *> ("coaxctrl");
  // Copied from the valid record and changed in the mode alone, so the mode is the only possible
  // reason for the refusal.
  PTZPortConfig coax_serial_mode = coax_ok;
  coax_serial_mode.port_mode = const_cast<gchar *> ("RS232");
  PTZPortConfig coax_no_mode = coax_ok;
  coax_no_mode.port_mode = nullptr;

  struct Case {
    const char *what;
    const PTZPortConfig *record;
    gint mode_after;
    const char *error;
  } cases[] = {
    { "no record", nullptr, 7, nullptr },
    { "serial record", &serial, 7, nullptr },
    { "none record", &none, 7, nullptr },
    { "coax record", &coax_ok, 0, nullptr },
    { "coax record naming a serial mode", &coax_serial_mode, 7,
      "ptz_port_coax_config: Port mode 'RS232' is not valid" },
    { "coax record without a mode", &coax_no_mode, 7,
      "ptz_port_coax_config: Port mode '(null)' is not valid" },
  };
  // Catches GLib's own messages as well, so that a null record or a null mode must be handled
  // without a GLib warning, not merely survived.
  ptztest::GLibLogCapture glib_log;
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    syslog.clear ();
    coax->port_mode = 7; // shows whether config stored a mode
    klass->config (port, c.record);
    // 7 is not a value of the mode enum. If it is still there, config left the mode alone; 0 means
    // that "coaxctrl" was looked up and stored. A refused name must not change the mode in use.
    EXPECT_EQ (coax->port_mode, c.mode_after);
    if (c.error == nullptr) {
      EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
    } else {
      ASSERT_EQ (syslog.lines ().size (), 1u) << syslog.dump ();
      EXPECT_EQ (syslog.lines ()[0].priority, LOG_ERR);
      EXPECT_EQ (syslog.lines ()[0].text, c.error);
    }
  }
  EXPECT_TRUE (glib_log.messages ().empty ());
  EXPECT_EQ (port->fd, -1);
  coax->port_mode = 0;
}

TEST (CoaxPortDeath, ConfigOfNoPortStopsTheProcess)
{
  // The threadsafe style starts the test binary afresh for the child process instead of only
  // forking, which matters because GLib's bus support runs threads of its own.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  // The method table comes from the class alone, so no port has to be created or published on the
  // bus here.
  auto *klass = static_cast<PTZPortClass *> (g_type_class_ref (PTZ_TYPE_PORT_COAX));
  PTZPortConfig record = {};
  record.type = PTZ_PORT_CONFIG_COAX;
  // The statement runs in a child process, and the pattern is matched against what that child
  // writes to stderr before it dies.
  EXPECT_DEATH (klass->config (nullptr, &record), "self != NULL");
  g_type_class_unref (klass);
}

TEST_F (CoaxPort, PropertyWrites)
{
  g_object_set (port, "device", "/dev/other", nullptr);
  EXPECT_STREQ (coax->device, "/dev/other");
  // The first nullptr is the new value and the second ends the argument list. The port accepts
  // having no device name; only the open that follows fails.
  g_object_set (port, "device", nullptr, nullptr);
  EXPECT_EQ (coax->device, nullptr);
  EXPECT_EQ (klass->open (port), -1);
  EXPECT_TRUE (syslog.contains (LOG_ERR, "ptz_port_coax_open: No luck trying to open \"(null)\""))
      << syslog.dump ();

  syslog.clear ();
  // Starting from a value outside the enum makes the successful write visible. The refused "RS485"
  // after it must then leave the 0 in place.
  coax->port_mode = 7;
  g_object_set (port, "port_mode", "coaxctrl", nullptr);
  EXPECT_EQ (coax->port_mode, 0);
  g_object_set (port, "port_mode", "RS485", nullptr);
  EXPECT_EQ (coax->port_mode, 0);
  EXPECT_EQ (syslog.count (LOG_ERR, "ptz_port_coax_set_property: Port mode 'RS485' is not valid"),
             1u)
      << syslog.dump ();

  ptztest::GLibLogCapture glib_log;
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_STRING);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (port), "device");
  // The class functions are called directly because g_object_set looks properties up by name and
  // would never pass on an unknown id. Using 99 for the write and 98 for the read tells the two
  // warnings apart.
  G_OBJECT_GET_CLASS (port)->set_property (G_OBJECT (port), 99, &value, pspec);
  G_OBJECT_GET_CLASS (port)->get_property (G_OBJECT (port), 98, &value, pspec);
  g_value_unset (&value);
  EXPECT_EQ (glib_log.warnings ("invalid property id 99"), 1u);
  EXPECT_EQ (glib_log.warnings ("invalid property id 98"), 1u);
}

TEST_F (CoaxPort, BusSetOfPortModeFromAnOutsideClient)
{
  BusClient client (ptztest::PrivateBus::system ().address ());
  const char *bus_name = "com.korvi.PTZ.Port.CoaxPTZControl.Ch0";
  const char *path = "/com/korvi/PTZ/Port/CoaxPTZControl/Ch0";
  const char *interface = "com.korvi.PTZ.Port.Coax";
  // The name must have an owner before the first call, or the calls would have nobody to answer
  // them.
  ASSERT_TRUE (client.wait_for_owner (bus_name));

  // Again a value outside the enum, so that the 0 found after the call must have come from the
  // bus.
  coax->port_mode = 7;
  BusReply set = client.set (bus_name, path, interface, "PortMode", g_variant_new_string ("coaxctrl"));
  ASSERT_TRUE (set.ok ()) << set.error_name << ": " << set.error_message;
  EXPECT_EQ (coax->port_mode, 0);

  // A serial mode name: the port keeps its mode and the bus caller learns why.
  BusReply refused = client.set (bus_name, path, interface, "PortMode", g_variant_new_string ("RS232"));
  EXPECT_FALSE (refused.ok ());
  EXPECT_EQ (refused.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ (refused.error_message, "PortMode refused: port mode \"RS232\" is not valid");
  EXPECT_EQ (coax->port_mode, 0);
  EXPECT_EQ (syslog.count (LOG_ERR, "ptz_port_coax_set_property: Port mode 'RS232' is not valid"),
             1u)
      << syslog.dump ();

  BusReply get = client.get (bus_name, path, interface, "PortMode");
  // PortMode can be written but not read over the bus, so Get is refused, and GetAll succeeds with
  // an empty dictionary because it has no readable property to list.
  EXPECT_FALSE (get.ok ());
  EXPECT_EQ (get.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  BusReply all = client.get_all (bus_name, path, interface);
  ASSERT_TRUE (all.ok ()) << all.error_message;
  // The reply is a tuple whose only child is the dictionary. g_variant_get_child_value returns a
  // new reference, which is released below.
  GVariant *dict = g_variant_get_child_value (all.value, 0);
  EXPECT_EQ (g_variant_n_children (dict), 0u);
  g_variant_unref (dict);

  // The mode written takes effect at the next open.
  g_object_set (port, "device", pty.slave_path ().c_str (), nullptr);
  EXPECT_GE (klass->open (port), 0);
}

// The channel number shows up as the Ch suffix of both the bus name and the object path: port 2 is
// found under Ch2.
TEST (CoaxPortBus, ChannelNamesTheBusObject)
{
  ptztest::PrivateBus::system ();
  BusClient client (ptztest::PrivateBus::system ().address ());
  PTZPort *port = ptz_port_coax_new (2);
  EXPECT_EQ (PTZ_PORT_COAX (port)->channel, 2);
  ASSERT_TRUE (client.wait_for_owner ("com.korvi.PTZ.Port.CoaxPTZControl.Ch2"));
  const std::string xml = client.introspect ("com.korvi.PTZ.Port.CoaxPTZControl.Ch2",
                                             "/com/korvi/PTZ/Port/CoaxPTZControl/Ch2");
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (xml.c_str (), nullptr);
  ASSERT_NE (node, nullptr) << xml;
  GDBusInterfaceInfo *iface = g_dbus_node_info_lookup_interface (node, "com.korvi.PTZ.Port.Coax");
  ASSERT_NE (iface, nullptr) << xml;
  ASSERT_NE (iface->properties, nullptr);
  ASSERT_NE (iface->properties[0], nullptr);
  EXPECT_STREQ (iface->properties[0]->name, "PortMode");
  EXPECT_STREQ (iface->properties[0]->signature, "s");
  // Compared for equality, so a readable flag added beside the writable one would also fail here.
  EXPECT_EQ (iface->properties[0]->flags, G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
  // The property array ends with a null pointer, so a null second entry means that PortMode is the
  // only property.
  EXPECT_EQ (iface->properties[1], nullptr);
  g_dbus_node_info_unref (node);
  g_object_unref (port);
  // With false the client waits for the name to lose its owner: releasing the last reference must
  // also take the port off the bus.
  EXPECT_TRUE (client.wait_for_owner ("com.korvi.PTZ.Port.CoaxPTZControl.Ch2", false));
}

struct PoolRecord {
  // Atomic because the pool's thread counts up while the test's thread reads.
  std::atomic<int> finished { 0 };
};

void slow_task (gpointer, gpointer user_data)
{
  g_usleep (60000);
  static_cast<PoolRecord *> (user_data)->finished++;
}

TEST (CoaxPortDispose, WaitsForTheAttachedPoolAndUnpublishes)
{
  ptztest::PrivateBus::system ();
  BusClient client (ptztest::PrivateBus::system ().address ());
  PTZPort *port = ptz_port_coax_new (1);
  PTZPortCoax *coax = PTZ_PORT_COAX (port);
  ASSERT_TRUE (client.wait_for_owner ("com.korvi.PTZ.Port.CoaxPTZControl.Ch1"));
  PoolRecord record;
  // With a single thread the three tasks run one after the other for about 180 ms in all, so most
  // of the work is still queued when dispose begins.
  coax->thread_pool = g_thread_pool_new (slow_task, &record, 1, FALSE, nullptr);
  // Counting from 1 keeps the pushed pointers non-null; GINT_TO_POINTER (0) would be NULL, which
  // GLib's queues do not accept as data.
  for (int i = 1; i <= 3; ++i)
    g_thread_pool_push (coax->thread_pool, GINT_TO_POINTER (i), nullptr);

  const auto start = Clock::now ();
  // Runs dispose while the test still holds its reference, so the fields of the port can be
  // examined afterwards.
  g_object_run_dispose (G_OBJECT (port));
  // All three must be finished by now, so dispose waited for the queued tasks too and not just for
  // the running one. The record is on this stack frame, and a task that ran later could write to
  // it after it is gone.
  EXPECT_EQ (record.finished.load (), 3);
  EXPECT_GE (ms_since (start), 60);
  EXPECT_EQ (coax->thread_pool, nullptr);
  EXPECT_EQ (coax->dbus_server, nullptr);
  EXPECT_TRUE (client.wait_for_owner ("com.korvi.PTZ.Port.CoaxPTZControl.Ch1", false));
  // Dispose may run more than once, and the unref below runs it again, so it has to cope with a
  // pool and a server that are already null. The device name must outlast it.
  g_object_run_dispose (G_OBJECT (port));
  EXPECT_STREQ (coax->device, "/dev/coax0");
  g_object_unref (port);
}

} // namespace
