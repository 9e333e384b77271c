// The optics control port against the stand-in image-control service,
// run as a real process on the private system bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glib_log_capture.h"
#include "private_bus.h"
#include "ptz_port_image2d.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using ptztest::SyslogCapture;

// "No such property" as the service's bus library answers it.
std::string no_such_property (const std::string &name)
{
  // The name goes between curly quotes, U+201C and U+201D, not ASCII ones. The tests compare whole
  // log lines with this text, so a plain quote here would make every such comparison fail.
  return "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: No such property \u201c" + name
         + "\u201d";
}

// What the bus answers for a call to the service's name while nobody owns it.
const std::string kServiceUnknown = "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The "
                                    "name com.korvi.ImageControl was not provided by any .service "
                                    "files";

// Asked synchronously on a connection of its own, made for the call (so it
// also asks a bus that was restarted): unlike a BusClient call it runs no
// main context, so the port's proxy sees the service come and go only
// where a test dispatches that itself.
bool name_has_owner (const char *name)
{
  // The address is read again on each call, so a changed environment takes effect at once. An
  // unset address, a failed connection and a failed call all give false, the same answer as a name
  // without owner.
  const gchar *address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr)
    return false;
  // MESSAGE_BUS_CONNECTION makes GIO send the Hello call that a bus demands before it serves a
  // client. AUTHENTICATION_CLIENT picks the client side of the handshake.
  GDBusConnection *bus = g_dbus_connection_new_for_address_sync (
      address,
      GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr)
    return false;
  // The floating argument tuple is consumed by the call. The reply type is checked against (b), so
  // the unpacking below can rely on it, and the wait is limited to 5000 ms.
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new ("(s)", name), G_VARIANT_TYPE ("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A gboolean and not a bool, because g_variant_get stores a whole gboolean through the pointer.
  // It stays FALSE when the call gave no reply.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get (reply, "(b)", &owned);
    g_variant_unref (reply);
  }
  g_dbus_connection_close_sync (bus, nullptr, nullptr);
  g_object_unref (bus);
  return owned;
}

// The stand-in service as a child process; its record lines go to a file.
class OpticsSim {
public:
  OpticsSim (const std::string &record_path, const std::vector<std::string> &options)
      : record_path_ (record_path)
  {
    std::vector<std::string> argv = { ptztest::tool_path ("ptz-optics-sim"), "--record",
                                      record_path };
    argv.insert (argv.end (), options.begin (), options.end ());
    process_ = std::make_unique<ptztest::ToolProcess> (argv);
    const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
    // Polls every 10 ms. An early exit is told apart from a slow start, so a rejected option shows
    // the service's own error output instead of a ten second wait. ADD_FAILURE is used because the
    // fatal ASSERT macros cannot be used in a constructor.
    while (!name_has_owner ("com.korvi.ImageControl")) {
      if (!process_->running ()) {
        ADD_FAILURE () << "the service exited: " << process_->err ();
        return;
      }
      if (std::chrono::steady_clock::now () > deadline) {
        ADD_FAILURE () << "the service did not take its name";
        return;
      }
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  }
  ~OpticsSim ()
  {
    // The service must end with status 0 on SIGTERM, so a crash during a test shows up here at the
    // latest, together with its error output.
    EXPECT_EQ (process_->stop (SIGTERM), 0) << process_->err ();
    // The bus may still list the name for a moment after the process is gone. Without this wait,
    // the constructor of a following OpticsSim could take the old owner for its own process and
    // return too early.
    const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
    while (name_has_owner ("com.korvi.ImageControl")
           && std::chrono::steady_clock::now () < deadline)
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
  OpticsSim (const OpticsSim &) = delete;
  OpticsSim &operator= (const OpticsSim &) = delete;

  // Every Get and Set the service answered, in order; the proxy's own
  // calls (property loading) are not of the stream interface and so never
  // show here.
  std::vector<std::string> records () const
  {
    std::vector<std::string> lines;
    const std::string text = ptztest::read_file (record_path_);
    size_t start = 0;
    // Cuts the text at newlines and drops the newline itself. "Get IsDay\nSet ZoomStop 1\n" is 25
    // characters long: the first end is 9, the second 24, and start then reaches 25 and ends the
    // loop with two entries. A last line without a newline is kept too.
    while (start < text.size ()) {
      size_t end = text.find ('\n', start);
      if (end == std::string::npos)
        end = text.size ();
      lines.push_back (text.substr (start, end - start));
      start = end + 1;
    }
    return lines;
  }
  void clear_records () const { g_file_set_contents (record_path_.c_str (), "", 0, nullptr); }

private:
  std::string record_path_;
  std::unique_ptr<ptztest::ToolProcess> process_;
};

using Lines = std::vector<std::string>;

// A test calls start for the service and open_port for the port, in either order, and then goes
// through the class functions in klass. TearDown drops the port before the members are destroyed,
// so the port is released while the service still runs. Options are fixed when the service starts,
// hence tests with several configurations call stop between them.
class Image2dPort : public ::testing::Test {
protected:
  // Has to come before the service or a port is created: name_has_owner, on which OpticsSim
  // depends, takes the bus address from the environment.
  void SetUp () override { ptztest::PrivateBus::system (); }
  void TearDown () override
  {
    if (port)
      g_object_unref (port);
  }

  // An earlier service must be gone before this is called. make_unique builds the new object
  // before the old one is destroyed, so the new constructor would find the name still owned by the
  // old process. That is why tests call stop or sim.reset first.
  void start (const std::vector<std::string> &options = {})
  {
    sim = std::make_unique<OpticsSim> (dir.file ("record"), options);
  }
  // Sets port and klass, which write_int and read_int use without checking. A running service is
  // no condition: open also returns 1 while nobody owns the name, and
  // CapabilitiesWithoutServiceAreZeros builds on that.
  void open_port ()
  {
    port = ptz_port_image2d_new (1);
    ASSERT_NE (port, nullptr);
    klass = PTZ_PORT_GET_CLASS (port);
    ASSERT_EQ (klass->open (port), 1);
    ASSERT_NE (PTZ_PORT_IMAGE2D (port)->proxy, nullptr);
  }
  Lines records () const { return sim ? sim->records () : Lines{}; }
  // Releases the port and stops the service, for a case that starts its own.
  void stop ()
  {
    // g_clear_object also sets port to NULL, so TearDown does not release it a second time. The
    // record file is removed after the service has ended, so the next case starts without old
    // lines.
    g_clear_object (&port);
    sim.reset ();
    g_unlink (dir.file ("record").c_str ());
  }

  // Hands over the four bytes of value in host byte order. The result is 4 on success, as write
  // returns the size it was given, and -1 on failure.
  gint write_int (guint request, gint32 value)
  {
    return klass->write (port, reinterpret_cast<const guint8 *> (&value), sizeof value, request, 0);
  }
  // The tests preset value with a number the service would not answer, so that a read which left
  // it alone can be told from one that stored a result.
  gint read_int (guint request, gint32 &value)
  {
    return klass->read (port, reinterpret_cast<guint8 *> (&value), sizeof value, request, 0);
  }

  // Declared before sim and so destroyed after it: the service has its record file in this
  // directory and must have ended before the directory goes.
  ptztest::TempDir dir;
  std::unique_ptr<OpticsSim> sim;
  PTZPort *port = nullptr;
  PTZPortClass *klass = nullptr;
};

TEST_F (Image2dPort, IsAnOpticsPortWithoutDescriptor)
{
  start ();
  port = ptz_port_image2d_new (1);
  klass = PTZ_PORT_GET_CLASS (port);
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (port), "PTZPortImage2d");
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT_IMAGE2D), PTZ_TYPE_PORT);
  EXPECT_FALSE (port->byte_stream);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->settings_group, nullptr);
  EXPECT_NE (PTZ_PORT_IMAGE2D (port)->connection, nullptr);
  // Creating the port only gets the connection. The proxy appears with open and is gone again
  // after close.
  EXPECT_EQ (PTZ_PORT_IMAGE2D (port)->proxy, nullptr);
  EXPECT_EQ (klass->open (port), 1);
  GDBusProxy *proxy = PTZ_PORT_IMAGE2D (port)->proxy;
  ASSERT_NE (proxy, nullptr);
  EXPECT_STREQ (g_dbus_proxy_get_name (proxy), "com.korvi.ImageControl");
  EXPECT_STREQ (g_dbus_proxy_get_object_path (proxy), "/com/korvi/ImageControl/0/0");
  // The proxy is for the standard Properties interface, not for the service's own one, so Get and
  // Set are ordinary method calls on it.
  EXPECT_STREQ (g_dbus_proxy_get_interface_name (proxy), "org.freedesktop.DBus.Properties");
  // A second open keeps the proxy it has.
  EXPECT_EQ (klass->open (port), 1);
  EXPECT_EQ (PTZ_PORT_IMAGE2D (port)->proxy, proxy);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_NONE);
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_EQ (PTZ_PORT_IMAGE2D (port)->proxy, nullptr);
  // Closing a port that is already closed succeeds as well.
  EXPECT_EQ (klass->close (port), 0);
}

TEST_F (Image2dPort, ExistsForChannelOneOnly)
{
  for (gint channel : { 0, 2, -1 }) {
    ptztest::GLibLogCapture glib;
    EXPECT_EQ (ptz_port_image2d_new (channel), nullptr) << channel;
    // Both counts match the same critical message: one looks for the condition that failed, the
    // other for the function that checked it. The constructor returns NULL, so there is nothing to
    // release.
    EXPECT_EQ (glib.criticals ("channel == 1"), 1u) << channel;
    EXPECT_EQ (glib.criticals ("ptz_port_image2d_new"), 1u) << channel;
  }
}

// One write request: the value passed in and the record line the service must produce for it,
// which need not show the same value.
struct IntWrite {
  guint request;
  gint32 value;
  const char *record;
};

TEST_F (Image2dPort, WriteCodesSetTheirProperties)
{
  start ();
  open_port ();
  // Three kinds of conversion show here. Stop codes send 1 whatever the value, so 99 and 0 both
  // become 1. The automatic modes are reduced to 0 or 1, so 7 and -1 become 1. Positions, speeds,
  // limits and exposure pass unchanged, including both ends of the 32-bit range.
  const IntWrite cases[] = {
    { PTZ_IMAGE2D_SET_ZOOM_POSITION, 4200, "Set ZoomPosition 4200" },
    { PTZ_IMAGE2D_SET_ZOOM_SPEED, -5, "Set ZoomSpeed -5" },
    { PTZ_IMAGE2D_ZOOM_STOP, 99, "Set ZoomStop 1" },
    { PTZ_IMAGE2D_SET_AUTO_FOCUS, 7, "Set AutoFocus 1" },
    { PTZ_IMAGE2D_SET_AUTO_FOCUS, 0, "Set AutoFocus 0" },
    { PTZ_IMAGE2D_SET_FOCUS_POSITION, G_MININT32, "Set FocusPosition -2147483648" },
    { PTZ_IMAGE2D_FOCUS_STOP, 0, "Set FocusStop 1" },
    { PTZ_IMAGE2D_SET_AF_SENSITIVITY, 3, "Set AFSensitivity 3" },
    { PTZ_IMAGE2D_SET_AF_SPEED, 4, "Set AFSpeed 4" },
    { PTZ_IMAGE2D_SET_AF_NEAR_LIMIT, 5, "Set AFNearLimit 5" },
    { PTZ_IMAGE2D_SET_AF_ADAPTIVE_NEAR_LIMIT, 6, "Set AFAdaptiveNearLimit 6" },
    { PTZ_IMAGE2D_SET_AF_FAR_LIMIT, G_MAXINT32, "Set AFFarLimit 2147483647" },
    { PTZ_IMAGE2D_RESET_OPTICS_MOTOR_POS, 1, "Set ResetOpticsMotorPos 1" },
    { PTZ_IMAGE2D_SET_AUTO_IRIS, -1, "Set AutoIris 1" },
    { PTZ_IMAGE2D_SET_AUTO_IRIS, 0, "Set AutoIris 0" },
    { PTZ_IMAGE2D_SET_EXPOSURE_VALUE, -3, "Set ExposureValue -3" },
    { PTZ_IMAGE2D_SET_ACTUAL_EXPOSURE, 20000, "Set ActualExposure 20000" },
  };
  SyslogCapture log;
  Lines expected;
  for (const auto &c : cases) {
    EXPECT_EQ (write_int (c.request, c.value), 4) << c.record;
    expected.push_back (c.record);
  }
  // Comparing the whole list also proves that no write caused a second Set and that the calls
  // arrived in the order they were made.
  EXPECT_EQ (records (), expected);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST_F (Image2dPort, WriteReturnsItsSizeArgument)
{
  start ();
  open_port ();
  // The buffer is larger than the value it carries. The first four bytes are used, giving "Set
  // ZoomPosition 11", while the result is the full 64 that was passed as size.
  guint8 big[64] = {};
  const gint32 value = 11;
  memcpy (big, &value, sizeof value);
  EXPECT_EQ (klass->write (port, big, sizeof big, PTZ_IMAGE2D_SET_ZOOM_POSITION, 0), 64);
  // The stop codes do not look at the buffer: any size, 0 and NULL included.
  EXPECT_EQ (klass->write (port, nullptr, 0, PTZ_IMAGE2D_ZOOM_STOP, 0), 0);
  EXPECT_EQ (klass->write (port, nullptr, 0, PTZ_IMAGE2D_FOCUS_STOP, 0), 0);
  EXPECT_EQ (klass->write (port, big, 3, PTZ_IMAGE2D_FOCUS_STOP, 0), 3);
  EXPECT_EQ (records (), (Lines{ "Set ZoomPosition 11", "Set ZoomStop 1", "Set FocusStop 1",
                                 "Set FocusStop 1" }));
}

TEST_F (Image2dPort, FocusStateCodeTravelsAsTheBufferArgument)
{
  start ();
  open_port ();
  SyslogCapture log;
  // For this request the pointer is itself the code and is not followed, so address 1 stands for
  // code 1. The size plays no part except as the return value: 0 gives 0 and 4 gives 4.
  EXPECT_EQ (klass->write (port, static_cast<const guint8 *> (GINT_TO_POINTER (1)), 0,
                           PTZ_IMAGE2D_SET_FOCUS_STATE, 0),
             0);
  EXPECT_EQ (klass->write (port, static_cast<const guint8 *> (GINT_TO_POINTER (2)), 4,
                           PTZ_IMAGE2D_SET_FOCUS_STATE, 0),
             4);
  // NULL is code 0 here and so a valid argument, unlike in the requests that need a buffer.
  EXPECT_EQ (klass->write (port, nullptr, 4, PTZ_IMAGE2D_SET_FOCUS_STATE, 0), 4);
  EXPECT_EQ (records (), (Lines{ "Set FocusState 'custom_focus_area'",
                                 "Set FocusState 'installation_focus'",
                                 "Set FocusState 'continuous'" }));
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();

  // Codes outside 0..2 never reach the bus.
  sim->clear_records ();
  EXPECT_EQ (klass->write (port, static_cast<const guint8 *> (GINT_TO_POINTER (3)), 4,
                           PTZ_IMAGE2D_SET_FOCUS_STATE, 0),
             -1);
  EXPECT_EQ (klass->write (port, static_cast<const guint8 *> (GINT_TO_POINTER (-1)), 4,
                           PTZ_IMAGE2D_SET_FOCUS_STATE, 0),
             -1);
  // A real pointer to a zero is refused, because its address is taken as the code and lies outside
  // 0..2. This guards against a change that would start to read through the pointer.
  gint32 zero = 0;
  EXPECT_EQ (klass->write (port, reinterpret_cast<const guint8 *> (&zero), 4,
                           PTZ_IMAGE2D_SET_FOCUS_STATE, 0),
             -1);
  EXPECT_TRUE (records ().empty ());
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_image2d_write: Invalid focus state code 3"), 1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_image2d_write: Invalid focus state code -1"), 1u)
      << log.dump ();
  // The third line belongs to the pointer to zero. Its number comes from a stack address that
  // differs between runs, so it is counted but not compared.
  EXPECT_EQ (log.lines ().size (), 3u) << log.dump ();
}

// The text the service holds, the expected result of read and the expected content of the output
// afterwards. In the refused cases code is 77, the preset value, meaning that nothing was stored.
struct FocusRead {
  const char *service_text;
  gint result;
  gint32 code;
};

TEST_F (Image2dPort, ReadsFocusStateByExactText)
{
  // The match is on the entire text: a capital letter, a trailing blank or an empty string each
  // give -1. The Get itself succeeds in those cases, so it is recorded by the service and nothing
  // goes to syslog.
  const FocusRead cases[] = {
    { "continuous", 4, 0 },
    { "custom_focus_area", 4, 1 },
    { "installation_focus", 4, 2 },
    { "Continuous", -1, 77 },
    { "continuous ", -1, 77 },
    { "", -1, 77 },
  };
  for (const auto &c : cases) {
    start ({ std::string ("--set=FocusState=") + c.service_text });
    open_port ();
    SyslogCapture log;
    gint32 code = 77;
    EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&code), sizeof code,
                            PTZ_IMAGE2D_GET_FOCUS_STATE, 0),
               c.result)
        << c.service_text;
    EXPECT_EQ (code, c.code) << c.service_text;
    EXPECT_EQ (records (), Lines{ "Get FocusState" });
    EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
    stop ();
  }
}

TEST_F (Image2dPort, CustomFocusAreaTextRoundTrip)
{
  start ();
  open_port ();
  // sizeof counts the terminating NUL, which write needs to find inside the size. In UTF-8 this is
  // 17 bytes of numbers and commas, a blank, two bytes for the accented letter and the NUL, so
  // write returns 21.
  const char area[] = "0.25,0.25,0.5,0.5 \u00e9";
  EXPECT_EQ (klass->write (port, reinterpret_cast<const guint8 *> (area), sizeof area,
                           PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA, 0),
             static_cast<gint> (sizeof area));
  // What read stores in the buffer is a pointer and not the characters, so the size is that of a
  // pointer. The string belongs to the caller, who frees it with g_free.
  gchar *copy = nullptr;
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&copy), sizeof copy,
                          PTZ_IMAGE2D_GET_CUSTOM_FOCUS_AREA, 0),
             static_cast<gint> (sizeof copy));
  ASSERT_NE (copy, nullptr);
  EXPECT_STREQ (copy, area);
  g_free (copy);
  EXPECT_EQ (records (),
             (Lines{ "Set CustomFocusArea0 '0.25,0.25,0.5,0.5 \u00e9'", "Get CustomFocusArea0" }));
}

TEST_F (Image2dPort, CustomFocusAreaTextMustEndInsideTheBufferAndBeUtf8)
{
  start ();
  open_port ();
  SyslogCapture log;
  // The array has four bytes with its NUL, but 3 is passed as size, so the end of the text lies
  // just outside what write may look at.
  const char area[] = "abc";
  EXPECT_EQ (klass->write (port, reinterpret_cast<const guint8 *> (area), 3,
                           PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA, 0),
             -1);
  // The NUL is inside the size this time, so the text passes the check for its end and fails on
  // the encoding: 0xE9 opens a multi-byte sequence in UTF-8 and nothing continues it.
  const char latin1[] = "caf\xe9";
  EXPECT_EQ (klass->write (port, reinterpret_cast<const guint8 *> (latin1), sizeof latin1,
                           PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA, 0),
             -1);
  EXPECT_EQ (klass->write (port, nullptr, 10, PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA, 0), -1);
  EXPECT_TRUE (records ().empty ());
  EXPECT_EQ (log.count (LOG_WARNING,
                        "ptz_port_image2d_write: Text of request 17 does not end within 3 bytes"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_image2d_write: Text of request 17 is not UTF-8"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_image2d_write: No buffer for request 17"), 1u)
      << log.dump ();
}

TEST_F (Image2dPort, RefusesCodesOfTheOtherDirectionWithoutBusCall)
{
  start ();
  open_port ();
  SyslogCapture log;
  guint8 buffer[64] = {};
  // Plain numbers are used, so a shifted code value shows up as a failure. The two lists together
  // cover 0 to 28. Codes 15 and 28 are in both, so neither direction accepts them. The refusal is
  // silent, with no bus call and no log line.
  for (guint request : { 0u, 1u, 5u, 14u, 15u, 16u, 18u, 22u, 24u, 26u, 27u, 28u, 1000u,
                         G_MAXUINT })
    EXPECT_EQ (klass->write (port, buffer, sizeof buffer, request, 0), -1) << request;
  for (guint request : { 2u, 3u, 4u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 15u, 17u, 19u, 20u,
                         21u, 23u, 25u, 28u, 1000u, G_MAXUINT })
    EXPECT_EQ (klass->read (port, buffer, sizeof buffer, request, 0), -1) << request;
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0);
  EXPECT_TRUE (records ().empty ());
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// The option field only names the property in failure messages; the values themselves are set in
// the service's start options.
struct IntRead {
  guint request;
  const char *option;
  gint32 value;
  const char *record;
};

TEST_F (Image2dPort, ReadCodesGetTheirProperties)
{
  // AutoIris is set to -1 to show that a read hands back the number as it is, while a write of -1
  // to the same property sends 1.
  start ({ "--set=AutoFocus=1", "--set=AutoIris=-1", "--set=ExposureValue=-7",
           "--set=ActualExposure=123456", "--set=IsDay=1", "--set=CamBlockError=0x40" });
  open_port ();
  const IntRead cases[] = {
    { PTZ_IMAGE2D_GET_AUTO_FOCUS, "AutoFocus", 1, "Get AutoFocus" },
    { PTZ_IMAGE2D_GET_AUTO_IRIS, "AutoIris", -1, "Get AutoIris" },
    { PTZ_IMAGE2D_GET_EXPOSURE_VALUE, "ExposureValue", -7, "Get ExposureValue" },
    { PTZ_IMAGE2D_GET_ACTUAL_EXPOSURE, "ActualExposure", 123456, "Get ActualExposure" },
    { PTZ_IMAGE2D_GET_IS_DAY, "IsDay", 1, "Get IsDay" },
    { PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR, "CamBlockError", 0x40, "Get CamBlockError" },
  };
  Lines expected;
  for (const auto &c : cases) {
    // Twelve bytes for a four byte value: read must fill the first four, leave the other eight at
    // 0xEE and still return 12. The value is copied out with memcpy, as a byte array need not be
    // aligned for an integer.
    guint8 buffer[12];
    memset (buffer, 0xEE, sizeof buffer);
    EXPECT_EQ (klass->read (port, buffer, sizeof buffer, c.request, 0), 12) << c.option;
    gint32 value;
    memcpy (&value, buffer, sizeof value);
    EXPECT_EQ (value, c.value) << c.option;
    for (size_t i = 4; i < sizeof buffer; ++i)
      EXPECT_EQ (buffer[i], 0xEE) << c.option;
    expected.push_back (c.record);
  }
  EXPECT_EQ (records (), expected);
}

TEST_F (Image2dPort, MissingPropertiesFailTheirRequests)
{
  start ({ "--without=AutoFocus", "--without=ZoomPosition", "--without=ZoomSpeed",
           "--without=CamBlockError", "--set=Capabilities=0x1234", "--without=ExtraCapabilities" });
  open_port ();
  SyslogCapture log;
  gint32 value = 55;
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&value), 4,
                          PTZ_IMAGE2D_GET_AUTO_FOCUS, 0),
             -1);
  EXPECT_EQ (value, 55);
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 1), -1);
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_SPEED, 1), -1);
  // Block errors and capabilities answer with zeros instead of failing.
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&value), 4,
                          PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR, 0),
             4);
  EXPECT_EQ (value, 0);
  // Both fields start at 9, so the expected 0 in extra_capabilities proves that read cleared it
  // and did not merely skip it. One missing half does not spoil the other: Capabilities still
  // arrives as 0x1234.
  PTZImage2dCapabilities caps = { 9, 9 };
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&caps), sizeof caps,
                          PTZ_IMAGE2D_GET_CAPABILITIES, 0),
             8);
  EXPECT_EQ (caps.capabilities, 0x1234);
  EXPECT_EQ (caps.extra_capabilities, 0);

  // One line for each failed bus call, in call order. The requests that answered with zeros log
  // their failure as well, and the zoom speed has a wording of its own. The newline at the end is
  // part of the logged text.
  const std::vector<ptztest::LogLine> expected = {
    { LOG_ERR, "Failed to get property AutoFocus (" + no_such_property ("AutoFocus") + ")\n" },
    { LOG_ERR, "Failed to set property ZoomPosition (" + no_such_property ("ZoomPosition") + ")\n" },
    { LOG_ERR, "Failed to set zoom speed (" + no_such_property ("ZoomSpeed") + ")\n" },
    { LOG_ERR, "Failed to get property CamBlockError (" + no_such_property ("CamBlockError") + ")\n" },
    { LOG_ERR, "Failed to get property ExtraCapabilities ("
                   + no_such_property ("ExtraCapabilities") + ")\n" },
  };
  const auto lines = log.lines ();
  // Fatal, because the loop below indexes lines by the length of expected.
  ASSERT_EQ (lines.size (), expected.size ()) << log.dump ();
  for (size_t i = 0; i < expected.size (); ++i) {
    EXPECT_EQ (lines[i].priority, expected[i].priority) << i;
    EXPECT_EQ (lines[i].text, expected[i].text) << i;
  }
}

TEST_F (Image2dPort, ReadsCapabilities)
{
  // The first value uses high bits while staying positive as a signed 32-bit number, the second is
  // negative, so a lost sign or a cut to fewer bits would show.
  start ({ "--set=Capabilities=0x7f00ff01", "--set=ExtraCapabilities=-2" });
  open_port ();
  PTZImage2dCapabilities caps = { 0, 0 };
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&caps), sizeof caps,
                          PTZ_IMAGE2D_GET_CAPABILITIES, 0),
             8);
  EXPECT_EQ (caps.capabilities, 0x7f00ff01);
  EXPECT_EQ (caps.extra_capabilities, -2);
  // One request makes two Get calls, Capabilities first.
  EXPECT_EQ (records (), (Lines{ "Get Capabilities", "Get ExtraCapabilities" }));
}

TEST_F (Image2dPort, CapabilitiesWithoutServiceAreZeros)
{
  open_port (); // no service on the bus
  SyslogCapture log;
  guint8 buffer[32];
  memset (buffer, 0x55, sizeof buffer);
  // The result is the full 32 although the record takes just the first eight bytes. The 0x55
  // filling makes sure that the zeros checked below were written by read.
  EXPECT_EQ (klass->read (port, buffer, sizeof buffer, PTZ_IMAGE2D_GET_CAPABILITIES, 0), 32);
  PTZImage2dCapabilities caps;
  memcpy (&caps, buffer, sizeof caps);
  EXPECT_EQ (caps.capabilities, 0);
  EXPECT_EQ (caps.extra_capabilities, 0);
  // With nobody owning the name there is a single line, for Capabilities, and none for
  // ExtraCapabilities. Where only the property is missing, as in
  // MissingPropertiesFailTheirRequests, the second property is still asked for.
  ASSERT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_EQ (log.lines ()[0].priority, LOG_ERR);
  EXPECT_EQ (log.lines ()[0].text,
             "Failed to get property Capabilities (" + kServiceUnknown + ")\n");

  gint32 value = 3;
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&value), 4,
                          PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR, 0),
             4);
  EXPECT_EQ (value, 0);
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 1), -1);
  // The log keeps growing over the test: one line from the capabilities, one from the block error
  // and one from the zoom position.
  EXPECT_EQ (log.lines ().size (), 3u) << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "Failed to get property CamBlockError (" + kServiceUnknown + ")\n"),
             1u);
  EXPECT_EQ (log.count (LOG_ERR, "Failed to set property ZoomPosition (" + kServiceUnknown + ")\n"),
             1u);
}

TEST_F (Image2dPort, OpticsBufferTooSmallIsRefusedBeforeAnyCall)
{
  start ({ "--set=OpticsMaxMag=2.5" });
  open_port ();
  SyslogCapture log;
  guint8 buffer[20];
  memset (buffer, 0xFF, sizeof buffer);
  // The record is five floats, 20 bytes, so 16 is one float short. Unlike the cases in
  // RefusesMissingOrShortBuffersBeforeAnyCall, this refusal leaves no log line.
  EXPECT_EQ (klass->read (port, buffer, 16, PTZ_IMAGE2D_GET_OPTICS, 0), -1);
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0xFF);
  EXPECT_TRUE (records ().empty ());
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// One service configuration with its outcome. The records field lists the Get calls that were
// answered; a property the service lacks shows up in failed instead, as a log line.
struct OpticsRead {
  const char *what;
  std::vector<std::string> options;
  guint size;
  gint result;
  PTZImage2dOptics record;
  Lines records;
  std::vector<std::string> failed; // properties whose Get fails, each logged once
};

TEST_F (Image2dPort, OpticsRecordFromWhatCanBeRead)
{
  // One readable property is enough for success, and those that fail are left at 0. In the first
  // case that means one recorded Get, four log lines and a result of 20.
  const OpticsRead cases[] = {
    { "only the magnification",
      { "--set=OpticsMaxMag=2.5", "--without=OpticsWideHFoV", "--without=OpticsWideVFoV",
        "--without=OpticsTeleHFoV", "--without=OpticsTeleVFoV" },
      20,
      20,
      { 2.5f, 0.0f, 0.0f, 0.0f, 0.0f },
      { "Get OpticsMaxMag" },
      { "OpticsWideHFoV", "OpticsWideVFoV", "OpticsTeleHFoV", "OpticsTeleVFoV" } },
    // Each double is rounded to single precision; a larger buffer gets
    // only the record, and read returns the size it was given.
    { "all five",
      { "--set=OpticsMaxMag=30.1", "--set=OpticsWideHFoV=58.7", "--set=OpticsWideVFoV=1e-3",
        "--set=OpticsTeleHFoV=2.05", "--set=OpticsTeleVFoV=-1.15" },
      24,
      24,
      { static_cast<float> (30.1), static_cast<float> (58.7), static_cast<float> (1e-3),
        static_cast<float> (2.05), static_cast<float> (-1.15) },
      { "Get OpticsMaxMag", "Get OpticsWideHFoV", "Get OpticsWideVFoV", "Get OpticsTeleHFoV",
        "Get OpticsTeleVFoV" },
      {} },
    // Nothing read fails the request; the record is cleared all the same.
    { "none",
      { "--without=OpticsMaxMag", "--without=OpticsWideHFoV", "--without=OpticsWideVFoV",
        "--without=OpticsTeleHFoV", "--without=OpticsTeleVFoV" },
      20,
      -1,
      { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
      {},
      { "OpticsMaxMag", "OpticsWideHFoV", "OpticsWideVFoV", "OpticsTeleHFoV", "OpticsTeleVFoV" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    start (c.options);
    open_port ();
    SyslogCapture log;
    // Sized for the largest case, so the four bytes after the record can be checked in every case.
    // With size 24 they belong to the caller's buffer but still keep their 0xFF.
    guint8 buffer[24];
    memset (buffer, 0xFF, sizeof buffer);
    EXPECT_EQ (klass->read (port, buffer, c.size, PTZ_IMAGE2D_GET_OPTICS, 0), c.result);
    PTZImage2dOptics optics;
    memcpy (&optics, buffer, sizeof optics);
    // Exact comparison of floats is right here: the expected values come from the same double to
    // float rounding, so 30.1 becomes the same nearest float on both sides.
    EXPECT_EQ (optics.max_mag, c.record.max_mag);
    EXPECT_EQ (optics.wide_hfov, c.record.wide_hfov);
    EXPECT_EQ (optics.wide_vfov, c.record.wide_vfov);
    EXPECT_EQ (optics.tele_hfov, c.record.tele_hfov);
    EXPECT_EQ (optics.tele_vfov, c.record.tele_vfov);
    for (size_t i = sizeof optics; i < sizeof buffer; ++i)
      EXPECT_EQ (buffer[i], 0xFF) << i;
    EXPECT_EQ (records (), c.records);
    EXPECT_EQ (log.lines ().size (), c.failed.size ()) << log.dump ();
    for (const auto &name : c.failed)
      EXPECT_EQ (log.count (LOG_ERR, "Failed to get property " + name + " ("
                                         + no_such_property (name) + ")\n"),
                 1u)
          << log.dump ();
    stop ();
  }
}

// One refused call. The read field picks the direction, and message is the exact log text, or null
// where that text depends on the platform.
struct ShortBuffer {
  bool read;
  guint request;
  bool null_buffer;
  guint size;
  const char *message;
};

TEST_F (Image2dPort, RefusesMissingOrShortBuffersBeforeAnyCall)
{
  start ();
  open_port ();
  // The custom focus area needs room for a pointer, so its size is one byte less than that, 7 on a
  // 64-bit system. The number would appear in the message, hence the null there, and just the
  // count and the priority are checked.
  const ShortBuffer cases[] = {
    { true, PTZ_IMAGE2D_GET_CAPABILITIES, false, 7,
      "ptz_port_image2d_read: Buffer of 7 bytes too small for request 0" },
    { true, PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR, false, 3,
      "ptz_port_image2d_read: Buffer of 3 bytes too small for request 1" },
    { true, PTZ_IMAGE2D_GET_AUTO_FOCUS, false, 0,
      "ptz_port_image2d_read: Buffer of 0 bytes too small for request 5" },
    { true, PTZ_IMAGE2D_GET_IS_DAY, true, 4, "ptz_port_image2d_read: No buffer for request 27" },
    { true, PTZ_IMAGE2D_GET_OPTICS, true, 20, "ptz_port_image2d_read: No buffer for request 14" },
    { true, PTZ_IMAGE2D_GET_CUSTOM_FOCUS_AREA, false, sizeof (gchar *) - 1, nullptr },
    { true, PTZ_IMAGE2D_GET_FOCUS_STATE, false, 2,
      "ptz_port_image2d_read: Buffer of 2 bytes too small for request 18" },
    { false, PTZ_IMAGE2D_SET_ZOOM_POSITION, false, 3,
      "ptz_port_image2d_write: Buffer of 3 bytes too small for request 2" },
    { false, PTZ_IMAGE2D_SET_AUTO_FOCUS, false, 0,
      "ptz_port_image2d_write: Buffer of 0 bytes too small for request 6" },
    { false, PTZ_IMAGE2D_SET_EXPOSURE_VALUE, true, 4,
      "ptz_port_image2d_write: No buffer for request 23" },
  };
  for (const auto &c : cases) {
    // A capture of its own for each case, so the count of one line below refers to this call
    // alone.
    SyslogCapture log;
    guint8 buffer[32];
    memset (buffer, 0xA5, sizeof buffer);
    guint8 *arg = c.null_buffer ? nullptr : buffer;
    const gint result = c.read ? klass->read (port, arg, c.size, c.request, 0)
                               : klass->write (port, arg, c.size, c.request, 0);
    EXPECT_EQ (result, -1) << c.request;
    for (guint8 byte : buffer)
      ASSERT_EQ (byte, 0xA5) << c.request;
    ASSERT_EQ (log.lines ().size (), 1u) << c.request << log.dump ();
    EXPECT_EQ (log.lines ()[0].priority, LOG_WARNING);
    if (c.message) {
      EXPECT_EQ (log.lines ()[0].text, c.message);
    }
  }
  EXPECT_TRUE (records ().empty ());
}

TEST_F (Image2dPort, RequestsOnAClosedPortFail)
{
  start ();
  // The port is made by hand and not through open_port, because the test needs it before its first
  // open.
  port = ptz_port_image2d_new (1);
  klass = PTZ_PORT_GET_CLASS (port);
  SyslogCapture log;
  gint32 value = 1;
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 1), -1);
  EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), -1);
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_image2d_write: Port is not open"), 1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_image2d_read: Port is not open"), 1u)
      << log.dump ();
  // A code of the other direction is refused as such, without the warning.
  EXPECT_EQ (klass->write (port, reinterpret_cast<guint8 *> (&value), 4, PTZ_IMAGE2D_GET_IS_DAY, 0),
             -1);
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&value), 4,
                          PTZ_IMAGE2D_SET_ZOOM_POSITION, 0),
             -1);
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
  // A port that was opened and closed again must refuse requests just like one that was never
  // opened.
  ASSERT_EQ (klass->open (port), 1);
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 1), -1);
  EXPECT_TRUE (records ().empty ());
}

TEST_F (Image2dPort, ValueOfAnotherTypeIsAFailedGet)
{
  // The letters are D-Bus type codes: s for a string, i for a 32-bit integer, d for a double. The
  // service then answers with a value of that type in place of the one the port expects.
  start ({ "--retype=AutoFocus=s", "--retype=FocusState=i", "--retype=OpticsMaxMag=i",
           "--retype=CustomFocusArea0=d" });
  open_port ();
  SyslogCapture log;
  guint8 buffer[32];
  memset (buffer, 0xA5, sizeof buffer);
  EXPECT_EQ (klass->read (port, buffer, 4, PTZ_IMAGE2D_GET_AUTO_FOCUS, 0), -1);
  EXPECT_EQ (klass->read (port, buffer, 4, PTZ_IMAGE2D_GET_FOCUS_STATE, 0), -1);
  EXPECT_EQ (klass->read (port, buffer, 8, PTZ_IMAGE2D_GET_CUSTOM_FOCUS_AREA, 0), -1);
  // Checked before the optics read, since that one succeeds and fills the buffer.
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0xA5);
  // A magnification of the wrong type counts like a missing one: the other four properties are
  // read, so the request still returns 20.
  EXPECT_EQ (klass->read (port, buffer, 20, PTZ_IMAGE2D_GET_OPTICS, 0), 20);
  EXPECT_EQ (log.count (LOG_ERR, "Failed to get property AutoFocus (Value of type 's' where 'i' "
                                 "was expected)\n"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "Failed to get property FocusState (Value of type 'i' where 's' "
                                 "was expected)\n"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "Failed to get property CustomFocusArea0 (Value of type 'd' "
                                 "where 's' was expected)\n"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "Failed to get property OpticsMaxMag (Value of type 'i' where "
                                 "'d' was expected)\n"),
             1u)
      << log.dump ();
}

// The port does not watch the service: a service that went away shows as
// failing calls; once it is back, the proxy follows the new owner when the
// driver runs the main context, and a reopen recovers in any case.
TEST_F (Image2dPort, ServiceThatGoesAwayAndReturns)
{
  start ({ "--set=IsDay=1" });
  open_port ();
  gint32 value = 0;
  EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), 4);
  EXPECT_EQ (value, 1);
  // Returns after the bus has released the name, so the next read cannot still reach the old
  // process.
  sim.reset ();
  {
    SyslogCapture log;
    EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), -1);
    EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
    // Only the start of the text is compared, leaving open which bus error the call reports.
    EXPECT_EQ (log.count_containing ("Failed to get property IsDay (GDBus.Error:"), 1u)
        << log.dump ();
  }

  g_unlink (dir.file ("record").c_str ());
  start ({ "--set=IsDay=0" });
  GDBusProxy *proxy = PTZ_PORT_IMAGE2D (port)->proxy;
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  for (;;) {
    // The change of owner is delivered to the proxy through the main context. The inner loop
    // handles what is pending without blocking, and the outer one repeats until the proxy knows an
    // owner or ten seconds have passed. The returned owner string is a copy and has to be freed.
    while (g_main_context_iteration (nullptr, FALSE))
      ;
    gchar *owner = g_dbus_proxy_get_name_owner (proxy);
    const bool known = owner != nullptr;
    g_free (owner);
    if (known || std::chrono::steady_clock::now () > deadline)
      break;
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
  // The new service answers 0, so value is set to something else to show that the 0 came from the
  // read.
  value = 9;
  EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), 4);
  EXPECT_EQ (value, 0);

  // Without the main context running, a reopen finds the new owner.
  sim.reset ();
  g_unlink (dir.file ("record").c_str ());
  start ({ "--set=IsDay=1" });
  // Nothing has run the main context since this service started, so the old proxy may not know the
  // new owner. Closing drops that proxy and open makes another.
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_EQ (klass->open (port), 1);
  EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), 4);
  EXPECT_EQ (value, 1);
}

// A port made while the bus is away does not open; once the library's
// link has connected, the next open makes the proxy on that connection.
TEST_F (Image2dPort, PortMadeWhileTheBusIsAwayOpensOnceItIsBack)
{
  // The bus must be gone before the port is made, so that the constructor finds no connection.
  ptztest::PrivateBus::system ().crash ();
  {
    SyslogCapture log;
    port = ptz_port_image2d_new (1);
    ASSERT_NE (port, nullptr);
    klass = PTZ_PORT_GET_CLASS (port);
    EXPECT_EQ (PTZ_PORT_IMAGE2D (port)->connection, nullptr);
    EXPECT_EQ (klass->open (port), 0);
    // One line from the constructor and one from open, which tries to connect again by itself.
    EXPECT_EQ (log.count_containing ("Could not connect to the bus: "), 2u) << log.dump ();
  }
  ptztest::PrivateBus::system ().restart ();
  start ({ "--set=IsDay=1" });
  bool opened = false;
  // Open is repeated every 100 ms because the link comes back in its own time after the bus does.
  // The loop ends with the first success or after five seconds.
  for (const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (5);
       !opened && std::chrono::steady_clock::now () < deadline;) {
    opened = klass->open (port) == 1;
    if (!opened)
      std::this_thread::sleep_for (std::chrono::milliseconds (100));
  }
  ASSERT_TRUE (opened);
  gint32 value = 0;
  EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), 4);
  EXPECT_EQ (value, 1);
}

// The same port object reaches the service again after a restart of the
// bus: while the bus is away its calls fail with their error at once; once
// the library's link is back, the next call makes the proxy again on it.
TEST_F (Image2dPort, CallsAfterABusRestartReachTheServiceAgain)
{
  start ({ "--set=IsDay=1" });
  open_port ();
  gint32 value = 0;
  EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), 4);
  EXPECT_EQ (value, 1);

  // The service stops first: it exits with an error when its bus is lost.
  sim.reset ();
  ptztest::PrivateBus::system ().crash ();
  g_unlink (dir.file ("record").c_str ());
  {
    SyslogCapture log;
    // The two calls together must take less than four seconds. That is below the five second limit
    // of a single call, so neither of them can have waited for its timeout.
    const auto begin = std::chrono::steady_clock::now ();
    EXPECT_EQ (read_int (PTZ_IMAGE2D_GET_IS_DAY, value), -1);
    EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 5), -1);
    EXPECT_LT (std::chrono::steady_clock::now () - begin, std::chrono::seconds (4));
    EXPECT_EQ (log.count_containing ("Failed to get property IsDay ("), 1u) << log.dump ();
    EXPECT_EQ (log.count_containing ("Failed to set property ZoomPosition ("), 1u) << log.dump ();
  }

  ptztest::PrivateBus::system ().restart ();
  start ({ "--set=IsDay=0" });
  // The link notices the loss and connects again within a second or so;
  // until then a call fails with its error line.
  value = 9;
  bool reached = false;
  for (const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (5);
       !reached && std::chrono::steady_clock::now () < deadline;) {
    // Success is the result 4, and value is still 9 until then. No open is called in this loop:
    // the port has to replace its proxy within an ordinary request.
    reached = read_int (PTZ_IMAGE2D_GET_IS_DAY, value) == 4;
    if (!reached)
      std::this_thread::sleep_for (std::chrono::milliseconds (100));
  }
  EXPECT_TRUE (reached);
  EXPECT_EQ (value, 0);
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 7), 4);
  // The attempts that failed while the link was down never reached the service, so exactly one Get
  // is on record.
  EXPECT_EQ (records (), (Lines{ "Get IsDay", "Set ZoomPosition 7" }));
  // Closed and opened again, it makes its proxy on the new connection too.
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_EQ (klass->open (port), 1);
  EXPECT_EQ (write_int (PTZ_IMAGE2D_SET_ZOOM_POSITION, 8), 4);
}

TEST_F (Image2dPort, EachCallWaitsAtMostFiveSeconds)
{
  // The service holds its answer back for 5600 ms, 600 ms longer than the port waits, so the call
  // must end by timeout.
  start ({ "--delay=IsDay=5600" });
  open_port ();
  SyslogCapture log;
  gint32 value = 0;
  const auto begin = std::chrono::steady_clock::now ();
  // The last argument is 1 here and 0 in the other tests; the wait of five seconds is the same.
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&value), 4, PTZ_IMAGE2D_GET_IS_DAY, 1),
             -1);
  const auto elapsed = std::chrono::steady_clock::now () - begin;
  // The lower bound leaves 10 ms for timer rounding, and the upper one gives a busy machine 3.5
  // seconds on top of the limit.
  EXPECT_GE (elapsed, std::chrono::milliseconds (4990));
  EXPECT_LT (elapsed, std::chrono::milliseconds (8500));
  EXPECT_EQ (log.count (LOG_ERR, "Failed to get property IsDay (Timeout was reached)\n"), 1u)
      << log.dump ();
}

// Written without the fixture, as no private bus is wanted. The address names a socket in a fresh
// directory where none exists, so connecting fails at once with "No such file or directory". It
// has to be set before the port is made, because the constructor already tries to connect.
TEST (Image2dPortWithoutBus, DoesNotOpenAndRefusesRequests)
{
  ptztest::TempDir dir;
  ptztest::ScopedEnv address ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file ("no-bus"));
  SyslogCapture log;
  PTZPort *port = ptz_port_image2d_new (1);
  ASSERT_NE (port, nullptr);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  EXPECT_EQ (PTZ_PORT_IMAGE2D (port)->connection, nullptr);
  EXPECT_FALSE (port->byte_stream);
  EXPECT_EQ (log.count (LOG_ERR, "Could not connect to the bus: Could not connect: No such file or "
                                 "directory"),
             1u)
      << log.dump ();
  EXPECT_EQ (klass->open (port), 0);
  EXPECT_EQ (PTZ_PORT_IMAGE2D (port)->proxy, nullptr);
  EXPECT_EQ (log.count (LOG_ERR, "Could not connect to the bus: Could not connect: No such file or "
                                 "directory"),
             2u)
      << log.dump ();
  // Capabilities fail here instead of answering with zeros. The zeros are for an open port whose
  // service does not answer; this port never got a proxy.
  PTZImage2dCapabilities caps = { 1, 1 };
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (&caps), 8,
                          PTZ_IMAGE2D_GET_CAPABILITIES, 0),
             -1);
  // Even a stop code, which ignores its buffer, needs an open port.
  EXPECT_EQ (klass->write (port, nullptr, 0, PTZ_IMAGE2D_ZOOM_STOP, 0), -1);
  EXPECT_EQ (klass->close (port), 0);
  // There is no TearDown outside the fixture, so the test releases its port itself.
  g_object_unref (port);
}

} // namespace
