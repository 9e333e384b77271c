// PTZPortSerial on pseudo-terminals, with the settings, shell settings
// and parameter stores in temporary files and a private system bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "deadline.h"
#include "descriptors.h"
#include "glib_log_capture.h"
#include "private_bus.h"
#include "ptz_port_serial.h"
#include "pty_pair.h"
#include "serial_driver_stub.h"
#include "serial_port_fixture.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using ptztest::BusClient;
using ptztest::Clock;
using ptztest::seconds_since;
using ptztest::BusReply;
using ptztest::SerialDriverStub;

using ptztest::count_callback;
using ptztest::describe;
using ptztest::driver_requests;
using ptztest::kControlOn;
using ptztest::SerialPortTest;
using ptztest::unref_and_wait_for_finalize;
using ptztest::wait_until;

// Where serial port 1 is published.
constexpr const char *kBusName = "com.korvi.PTZ.Port.Serial.Ser1";
constexpr const char *kObjectPath = "/com/korvi/PTZ/Port/Serial/Ser1";


// Descriptors of this process open on PATH.  Other threads (the bus, the
// parameter writer) open and close files of their own meanwhile, so only
// those on the device are counted.
size_t descriptors_on (const std::string &path)
{
  size_t count = 0;
  GDir *dir = g_dir_open ("/proc/self/fd", 0, nullptr);
  while (const gchar *name = dir ? g_dir_read_name (dir) : nullptr) {
    gchar *target = g_file_read_link ((std::string ("/proc/self/fd/") + name).c_str (), nullptr);
    if (target && path == target)
      ++count;
    g_free (target);
  }
  if (dir)
    g_dir_close (dir);
  return count;
}


TEST (SerialTables, HoldTheShippedValues)
{
  const std::vector<std::string> devices { SERIAL_DEVICE[0], SERIAL_DEVICE[1], SERIAL_DEVICE[2] };
  EXPECT_EQ (devices, (std::vector<std::string> { "", "/dev/ttyS1", "None" }));
  const std::vector<std::string> modes { SERIAL_DEFAULT_PORT_MODE[0], SERIAL_DEFAULT_PORT_MODE[1],
                                         SERIAL_DEFAULT_PORT_MODE[2] };
  EXPECT_EQ (modes, (std::vector<std::string> { "None", "RS485", "None" }));
  for (int i = 0; i <= SERIAL_PORTS; ++i)
    EXPECT_STREQ (SERIAL_DEFAULT_PARITY[i], "None");

  struct IntTable {
    const gint *table;
    std::vector<gint> values;
  };
  const IntTable tables[] = {
    { SERIAL_DEFAULT_BAUDRATE, { 0, 9600, 0 } },
    { SERIAL_DEFAULT_DATA_BITS, { 0, 8, 0 } },
    { SERIAL_DEFAULT_STOP_BITS, { 0, 1, 0 } },
    { SERIAL_DEFAULT_FLOW_CONTROL_RTSCTS, { 0, 0, 0 } },
    { SERIAL_DEFAULT_FLOW_CONTROL_XONXOFF, { 0, 0, 0 } },
    { SERIAL_DEFAULT_TERMINATION, { 0, 0, 0 } },
    { SERIAL_DEFAULT_BIAS, { 0, 0, 0 } },
    { SERIAL_MODE_RS232, { 0, 0, 0 } },
    { SERIAL_MODE_RS422, { 0, 1, 0 } },
    { SERIAL_MODE_RS485_2W, { 0, 1, 0 } },
    { SERIAL_MODE_RS485_4W, { 0, 1, 0 } },
    { SERIAL_RS485_TERMINATION, { 0, 1, 0 } },
    { SERIAL_RS485_BIAS, { 0, 1, 0 } },
    { SERIAL_RTS_CTS, { 0, 0, 0 } },
    { SERIAL_XON_XOFF, { 0, 0, 0 } },
  };
  for (const auto &t : tables)
    EXPECT_EQ (std::vector<gint> (t.table, t.table + 3), t.values);
}

TEST (SerialTables, AreWritableData)
{
  // Programs loading the library may change an entry, e.g. a device path.
  const gchar *saved = SERIAL_DEVICE[0];
  SERIAL_DEVICE[0] = "/dev/ttyUSB0";
  EXPECT_STREQ (SERIAL_DEVICE[0], "/dev/ttyUSB0");
  SERIAL_DEVICE[0] = saved;
  SERIAL_MODE_RS232[2] = 1;
  EXPECT_EQ (SERIAL_MODE_RS232[2], 1);
  SERIAL_MODE_RS232[2] = 0;
}

// ---- Construction ----------------------------------------------------------

TEST_F (SerialPortTest, RefusesIndexesOutsideTheTables)
{
  for (gint index : { 3, -1 }) {
    glib.clear ();
    EXPECT_EQ (ptz_port_serial_new (index), nullptr);
    EXPECT_EQ (glib.criticals ("serial_port_index <= SERIAL_PORTS && serial_port_index >= 0"), 1u);
  }
}

TEST_F (SerialPortTest, Port1FromAnEmptyStore)
{
  for (int i = 0; i <= SERIAL_PORTS; ++i)
    SERIAL_DEVICE[i] = saved_devices[i];
  ASSERT_NE (create (1), nullptr);
  EXPECT_TRUE (PTZ_IS_PORT_SERIAL (port));
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (port), "PTZPortSerial");
  EXPECT_EQ (get_string ("device"), "/dev/ttyS1");
  EXPECT_EQ (get_string ("port_mode"), "RS485");
  EXPECT_EQ (get_int ("baud_rate"), 9600);
  EXPECT_EQ (get_int ("data_bits"), 8);
  EXPECT_EQ (get_int ("stop_bits"), 1);
  EXPECT_EQ (get_string ("parity"), "None");
  EXPECT_FALSE (get_boolean ("flow_control_rtscts"));
  EXPECT_FALSE (get_boolean ("flow_control_xonxoff"));
  EXPECT_FALSE (get_boolean ("termination"));
  EXPECT_FALSE (get_boolean ("bias"));
  EXPECT_STREQ (port->settings_group, "Serial.Ser1");
  EXPECT_EQ (port->fd, -1);
  EXPECT_FALSE (serial ()->opened);
  EXPECT_TRUE (serial ()->has_serial_setup);
  EXPECT_NE (serial ()->dbus_server, nullptr);

  // The mode was the only resistor-relevant change from zero.
  EXPECT_EQ (setup_calls (), "call set 1 RS485 no no\n");
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "9600");
  EXPECT_EQ (param ("root.Sersrvd.COM2.BaudRate"), "9600");
  EXPECT_EQ (param ("root.Serial.Ser1.DataBits"), "8");
  EXPECT_EQ (param ("root.Sersrvd.COM2.StopBits"), "1");
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.Parity"));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.Termination"));
  for (const auto &m : glib.messages ())
    if (m.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
      ADD_FAILURE () << "GLib message: " << m.message;
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST_F (SerialPortTest, ConstructionAnnouncesEachProperty)
{
  // The constructor announces once per property, before anyone could
  // connect to the port: watch it through an emission hook.
  static std::vector<std::string> seen;
  seen.clear ();
  gpointer klass_ref = g_type_class_ref (PTZ_TYPE_PORT_SERIAL);
  const guint id = g_signal_lookup ("serial-port-reconfigured", PTZ_TYPE_PORT_SERIAL);
  EXPECT_EQ (id, PTZ_PORT_SERIAL_CLASS (klass_ref)->serial_port_reconfigured_signal);
  g_type_class_unref (klass_ref);
  ASSERT_NE (id, 0u);
  const gulong hook = g_signal_add_emission_hook (
      id, 0,
      [] (GSignalInvocationHint *, guint, const GValue *values, gpointer) -> gboolean {
        seen.push_back (describe (static_cast<PTZPortConfig *> (g_value_get_pointer (&values[1]))));
        return TRUE;
      },
      nullptr, nullptr);
  ASSERT_NE (create (1), nullptr);
  g_signal_remove_emission_hook (id, hook);
  EXPECT_EQ (seen, (std::vector<std::string> {
                       "-,0,0,0,None,0,0,0,0",          // device
                       "RS485,0,0,0,None,0,0,0,0",      // port_mode
                       "RS485,9600,0,0,None,0,0,0,0",   // baud_rate
                       "RS485,9600,8,0,None,0,0,0,0",   // data_bits
                       "RS485,9600,8,1,None,0,0,0,0",   // stop_bits
                       "RS485,9600,8,1,None,0,0,0,0",   // parity
                       "RS485,9600,8,1,None,0,0,0,0",   // flow_control_rtscts
                       "RS485,9600,8,1,None,0,0,0,0",   // flow_control_xonxoff
                       "RS485,9600,8,1,None,0,0,0,0",   // termination
                       "RS485,9600,8,1,None,0,0,0,0",   // bias
                   }));
}

TEST_F (SerialPortTest, Ports0And2KeepZeroesQuietly)
{
  for (int i = 0; i <= SERIAL_PORTS; ++i)
    SERIAL_DEVICE[i] = saved_devices[i];
  ptztest::ScopedEnv no_setup ("PTZPORT_SERIAL_SETUP", stores.dir ().file ("absent"));
  for (gint index : { 0, 2 }) {
    clear_observations ();
    ASSERT_NE (create (index), nullptr);
    EXPECT_FALSE (serial ()->has_serial_setup);
    EXPECT_EQ (get_string ("device"), index == 0 ? "" : "None");
    EXPECT_EQ (get_string ("port_mode"), "(null)");
    EXPECT_EQ (get_int ("baud_rate"), 0);
    EXPECT_EQ (get_int ("data_bits"), 0);
    EXPECT_EQ (get_int ("stop_bits"), 0);
    EXPECT_EQ (get_string ("parity"), "None");
    // The zeroes are "no setting": no GLib warning, no log line.
    for (const auto &m : glib.messages ())
      if (m.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
        ADD_FAILURE () << "GLib message: " << m.message;
    EXPECT_EQ (port->settings_group, "Serial.Ser" + std::to_string (index));
    EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
    release ();
  }
}

TEST_F (SerialPortTest, FromAFullStore)
{
  stores.write_settings ("[Serial.Ser1]\nBaudRate=19200\nDataBits=7\nStopBits=2\nParity=Odd\n"
                         "FlowControlRTSCTS=yes\nFlowControlXONXOFF=yes\n"
                         "[Serial.Ser0]\nBaudRate=4800\nDataBits=8\nStopBits=1\nParity=Even\n"
                         "[Serial.Ser2]\nBaudRate=57600\nDataBits=7\nStopBits=2\nParity=Mark\n");
  stores.write_shell ("SERIAL1_MODE=RS422\nSERIAL1_TERMINATION=yes\nSERIAL1_BIAS=yes\n"
                      "SERIAL0_MODE=RS232\nSERIAL2_MODE=\"RS485_4\"\nSERIAL2_BIAS=yes\n");
  ASSERT_NE (create (1), nullptr);
  EXPECT_EQ (get_string ("port_mode"), "RS422");
  EXPECT_EQ (get_int ("baud_rate"), 19200);
  EXPECT_EQ (get_int ("data_bits"), 7);
  EXPECT_EQ (get_int ("stop_bits"), 2);
  EXPECT_EQ (get_string ("parity"), "Odd");
  // RS-422 has no RTS/CTS: the stored flag is refused, never pushed.
  EXPECT_FALSE (get_boolean ("flow_control_rtscts"));
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_set_property: RTS/CTS flow control "
                                          "not possible (requires a RS232 port)"))
      << log.dump ();
  EXPECT_TRUE (get_boolean ("flow_control_xonxoff"));
  EXPECT_TRUE (get_boolean ("termination"));
  EXPECT_TRUE (get_boolean ("bias"));
  // Mode, then termination, then bias, each switched by itself.
  EXPECT_EQ (setup_calls (), "call set 1 RS422 no no\ncall set 1 RS422 no yes\n"
                             "call set 1 RS422 yes yes\n");
  EXPECT_EQ (param ("root.Serial.Ser1.Parity"), "Odd");
  EXPECT_FALSE (stores.has_parameter ("root.Sersrvd.COM2.FlowControlRTSCTS"));
  EXPECT_EQ (param ("root.Serial.Ser1.FlowControlXONXOFF"), "yes");
  EXPECT_EQ (param ("root.Serial.Ser1.Termination"), "yes");
  EXPECT_EQ (param ("root.Serial.RS485.Bias"), "yes");
  release ();

  ASSERT_NE (create (0), nullptr);
  EXPECT_EQ (get_string ("port_mode"), "RS232"); // properties do not consult the tables
  EXPECT_EQ (get_int ("baud_rate"), 4800);
  EXPECT_EQ (get_string ("parity"), "Even");
  EXPECT_EQ (param ("root.Sersrvd.COM-1.BaudRate"), "4800");
  release ();

  ASSERT_NE (create (2), nullptr);
  EXPECT_EQ (get_string ("port_mode"), "RS485_4");
  EXPECT_EQ (get_int ("baud_rate"), 57600);
  EXPECT_EQ (get_string ("parity"), "Mark");
  EXPECT_TRUE (get_boolean ("bias"));
  EXPECT_FALSE (get_boolean ("termination"));
  EXPECT_EQ (param ("root.Serial.Ser2.Bias"), "yes");
}

TEST_F (SerialPortTest, UnknownModeTextInTheStoreIsRefused)
{
  stores.write_shell ("SERIAL1_MODE=RS999\n");
  ASSERT_NE (create (1), nullptr);
  EXPECT_EQ (get_string ("port_mode"), "(null)");
  EXPECT_TRUE (log.contains (LOG_ERR, "Unknown port mode <RS999>")) << log.dump ();
  EXPECT_EQ (setup_calls (), "");
}

TEST_F (SerialPortTest, DeprecatedPropertiesAreNotReadable)
{
  ASSERT_NE (create (1), nullptr);
  for (const char *name : { "termination_depr", "bias_depr" }) {
    glib.clear ();
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (port), name);
    ASSERT_NE (pspec, nullptr);
    GValue value = G_VALUE_INIT;
    g_value_init (&value, G_TYPE_BOOLEAN);
    g_value_set_boolean (&value, TRUE);
    // Straight to the class's reader: g_object_get_property would reset
    // the value before asking.
    G_OBJECT_GET_CLASS (port)->get_property (G_OBJECT (port), pspec->param_id, &value, pspec);
    EXPECT_TRUE (g_value_get_boolean (&value));
    EXPECT_EQ (glib.warnings ("invalid property id"), 1u);
    g_value_unset (&value);
  }
}

TEST_F (SerialPortTest, PublishedOnTheBus)
{
  ASSERT_NE (create (1), nullptr);
  BusClient client (ptztest::PrivateBus::system ().address ());
  ASSERT_TRUE (client.wait_for_owner (kBusName));
  const std::string xml = client.introspect (kBusName, kObjectPath);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (xml.c_str (), nullptr);
  ASSERT_NE (node, nullptr) << xml;
  GDBusInterfaceInfo *interface
      = g_dbus_node_info_lookup_interface (node, "com.korvi.PTZ.Port.Serial");
  ASSERT_NE (interface, nullptr) << xml;
  std::string described;
  for (GDBusPropertyInfo **p = interface->properties; p && *p; ++p) {
    described += std::string ((*p)->name) + ":" + (*p)->signature
                 + ((*p)->flags == G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE ? "w " : "? ");
  }
  EXPECT_EQ (described, "PortMode:sw BaudRate:iw DataBits:iw StopBits:iw Parity:sw "
                        "FlowControlRTSCTS:bw FlowControlXONXOFF:bw Termination:bw "
                        "TerminationDepr:bw Bias:bw BiasDepr:bw ");
  g_dbus_node_info_unref (node);
}

TEST_F (SerialPortTest, DisposeTwiceIsSafe)
{
  ASSERT_NE (create (1), nullptr);
  g_object_run_dispose (G_OBJECT (port));
  EXPECT_EQ (serial ()->dbus_server, nullptr);
  g_object_run_dispose (G_OBJECT (port));
}

// ---- Open, close, read, write --------------------------------------------

// A port driven from two threads at once, against the rule: while one
// thread is inside the port (here in its open callback), a second
// thread's calls fail at once and change nothing; its descriptor stays
// the one the first thread uses.
struct Rendezvous {
  std::promise<void> inside;
  std::promise<void> go;
};

void wait_inside_open (PTZPort *, gpointer data)
{
  auto *meeting = static_cast<Rendezvous *> (data);
  meeting->inside.set_value ();
  meeting->go.get_future ().wait_for (std::chrono::seconds (10));
}

TEST_F (SerialPortTest, ASecondThreadInsideThePortIsRefused)
{
  ASSERT_NE (create (1), nullptr);
  Rendezvous meeting;
  klass ()->set_open_callback (port, wait_inside_open, &meeting);
  clear_observations ();
  gint opened_fd = -2;
  std::thread driver ([this, &opened_fd] { opened_fd = klass ()->open (port); });
  ASSERT_EQ (meeting.inside.get_future ().wait_for (std::chrono::seconds (10)),
             std::future_status::ready);

  const gint fd = port->fd;
  guint8 byte = 0x55;
  EXPECT_EQ (klass ()->close (port), -1);
  EXPECT_EQ (klass ()->read (port, &byte, 1, 0, 0), -1);
  EXPECT_EQ (klass ()->write (port, &byte, 1, 0, 0), -1);
  EXPECT_EQ (port->fd, fd);
  EXPECT_GE (fcntl (fd, F_GETFD), 0) << "the descriptor is still open";
  EXPECT_EQ (log.count_containing ("PTZPortSerial: call refused: another thread is inside this "
                                   "port (a port is driven by one thread at a time)"),
             1u)
      << log.dump ();

  meeting.go.set_value ();
  driver.join ();
  EXPECT_EQ (opened_fd, fd);
  klass ()->set_open_callback (port, nullptr, nullptr);
  EXPECT_EQ (klass ()->write (port, &byte, 1, 0, 1000), 1);
  EXPECT_EQ (klass ()->close (port), 0);
}

TEST_F (SerialPortTest, OpenAppliesTheSettings)
{
  ASSERT_NE (create (1), nullptr);
  int opened = 0;
  klass ()->set_open_callback (port, count_callback, &opened);
  g_object_set (port, "baud_rate", 19200, "stop_bits", 2, nullptr);
  clear_observations ();

  const gint fd = klass ()->open (port);
  ASSERT_GE (fd, 0);
  EXPECT_EQ (port->fd, fd);
  EXPECT_TRUE (serial ()->opened);
  EXPECT_EQ (opened, 1);
  EXPECT_NE (fcntl (fd, F_GETFL) & O_NONBLOCK, 0);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
  EXPECT_NE (now.c_cflag & CSTOPB, 0u);
  EXPECT_EQ (now.c_lflag & ICANON, 0u);
  const auto writes = SerialDriverStub::get ().attribute_writes ();
  ASSERT_EQ (writes.size (), 1u);
  EXPECT_EQ (writes[0].fd, fd);
  EXPECT_EQ (writes[0].attributes.c_cflag & CSIZE, static_cast<tcflag_t> (CS8));
  EXPECT_EQ (driver_requests (), std::string (kControlOn) + "; 0x5463 0");
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_INFO, "Open \"" + pty.slave_path ()
                                           + "\", 19200 baud, 8N2 in \"RS485\" mode."));
  EXPECT_EQ (setup_calls (), ""); // opening never runs the setup command
}

TEST_F (SerialPortTest, OpenWhereTheDeviceKeepsAnotherParityFails)
{
  ASSERT_NE (create (1), nullptr);
  int opened = 0;
  klass ()->set_open_callback (port, count_callback, &opened);
  g_object_set (port, "baud_rate", 57600, "parity", "Even", nullptr);
  clear_observations ();

  // A pseudo-terminal keeps parity off: the open reports what it holds.
  EXPECT_EQ (klass ()->open (port), -1);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (opened, 0);
  EXPECT_EQ (get_string ("parity"), "Even"); // the next open tries again
  const auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 3u) << log.dump ();
  EXPECT_EQ (lines[0].text, "ptz_port_serial_set_config: the device kept no parity instead of Even");
  EXPECT_EQ (lines[1].text, "Open \"" + pty.slave_path () + "\", 57600 baud, 8E1 in \"RS485\" mode.");
  EXPECT_EQ (lines[2].text, "ptz_port_serial_open: Set serial port configuration for device \""
                                + pty.slave_path () + "\" failed.");
}

TEST_F (SerialPortTest, OpenOfAMissingDevice)
{
  ASSERT_NE (create (1), nullptr);
  int opened = 0;
  klass ()->set_open_callback (port, count_callback, &opened);
  const std::string missing = stores.dir ().file ("ttyNone");
  g_object_set (port, "device", missing.c_str (), nullptr);
  clear_observations ();
  EXPECT_EQ (klass ()->open (port), -1);
  EXPECT_EQ (port->fd, -1);
  EXPECT_FALSE (serial ()->opened);
  EXPECT_EQ (opened, 0);
  const auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 2u) << log.dump ();
  EXPECT_EQ (lines[0].text, "ptz_port_serial_open_device: Open device \"" + missing + "\" failed.");
  EXPECT_EQ (lines[1].text, std::string ("ptz_port_serial_open_device: open: ") + g_strerror (ENOENT) + "[" + std::to_string (ENOENT) + "]");
}

TEST_F (SerialPortTest, OpenWithABaudRateOutsideTheTable)
{
  ASSERT_NE (create (1), nullptr);
  // Only a configuration can leave the rate unset (0); a property write
  // of a rate the table lacks is refused.
  g_object_set (port, "baud_rate", 14400, nullptr);
  EXPECT_EQ (get_int ("baud_rate"), 9600);
  config ("RS485", 0, 8, 1, "None");
  const int slave = open (pty.slave_path ().c_str (), O_RDWR | O_NOCTTY);
  ASSERT_GE (slave, 0);
  termios before = pty.slave_attributes ();
  cfsetospeed (&before, B1200);
  cfsetispeed (&before, B1200);
  ASSERT_EQ (tcsetattr (slave, TCSANOW, &before), 0);
  close (slave);
  clear_observations ();
  EXPECT_GE (klass ()->open (port), 0);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B1200));
  EXPECT_TRUE (log.contains (LOG_WARNING,
                             "ptz_port_serial_get_baudrate: No matching baudrate found for \"0\"."));
}

TEST_F (SerialPortTest, OpenFailingInTheLineSettings)
{
  ASSERT_NE (create (1), nullptr);
  int opened = 0;
  klass ()->set_open_callback (port, count_callback, &opened);
  clear_observations ();
  SerialDriverStub::get ().fail_tcsetattr = true;
  EXPECT_EQ (klass ()->open (port), -1);
  EXPECT_EQ (port->fd, -1);
  EXPECT_TRUE (serial ()->opened);
  EXPECT_EQ (opened, 0);
  EXPECT_EQ (driver_requests (), std::string (kControlOn) + "; 0x5463 0");
  const auto lines = log.lines ();
  // The cause follows the failure, then what the device kept instead; a
  // driver that refuses every write cannot take the old settings back
  // either, and that is said too.
  ASSERT_EQ (lines.size (), 6u) << log.dump ();
  EXPECT_EQ (lines[0].text, "ptz_port_serial_set_config: tcsetattr() failed");
  EXPECT_EQ (lines[1].text, std::string ("ptz_port_serial_set_config: tcsetattr: ")
                                + g_strerror (EIO) + "[" + std::to_string (EIO) + "]");
  EXPECT_EQ (lines[2].text.rfind ("ptz_port_serial_set_config: the device kept ", 0), 0u);
  EXPECT_EQ (lines[3].text, "ptz_port_serial_set_config: the line settings in force before could "
                            "not be written back");
  EXPECT_EQ (lines[4].text,
             "Open \"" + pty.slave_path () + "\", 9600 baud, 8N1 in \"RS485\" mode.");
  EXPECT_EQ (lines[5].text, "ptz_port_serial_open: Set serial port configuration for device \""
                                + pty.slave_path () + "\" failed.");
}

TEST_F (SerialPortTest, ReadAndWriteMoveBytes)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  const guint8 command[] = { 0xff, 0x01, 0x00, 0x08, 0x00, 0x20, 0x29 };
  EXPECT_EQ (klass ()->write (port, command, sizeof command, 0, 1000), 7);
  EXPECT_EQ (ptztest::to_hex (pty.device_receive (7, 1000)), "ff 01 00 08 00 20 29");

  pty.device_send ({ 0xff, 0x01, 0x00, 0x59 });
  guint8 answer[16] = {};
  EXPECT_EQ (klass ()->read (port, answer, 4, 0, 1000), 4);
  EXPECT_EQ (ptztest::to_hex (answer, 4), "ff 01 00 59");

  // Nothing comes: the read waits its time-out and returns 0.
  const auto start = std::chrono::steady_clock::now ();
  EXPECT_EQ (klass ()->read (port, answer, sizeof answer, 0, 200), 0);
  const auto elapsed = std::chrono::steady_clock::now () - start;
  EXPECT_GE (elapsed, std::chrono::milliseconds (190));
  EXPECT_LT (elapsed, std::chrono::milliseconds (3000));
}

TEST_F (SerialPortTest, WriteToADeviceThatTakesNothingMoreStopsAtTheTimeout)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  std::vector<guint8> lot (4 << 20, 0x55); // far more than the terminal buffers
  const auto start = std::chrono::steady_clock::now ();
  const gint written = klass ()->write (port, lot.data (), static_cast<guint> (lot.size ()), 0, 300);
  const auto elapsed = std::chrono::steady_clock::now () - start;
  EXPECT_GT (written, 0);
  EXPECT_LT (written, static_cast<gint> (lot.size ()));
  EXPECT_GE (elapsed, std::chrono::milliseconds (290));
  EXPECT_LT (elapsed, std::chrono::milliseconds (3000));
  // What was taken reaches the device, in order.
  const auto received = pty.device_receive (static_cast<size_t> (written), 3000);
  EXPECT_EQ (received.size (), static_cast<size_t> (written));
}

TEST_F (SerialPortTest, ReadAndWriteOnAClosedPort)
{
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  guint8 buffer[4] = {};
  EXPECT_EQ (klass ()->read (port, buffer, sizeof buffer, 0, 100), -1);
  EXPECT_EQ (klass ()->write (port, buffer, sizeof buffer, 0, 100), -1);
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_read: The port is not open"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_write: The port is not open"));
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
}

TEST_F (SerialPortTest, CloseTwiceNotifiesTwice)
{
  ASSERT_NE (create (1), nullptr);
  int closed = 0;
  klass ()->set_close_callback (port, count_callback, &closed);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  EXPECT_EQ (klass ()->close (port), 0);
  EXPECT_EQ (port->fd, -1);
  EXPECT_FALSE (serial ()->opened);
  EXPECT_EQ (klass ()->close (port), 0);
  EXPECT_EQ (closed, 2);
}

TEST_F (SerialPortTest, ReopenReplacesTheDescriptor)
{
  ASSERT_NE (create (1), nullptr);
  const size_t before = descriptors_on (pty.slave_name ());
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  EXPECT_EQ (descriptors_on (pty.slave_name ()), before + 1); // the first one was closed
}

// One owner per line: a second opener fails at once and learns who holds
// it, unless the settings group of its port allows sharing.
TEST_F (SerialPortTest, SecondOpenerOfTheLineIsRefused)
{
  stores.write_settings ("[Serial.Ser0]\nExclusiveAccess=false\n");
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  PTZPort *second = ptz_port_serial_new (2);
  ASSERT_NE (second, nullptr);
  int opened = 0;
  klass ()->set_open_callback (second, count_callback, &opened);
  clear_observations ();
  EXPECT_EQ (klass ()->open (second), -1);
  EXPECT_EQ (second->fd, -1);
  EXPECT_FALSE (PTZ_PORT_SERIAL (second)->opened);
  EXPECT_EQ (opened, 0);
  std::string name = ptztest::read_file ("/proc/self/comm");
  name.pop_back (); // its line end
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_open: Device \"" + pty.slave_path ()
                                          + "\" is in use by process " + std::to_string (getpid ())
                                          + " (" + name
                                          + ") (ExclusiveAccess=false in [Serial.Ser2] shares it)"))
      << log.dump ();

  // A port whose group allows sharing opens beside the owner.
  PTZPort *sharing = ptz_port_serial_new (0);
  ASSERT_NE (sharing, nullptr);
  EXPECT_GE (klass ()->open (sharing), 0);
  klass ()->close (sharing);

  // Once the owner closes, the line is free.
  EXPECT_EQ (klass ()->close (port), 0);
  EXPECT_GE (klass ()->open (second), 0);
  EXPECT_EQ (opened, 1);
  klass ()->close (second);
  g_object_unref (sharing);
  g_object_unref (second);
}

TEST_F (SerialPortTest, FinalizeClosesAnOpenDevice)
{
  ASSERT_NE (create (1), nullptr);
  const gint fd = klass ()->open (port);
  ASSERT_GE (fd, 0);
  g_object_unref (port);
  port = nullptr;
  EXPECT_EQ (fcntl (fd, F_GETFD), -1);
}

struct SettingsLineCase {
  gint mode;
  gint baud;
  gint data;
  gint stop;
  gint parity;
  const char *prefix;
  const char *line;
};

class SettingsLine : public ::testing::TestWithParam<SettingsLineCase> {};

TEST_P (SettingsLine, ReadsLikeThis)
{
  const SettingsLineCase c = GetParam ();
  ptztest::SyslogCapture log;
  ptz_port_serial_log_settings (c.mode, "/dev/ttyS1", c.baud, c.data, c.stop, c.parity, c.prefix);
  ASSERT_FALSE (log.lines ().empty ());
  EXPECT_EQ (log.lines ().back ().priority, LOG_INFO);
  EXPECT_EQ (log.lines ().back ().text, c.line);
}

INSTANTIATE_TEST_SUITE_P (
    Table, SettingsLine,
    ::testing::Values (
        SettingsLineCase { 1, 9600, 8, 1, 0, "Open", "Open \"/dev/ttyS1\", 9600 baud, 8N1 in \"RS485\" mode." },
        SettingsLineCase { 3, 19200, 7, 2, 2, "Open", "Open \"/dev/ttyS1\", 19200 baud, 7O2 in \"RS422\" mode." },
        SettingsLineCase { 0, 300, 8, 1, 1, "Port config", "Port config \"/dev/ttyS1\", 300 baud, 8E1 in \"OFF\" mode." },
        SettingsLineCase { 2, 2400, 8, 1, 3, "Changed settings", "Changed settings \"/dev/ttyS1\", 2400 baud, 8M1 in \"RS485_4\" mode." },
        SettingsLineCase { 4, 115200, 7, 1, 4, "Open", "Open \"/dev/ttyS1\", 115200 baud, 7S1 in \"RS232\" mode." }));

TEST (SettingsLineUnknown, ParityAndModeGiveQuestionMarks)
{
  ptztest::SyslogCapture log;
  ptz_port_serial_log_settings (7, "/dev/ttyS1", 9600, 8, 1, 9, "Open");
  const auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 3u) << log.dump ();
  EXPECT_EQ (lines[0].text, "ptz_port_serial_log_settings: No matching \"parity\" found for \"(enum)9\"");
  EXPECT_EQ (lines[1].text,
             "ptz_port_serial_log_settings: No matching \"port mode\" found for \"(enum)7\"");
  EXPECT_EQ (lines[2].text, "Open \"/dev/ttyS1\", 9600 baud, 8?1 in \"?\" mode.");
}

// ---- config ------------------------------------------------------------------

TEST_F (SerialPortTest, ConfigAskingRs232OnPort1RunsRs422)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  config ("RS232", 38400, 8, 1, "None", 0, 0, 1, 0);
  EXPECT_EQ (serial ()->port_mode, PTZ_PORT_MODE_RS422);
  EXPECT_TRUE (serial ()->bias);
  EXPECT_EQ (setup_calls (), "call set 1 RS422 yes no\n");
  EXPECT_EQ (driver_requests (), std::string (kControlOn) + "; 0x5463 1");
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B38400));
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_INFO, "Port config \"" + pty.slave_path ()
                                           + "\", 38400 baud, 8N1 in \"RS422\" mode."));
  EXPECT_TRUE (announcements.empty ());
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS422"), "RS422");
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "38400");
  EXPECT_EQ (param ("root.Serial.Ser1.Bias"), "yes");
  EXPECT_EQ (param ("root.Serial.Ser1.Termination"), "no");
  EXPECT_EQ (param ("root.Serial.Ser1.Parity"), "None");
}

TEST_F (SerialPortTest, ConfigIdenticalToTheStateRunsNoSetupCommand)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  config ("RS485", 9600, 8, 1, "None");
  EXPECT_EQ (setup_calls (), "");
  EXPECT_EQ (attribute_writes (), 1u);
  EXPECT_EQ (driver_requests (), std::string (kControlOn) + "; 0x5463 0");
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS485"), "RS485");
}

TEST_F (SerialPortTest, ConfigOnAClosedPort)
{
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  config ("RS485_4", 115200, 7, 2, "Space", 0, 0, 0, 1);
  EXPECT_EQ (attribute_writes (), 0u);
  EXPECT_EQ (driver_requests (), "");
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  EXPECT_EQ (setup_calls (), "call set 1 RS485_4 no yes\n");
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS485_4"), "RS485_4");
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "115200");
  EXPECT_EQ (param ("root.Serial.Ser1.DataBits"), "7");
  EXPECT_EQ (param ("root.Serial.Ser1.StopBits"), "2");
  EXPECT_EQ (param ("root.Serial.Ser1.Parity"), "Space");
  EXPECT_EQ (param ("root.Serial.Ser1.Termination"), "yes");
  EXPECT_EQ (get_string ("parity"), "Space");
  EXPECT_EQ (get_int ("stop_bits"), 2);

  // Opening applies what the configuration stored, says what the
  // pseudo-terminal did not take, and leaves the line as it found it.
  log.clear ();
  const termios before = pty.slave_attributes ();
  EXPECT_EQ (klass ()->open (port), -1);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), cfgetospeed (&before));
  EXPECT_EQ (now.c_cflag, before.c_cflag);
  EXPECT_EQ (now.c_iflag, before.c_iflag);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_config: the device kept 8 data bits "
                                      "instead of 7, no parity instead of Space"))
      << log.dump ();
}

TEST_F (SerialPortTest, ConfigWithBaudRateZeroKeepsTheSpeed)
{
  ASSERT_NE (create (1), nullptr);
  config ("RS485", 19200, 8, 1, "None");
  ASSERT_EQ (settled ("root.Serial.Ser1.BaudRate", "19200"), "19200");
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  config ("RS422", 0, 8, 1, "None");
  EXPECT_TRUE (log.contains (LOG_WARNING,
                             "ptz_port_serial_get_baudrate: No matching baudrate found for \"0\"."));
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS422"), "RS422");
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "19200");
}

TEST_F (SerialPortTest, ConfigOnPort1NeverWritesFlowControl)
{
  ASSERT_NE (create (1), nullptr);
  config ("RS232", 9600, 8, 1, "None", 0, 1);
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS422"), "RS422");
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.FlowControlRTSCTS"));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.FlowControlXONXOFF"));

  // A port whose tables offer both lines writes them.
  SERIAL_RTS_CTS[1] = SERIAL_XON_XOFF[1] = 1;
  config ("RS485_4", 9600, 8, 1, "None", 0, 1);
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS485_4"), "RS485_4");
  EXPECT_EQ (param ("root.Serial.Ser1.FlowControlRTSCTS"), "no");
  EXPECT_EQ (param ("root.Serial.Ser1.FlowControlXONXOFF"), "yes");
  SERIAL_RTS_CTS[1] = SERIAL_XON_XOFF[1] = 0;
}

TEST_F (SerialPortTest, ConfigOnPort0WritesNoResistorWords)
{
  ptztest::SyslogCapture capture;
  ASSERT_NE (create (0), nullptr);
  clear_observations ();
  config ("RS232", 9600, 8, 1, "Even", 0, 0, 1, 1);
  EXPECT_EQ (setup_calls (), "call set 0 RS485  \n");
  EXPECT_EQ (settled ("root.Serial.Ser0.PortMode", "RS485"), "RS485");
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser0.Bias"));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser0.Termination"));
}

struct RefusedCase {
  gint index;
  const char *mode;
  const char *parity;
  const char *message;
};

class ConfigRefused : public SerialPortTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P (ConfigRefused, LeavesThePortUntouched)
{
  const RefusedCase c = GetParam ();
  ASSERT_NE (create (c.index), nullptr);
  g_object_set (port, "baud_rate", 9600, "data_bits", 8, "stop_bits", 1, nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  const gint mode = serial ()->port_mode;
  clear_observations ();
  config (c.mode, 19200, 7, 2, c.parity, 0, 0, 1, 1);
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, c.message)) << log.dump ();
  EXPECT_EQ (serial ()->port_mode, mode);
  EXPECT_NE (serial ()->baud_rate, 19200);
  EXPECT_FALSE (serial ()->bias);
  EXPECT_EQ (attribute_writes (), 0u);
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (setup_calls (), "");
  release ();
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser" + std::to_string (c.index) + ".PortMode"));
}

INSTANTIATE_TEST_SUITE_P (
    Table, ConfigRefused,
    ::testing::Values (RefusedCase { 0, "RS485", "None", "Unknown port mode <RS485>" },
                       RefusedCase { 1, "RS-485", "None", "Unknown port mode <RS-485>" },
                       RefusedCase { 1, "None", "None", "Unknown port mode <None>" },
                       RefusedCase { 1, nullptr, "None", "Unknown port mode <(null)>" },
                       RefusedCase { 1, "RS485", "Weird", "Unknown parity <Weird>" },
                       RefusedCase { 1, "RS422", nullptr, "Unknown parity <(null)>" }));

TEST_F (SerialPortTest, ConfigIgnoresOtherRecords)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  klass ()->config (port, nullptr);
  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = const_cast<gchar *> ("RS485");
  klass ()->config (port, &coax);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  EXPECT_EQ (attribute_writes (), 0u);
}

TEST_F (SerialPortTest, ConfigFailingOnTheDevice)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  SerialDriverStub::get ().fail_tcsetattr = true;
  config ("RS422", 19200, 8, 1, "Odd");
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_config failed")) << log.dump ();
  // The refusal changes nothing: the transceiver is switched back, the
  // driver never hears of the mode, and the port keeps what is in force.
  EXPECT_EQ (setup_calls (), "call set 1 RS422 no no\ncall set 1 RS485 no no\n");
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (serial ()->baud_rate, 9600);
  EXPECT_EQ (serial ()->port_mode, PTZ_PORT_MODE_RS485);
  release ();
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.PortMode"));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.Parity"));
}

TEST_F (SerialPortTest, FailingSetupCommandRefusesTheConfiguration)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  const termios before = pty.slave_attributes ();
  clear_observations ();
  ptztest::ScopedEnv failing ("SETUP_EXIT", "3");
  config ("RS422", 19200, 8, 2, "None");
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_config Failure setting mode bits"))
      << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_config failed")) << log.dump ();
  // The transceiver did not switch, so nothing of the record is in force.
  EXPECT_EQ (serial ()->port_mode, PTZ_PORT_MODE_RS485);
  EXPECT_EQ (serial ()->baud_rate, 9600);
  EXPECT_EQ (attribute_writes (), 0u);
  EXPECT_EQ (driver_requests (), "");
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (now.c_cflag, before.c_cflag);
  release ();
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.PortMode"));
}

TEST_F (SerialPortTest, SuccessiveConfigurationsEndWithTheLast)
{
  ptztest::ScopedEnv no_setup ("PTZPORT_SERIAL_SETUP", stores.dir ().file ("absent"));
  ASSERT_NE (create (1), nullptr);
  const gint rates[] = { 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 };
  const char *modes[] = { "RS485", "RS422", "RS485_4" };
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < G_N_ELEMENTS (rates); ++i)
      config (modes[(i + round) % 3], rates[i], 8, 1, "None");
  release ();
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "115200");
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", modes[(9 + 2) % 3]), modes[(9 + 2) % 3]);
}

TEST_F (SerialPortTest, ThreadOutlivesTheLastReference)
{
  ASSERT_NE (create (1), nullptr);
  config ("RS422", 57600, 7, 2, "Mark", 0, 0, 1, 1);
  // The driver lets go at once.
  EXPECT_TRUE (unref_and_wait_for_finalize (port));
  port = nullptr;
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS422"), "RS422");
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "57600");
  EXPECT_EQ (param ("root.Serial.Ser1.Parity"), "Mark");
  EXPECT_EQ (param ("root.Serial.Ser1.Bias"), "yes");
}

TEST_F (SerialPortTest, TheLastReferenceFreesThePortInTheCallersThreadOnceWritten)
{
  ASSERT_NE (create (1), nullptr);
  static GThread *freed_in; // outlives the test, wherever the port is freed
  freed_in = nullptr;
  ptz_port_set_open_callback_full (
      port, [] (PTZPort *, gpointer) {}, &freed_in,
      [] (gpointer data) { *static_cast<GThread **> (data) = g_thread_self (); });
  // A store below a regular file can be neither read nor written: the
  // handler tries again for more than a second before it gives up, and
  // the "port_serial" thread waits in its sync meanwhile.
  ptztest::ScopedEnv store ("PTZPORT_PARAMETER_FILE",
                            stores.dir ().write ("a-file", "") + "/parameters.conf");
  config ("RS485", 38400, 8, 1, "None");
  g_object_unref (port); // the driver lets go at once
  port = nullptr;
  // The port outlived the thread's writes and was finalised here, not
  // later on the thread, where a binding's interpreter may be gone.
  EXPECT_GE (log.count_containing ("parameter writes not stored"), 1u) << log.dump ();
  EXPECT_EQ (freed_in, g_thread_self ());
}

TEST_F (SerialPortTest, ParametersSurviveAnExitRightAfterTheLastConfig)
{
  // A driver process that configures and exits at once: its "port_serial"
  // threads are still queued behind each other when main returns.
  const pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0) {
    PTZPort *driver = ptz_port_serial_new (1);
    PTZPortClass *driver_class = PTZ_PORT_GET_CLASS (driver);
    const gint rates[] = { 2400, 4800, 9600, 19200, 38400, 57600, 115200 };
    for (int round = 0; round < 3; ++round)
      for (gint rate : rates) {
        PTZPortConfig record {};
        record.type = PTZ_PORT_CONFIG_SERIAL;
        record.port_mode = const_cast<gchar *> (round == 2 ? "RS422" : "RS485");
        record.baud_rate = rate;
        record.data_bits = 8;
        record.stop_bits = 1;
        record.parity = const_cast<gchar *> ("Even");
        driver_class->config (driver, &record);
      }
    g_object_unref (driver);
    exit (0);
  }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "115200");
  EXPECT_EQ (param ("root.Serial.Ser1.PortMode"), "RS422");
  EXPECT_EQ (param ("root.Serial.Ser1.Parity"), "Even");
}

// The "port_serial" threads of this process alive now.
size_t writer_threads ()
{
  size_t count = 0;
  GDir *tasks = g_dir_open ("/proc/self/task", 0, nullptr);
  while (const gchar *task = tasks ? g_dir_read_name (tasks) : nullptr)
    count += ptztest::read_file (std::string ("/proc/self/task/") + task + "/comm")
                     == "port_serial\n"
                 ? 1
                 : 0;
  if (tasks)
    g_dir_close (tasks);
  return count;
}

// A burst of configurations makes one writer at a time, not a thread per
// call, and the store ends with the last one soon after.  The threads are
// counted after every configuration, since one that starts a writer while
// the last is still ending would show two only for that moment.
TEST_F (SerialPortTest, ABurstOfConfigurationsIsWrittenByOneThreadEndingWithTheLast)
{
  ASSERT_NE (create (1), nullptr);
  config ("RS422", 4800, 8, 1, "None");
  ASSERT_EQ (settled ("root.Serial.Ser1.BaudRate", "4800"), "4800");
  size_t most_writers = 0;
  const auto started = Clock::now ();
  for (int i = 1; i <= 2000; ++i) {
    config ("RS422", i % 2 ? 19200 : 9600, 8, 1, "None");
    most_writers = std::max (most_writers, writer_threads ());
  }
  EXPECT_EQ (settled ("root.Serial.Ser1.BaudRate", "9600"), "9600");
  const double seconds = seconds_since (started);
  printf ("reliability: 2000 configurations: at most %zu \"port_serial\" threads, last one "
          "stored after %.2f s\n",
          most_writers, seconds);
  EXPECT_LE (most_writers, 1u);
  EXPECT_LT (seconds, 10.0);
  // The writer ends once everything is stored.
  EXPECT_TRUE (wait_until ([] { return writer_threads () == 0; }));
}

TEST_F (SerialPortTest, AForkedChildWritesItsOwnConfiguration)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_EQ (ptz_parhand_sync (10), 0);
  // Out of descriptors, the handler cannot read the store and waits to try
  // again, so the parent's "port_serial" thread is still waiting in its
  // sync, its turn unfinished, when the child is forked.
  // The mode and resistors the port has: no setup command, which could
  // not start without descriptors.
  ptztest::NoFreeDescriptors exhausted;
  config ("RS485", 19200, 8, 1, "None");
  usleep (100000);

  const pid_t child = fork ();
  ASSERT_GE (child, 0);
  exhausted.lift ();
  if (child == 0) {
    // Mode and resistors as the parent left them: no setup command runs.
    setenv ("PTZPORT_PARAMETER_FILE", stores.dir ().file ("child.conf").c_str (), 1);
    config ("RS485", 4800, 8, 1, "None");
    _exit (settled ("root.Serial.Ser1.BaudRate", "4800") == "4800" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

  // With descriptors again, the parent's handler stores its turn.
  EXPECT_EQ (settled ("root.Serial.Ser1.BaudRate", "19200"), "19200");
  EXPECT_EQ (param ("root.Serial.Ser1.PortMode"), "RS485");
}

// ---- Property writes -----------------------------------------------------------

TEST_F (SerialPortTest, WritingTheSameBaudRate)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  ASSERT_EQ (param ("root.Serial.Ser1.BaudRate"), "9600");
  ptz_parhand_async_push_set_param ("marker", "root.Serial.Ser%d.BaudRate", 1);
  clear_observations ();
  g_object_set (port, "baud_rate", 9600, nullptr);
  EXPECT_EQ (attribute_writes (), 0u);
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "marker");
  EXPECT_EQ (announcements, (std::vector<std::string> { "RS485,9600,8,1,None,0,0,0,0" }));
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST_F (SerialPortTest, WritingABaudRatePushesBothNames)
{
  for (gint index : { 1, 0 }) {
    ASSERT_NE (create (index), nullptr);
    clear_observations ();
    g_object_set (port, "baud_rate", 19200, nullptr);
    const std::string n = std::to_string (index);
    EXPECT_EQ (param ("root.Serial.Ser" + n + ".BaudRate"), "19200");
    EXPECT_EQ (param (index == 1 ? "root.Sersrvd.COM2.BaudRate" : "root.Sersrvd.COM-1.BaudRate"),
               "19200");
    ASSERT_EQ (announcements.size (), 1u);
    EXPECT_EQ (announcements[0], index == 1 ? "RS485,19200,8,1,None,0,0,0,0"
                                            : "-,19200,0,0,None,0,0,0,0");
    release ();
  }
}

TEST_F (SerialPortTest, WritingALineSettingOnAnOpenPort)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  g_object_set (port, "stop_bits", 2, "parity", "Odd", nullptr);
  const auto writes = SerialDriverStub::get ().attribute_writes ();
  // The stop bits, the parity, and the line as it was before the parity.
  ASSERT_EQ (writes.size (), 3u);
  EXPECT_NE (writes[0].attributes.c_cflag & CSTOPB, 0u);
  EXPECT_EQ (writes[0].attributes.c_cflag & PARENB, 0u);
  EXPECT_NE (writes[1].attributes.c_cflag & PARENB, 0u);
  EXPECT_EQ (writes[2].attributes.c_cflag & (PARENB | PARODD), 0u);
  EXPECT_EQ (pty.slave_attributes ().c_cflag & PARODD, 0u);
  EXPECT_NE (pty.slave_attributes ().c_cflag & CSTOPB, 0u);
  // The stop bits took; the pseudo-terminal kept parity off, so the
  // parity is neither logged as applied nor pushed, and the port keeps
  // the parity in force.
  EXPECT_EQ (driver_requests (), std::string (kControlOn) + "; 0x5463 0");
  const std::string prefix = "Changed settings \"" + pty.slave_path () + "\", 9600 baud, ";
  const auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 3u) << log.dump ();
  EXPECT_EQ (lines[0].text, prefix + "8N2 in \"RS485\" mode.");
  EXPECT_EQ (lines[1].text, "ptz_port_serial_set_config: the device kept no parity instead of Odd");
  EXPECT_EQ (lines[2].text, "ptz_port_serial_set_property failed setting parity property");
  EXPECT_EQ (param ("root.Serial.Ser1.StopBits"), "2");
  EXPECT_EQ (param ("root.Sersrvd.COM2.StopBits"), "2");
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.Parity"));
  EXPECT_FALSE (stores.has_parameter ("root.Sersrvd.COM2.Parity"));
  EXPECT_EQ (get_string ("parity"), "None");
  EXPECT_EQ (announcements, (std::vector<std::string> { "RS485,9600,8,2,None,0,0,0,0" }));
}

TEST_F (SerialPortTest, WritingFlowControlTheModeCannotGiveIsRefused)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  g_object_set (port, "flow_control_rtscts", TRUE, "flow_control_xonxoff", TRUE, nullptr);
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_set_property: RTS/CTS flow control not "
                                          "possible (requires a RS232 port)"));
  EXPECT_TRUE (log.contains (LOG_WARNING,
                             "ptz_port_serial_set_property: XON/XOFF flow control not possible "
                             "without a full duplex port (RS232, RS585_4_WIRE or RS422_2_4_WIRE)"));
  EXPECT_EQ (attribute_writes (), 0u);
  EXPECT_EQ (pty.slave_attributes ().c_cflag & CRTSCTS, 0u);
  EXPECT_FALSE (get_boolean ("flow_control_rtscts"));
  EXPECT_FALSE (get_boolean ("flow_control_xonxoff"));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.FlowControlRTSCTS"));
  EXPECT_FALSE (stores.has_parameter ("root.Sersrvd.COM2.FlowControlXONXOFF"));
  EXPECT_TRUE (announcements.empty ());
}

TEST_F (SerialPortTest, FailingLineSettingIsNotPushed)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  SerialDriverStub::get ().fail_tcsetattr = true;
  g_object_set (port, "stop_bits", 2, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_property failed setting stop bits "
                                      "property"));
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (get_int ("stop_bits"), 1);
  EXPECT_EQ (param ("root.Serial.Ser1.StopBits"), "1");
  EXPECT_TRUE (announcements.empty ());
}

TEST_F (SerialPortTest, WritingPortModeNone)
{
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  g_object_set (port, "port_mode", "None", nullptr);
  EXPECT_EQ (get_string ("port_mode"), "RS485");
  EXPECT_EQ (setup_calls (), "");
  EXPECT_EQ (announcements, (std::vector<std::string> { "RS485,9600,8,1,None,0,0,0,0" }));
}

TEST_F (SerialPortTest, WritingPortModeRunsTheSetupCommand)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  g_object_set (port, "port_mode", "RS422", nullptr);
  EXPECT_EQ (setup_calls (), "call set 1 RS422 no no\n");
  EXPECT_EQ (driver_requests (), std::string (kControlOn) + "; 0x5463 1");
  EXPECT_EQ (attribute_writes (), 0u); // line settings are not applied again
  EXPECT_TRUE (log.contains (LOG_INFO, "Changed settings \"" + pty.slave_path ()
                                           + "\", 9600 baud, 8N1 in \"RS422\" mode."));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.PortMode"));
  EXPECT_EQ (announcements, (std::vector<std::string> { "RS422,9600,8,1,None,0,0,0,0" }));

  clear_observations ();
  ptztest::ScopedEnv failing ("SETUP_EXIT", "1");
  g_object_set (port, "port_mode", "RS485_4", nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_property: Failed setting port mode "
                                      "property"));
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (get_string ("port_mode"), "RS422");
  EXPECT_TRUE (announcements.empty ());
}

TEST_F (SerialPortTest, UnknownTextsAreRefused)
{
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  g_object_set (port, "port_mode", "RS-232", "parity", "Sometimes", nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "Unknown port mode <RS-232>"));
  EXPECT_TRUE (log.contains (LOG_ERR, "Unknown parity <Sometimes>"));
  EXPECT_EQ (get_string ("port_mode"), "RS485");
  EXPECT_EQ (get_string ("parity"), "None");
  EXPECT_EQ (setup_calls (), "");
  EXPECT_TRUE (announcements.empty ());
}

struct ResistorCase {
  const char *property;
  const char *parameter;
  const char *command;
};

class ResistorWrite : public SerialPortTest, public ::testing::WithParamInterface<ResistorCase> {};

TEST_P (ResistorWrite, SwitchesThroughTheSetupCommand)
{
  const ResistorCase c = GetParam ();
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  clear_observations ();
  g_object_set (port, c.property, TRUE, nullptr);
  EXPECT_EQ (setup_calls (), std::string (c.command) + "\n");
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (attribute_writes (), 0u);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  EXPECT_EQ (param (std::string ("root.Serial.Ser1.") + c.parameter), "yes");
  EXPECT_EQ (param (std::string ("root.Serial.RS485.") + c.parameter), "yes");
  ASSERT_EQ (announcements.size (), 1u);

  // The same value again changes nothing but still announces.
  clear_observations ();
  g_object_set (port, c.property, TRUE, nullptr);
  EXPECT_EQ (setup_calls (), "");
  EXPECT_EQ (announcements.size (), 1u);
}

INSTANTIATE_TEST_SUITE_P (
    Table, ResistorWrite,
    ::testing::Values (ResistorCase { "termination", "Termination", "call set 1 RS485 no yes" },
                       ResistorCase { "termination_depr", "Termination", "call set 1 RS485 no yes" },
                       ResistorCase { "bias", "Bias", "call set 1 RS485 yes no" },
                       ResistorCase { "bias_depr", "Bias", "call set 1 RS485 yes no" }));

TEST_F (SerialPortTest, FailingResistorWriteIsNotPushed)
{
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  ptztest::ScopedEnv failing ("SETUP_EXIT", "1");
  g_object_set (port, "bias", TRUE, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_property failed setting bias property"));
  EXPECT_FALSE (get_boolean ("bias"));
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.Bias"));
  EXPECT_TRUE (announcements.empty ());
}

TEST_F (SerialPortTest, ResistorWriteWithoutSetupCommand)
{
  ptztest::ScopedEnv no_setup ("PTZPORT_SERIAL_SETUP", stores.dir ().file ("absent"));
  ASSERT_NE (create (1), nullptr);
  g_object_set (port, "termination", TRUE, nullptr);
  EXPECT_EQ (param ("root.Serial.RS485.Termination"), "yes");
}

// ---- Reconfiguration from bytes --------------------------------------------------

// Serialises RECORD and hands it to ptz_port_serial_reconfigure.
void reconfigure_with (PTZPort *port, const PTZPortConfig &record)
{
  GArray *bytes = ptz_port_config_serialize (&record);
  ptz_port_serial_reconfigure (G_OBJECT (port), reinterpret_cast<const guint8 *> (bytes->data),
                               static_cast<guint8> (bytes->len));
  g_array_unref (bytes);
}

TEST_F (SerialPortTest, ReconfigureFromBytesTakesTheRecordWhole)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  record.port_mode = const_cast<gchar *> ("RS422");
  record.baud_rate = 19200;
  record.data_bits = 8;
  record.stop_bits = 2;
  record.parity = const_cast<gchar *> ("None");
  record.flow_control_xonxoff = 1;
  record.bias = 1;
  record.termination = 1;
  clear_observations ();
  reconfigure_with (port, record);
  // One write of every setting, one setup command, one announcement.
  EXPECT_EQ (announcements, (std::vector<std::string> { "RS422,19200,8,2,None,0,1,1,1" }));
  EXPECT_EQ (attribute_writes (), 1u);
  termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
  EXPECT_NE (now.c_iflag & IXON, 0u);
  EXPECT_NE (now.c_cflag & CSTOPB, 0u);
  EXPECT_EQ (setup_calls (), "call set 1 RS422 yes yes\n");
  EXPECT_EQ (param ("root.Sersrvd.COM2.BaudRate"), "19200");
  EXPECT_EQ (param ("root.Serial.Ser1.StopBits"), "2");
  EXPECT_EQ (param ("root.Serial.Ser1.FlowControlXONXOFF"), "yes");
  EXPECT_EQ (param ("root.Serial.RS485.Termination"), "yes");

  // A record with one setting the port or the device does not take
  // changes nothing at all.
  const struct {
    const char *what;
    gint data_bits;
    gint rtscts;
    const char *message;
    const char *setup; // switched and, once the device refused, back
  } refused[] = {
    { "RTS/CTS in RS-422", 8, 1,
      "ptz_port_serial_reconfigure: configuration refused: RTS/CTS flow control not possible "
      "(requires a RS232 port), and the port runs RS422",
      "" },
    { "7 data bits on a pseudo-terminal", 7, 0,
      "ptz_port_serial_reconfigure: configuration refused: the device kept 8 data bits instead "
      "of 7",
      "call set 1 RS422 no yes\ncall set 1 RS422 yes yes\n" },
  };
  for (const auto &c : refused) {
    SCOPED_TRACE (c.what);
    PTZPortConfig bad = record;
    bad.baud_rate = 4800;
    bad.stop_bits = 1;
    bad.data_bits = c.data_bits;
    bad.flow_control_rtscts = c.rtscts;
    bad.bias = 0;
    clear_observations ();
    reconfigure_with (port, bad);
    EXPECT_TRUE (log.contains (LOG_ERR, c.message)) << log.dump ();
    EXPECT_TRUE (announcements.empty ());
    EXPECT_EQ (setup_calls (), c.setup);
    now = pty.slave_attributes ();
    EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
    EXPECT_NE (now.c_cflag & CSTOPB, 0u);
    EXPECT_EQ (get_int ("baud_rate"), 19200);
    EXPECT_TRUE (get_boolean ("bias"));
    EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "19200");
  }
}

TEST_F (SerialPortTest, ReconfigureRefusesBadBytes)
{
  ASSERT_NE (create (1), nullptr);
  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = const_cast<gchar *> ("RS485");
  GArray *coax_bytes = ptz_port_config_serialize (&coax);
  const std::vector<guint8> type_only_garbage { 0x00, 0x00, 0x00, 0x07, 0x01 };
  clear_observations ();
  ptz_port_serial_reconfigure (G_OBJECT (port), type_only_garbage.data (),
                               static_cast<guint8> (type_only_garbage.size ()));
  ptz_port_serial_reconfigure (G_OBJECT (port), nullptr, 0);
  ptz_port_serial_reconfigure (G_OBJECT (port), reinterpret_cast<const guint8 *> (coax_bytes->data),
                               static_cast<guint8> (coax_bytes->len));
  g_array_unref (coax_bytes);
  EXPECT_EQ (log.count (LOG_ERR, "ptz_port_serial_reconfigure: Incorrect port config received"), 3u)
      << log.dump ();
  EXPECT_TRUE (announcements.empty ());
  EXPECT_EQ (get_int ("baud_rate"), 9600);
}

// ---- The bus ----------------------------------------------------------------------

TEST_F (SerialPortTest, BusWriteOfBaudRateReachesTheDevice)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  BusClient client (ptztest::PrivateBus::system ().address ());
  ASSERT_TRUE (client.wait_for_owner (kBusName));
  clear_observations ();
  BusReply reply = client.set (kBusName, kObjectPath, "com.korvi.PTZ.Port.Serial", "BaudRate",
                               g_variant_new_int32 (115200));
  EXPECT_TRUE (reply.ok ()) << reply.error_name << ": " << reply.error_message;
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B115200));
  EXPECT_EQ (get_int ("baud_rate"), 115200);
  EXPECT_TRUE (log.contains (LOG_INFO, "Changed settings \"" + pty.slave_path ()
                                           + "\", 115200 baud, 8N1 in \"RS485\" mode."));
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "115200");
  EXPECT_EQ (param ("root.Sersrvd.COM2.BaudRate"), "115200");
  EXPECT_EQ (announcements, (std::vector<std::string> { "RS485,115200,8,1,None,0,0,0,0" }));
}

} // namespace

namespace {

// ---- What the device holds --------------------------------------------------

// One request of the read-back table: the line settings asked for.
struct LineRequest {
  gint baud_rate;
  gint data_bits;
  gint stop_bits;
  const char *parity;
  gboolean rtscts;
  gboolean xonxoff;
  const char *mode;
};

constexpr LineRequest kBaseRequest { 9600, 8, 1, "None", FALSE, FALSE, "RS422" };

// Every rate of the table and two outside it, 5 to 8 data bits, the five
// parities, both stop-bit counts and both flow controls in every mode,
// each varied from the base alone.
std::vector<LineRequest> read_back_requests ()
{
  std::vector<LineRequest> requests;
  for (gint rate : { 9600, 2400, 115200, 230400, 460800, 921600, 57600, 38400, 19200, 4800, 1200,
                     600, 300, 14400, 1000000 }) {
    LineRequest r = kBaseRequest;
    r.baud_rate = rate;
    requests.push_back (r);
  }
  for (gint bits : { 5, 6, 7, 8 }) {
    LineRequest r = kBaseRequest;
    r.data_bits = bits;
    requests.push_back (r);
  }
  for (const char *parity : { "None", "Even", "Odd", "Mark", "Space" }) {
    LineRequest r = kBaseRequest;
    r.parity = parity;
    requests.push_back (r);
  }
  for (gint stop : { 1, 2 }) {
    LineRequest r = kBaseRequest;
    r.stop_bits = stop;
    requests.push_back (r);
  }
  for (const char *mode : { "RS485", "RS485_4", "RS422", "RS232" })
    for (bool rtscts : { true, false }) {
      LineRequest r = kBaseRequest;
      r.mode = mode;
      r.rtscts = rtscts;
      r.xonxoff = !rtscts;
      requests.push_back (r);
    }
  return requests;
}

std::string describe (const LineRequest &r)
{
  return std::string (r.mode) + " " + std::to_string (r.baud_rate) + " "
         + std::to_string (r.data_bits) + r.parity + std::to_string (r.stop_bits)
         + (r.rtscts ? " rtscts" : "") + (r.xonxoff ? " xonxoff" : "");
}

// Whether the attributes, as the kernel gives them to the test, hold
// every setting of R.
bool holds (const termios &now, const LineRequest &r)
{
  const struct {
    gint rate;
    speed_t speed;
  } speeds[] = { { 9600, B9600 },     { 2400, B2400 },     { 115200, B115200 }, { 230400, B230400 },
                 { 460800, B460800 }, { 921600, B921600 }, { 57600, B57600 },   { 38400, B38400 },
                 { 19200, B19200 },   { 4800, B4800 },     { 1200, B1200 },     { 600, B600 },
                 { 300, B300 },       { 1000000, B1000000 } };
  bool speed = false;
  for (const auto &row : speeds)
    speed = speed || (row.rate == r.baud_rate && cfgetospeed (&now) == row.speed
                      && cfgetispeed (&now) == row.speed);
  const tcflag_t sizes[] = { CS5, CS6, CS7, CS8 };
  const bool size = (now.c_cflag & CSIZE) == sizes[r.data_bits - 5];
  const bool stop = ((now.c_cflag & CSTOPB) != 0) == (r.stop_bits == 2);
  const std::string parity = r.parity;
  const bool parenb = parity != "None";
  bool parity_held = ((now.c_cflag & PARENB) != 0) == parenb;
  if (parenb)
    parity_held = parity_held && ((now.c_cflag & PARODD) != 0) == (parity == "Odd" || parity == "Mark")
                  && ((now.c_cflag & CMSPAR) != 0) == (parity == "Mark" || parity == "Space");
  const bool rtscts = ((now.c_cflag & CRTSCTS) != 0) == (r.rtscts != FALSE);
  const bool xonxoff = ((now.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF)) == (r.xonxoff != FALSE)
                       && (r.xonxoff || (now.c_iflag & (IXON | IXOFF)) == 0);
  return speed && size && stop && parity_held && rtscts && xonxoff;
}

// Port 1 on a pseudo-terminal, with RS-232 allowed so that every mode can
// be asked for, driven back to the base settings before each request.
class ReadBackTable : public SerialPortTest {
protected:
  void SetUp () override
  {
    SerialPortTest::SetUp ();
    saved_rs232 = SERIAL_MODE_RS232[1];
    SERIAL_MODE_RS232[1] = 1;
    ASSERT_NE (create (1), nullptr);
    ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  }
  void TearDown () override
  {
    SerialPortTest::TearDown ();
    SERIAL_MODE_RS232[1] = saved_rs232;
  }

  void back_to_base ()
  {
    config (kBaseRequest.mode, kBaseRequest.baud_rate, kBaseRequest.data_bits,
            kBaseRequest.stop_bits, kBaseRequest.parity);
    ASSERT_TRUE (holds (pty.slave_attributes (), kBaseRequest));
    ASSERT_EQ (get_string ("parity"), "None");
    clear_observations ();
  }

  // Whether the port reported success: every failure and refusal logs
  // a line at error level.
  bool reported_success () const
  {
    for (const auto &line : log.lines ())
      if (line.priority == LOG_ERR)
        return false;
    return true;
  }

  // The one setting R varies from the base, as property name and value.
  static std::vector<std::pair<const char *, GVariant *>> varied (const LineRequest &r)
  {
    std::vector<std::pair<const char *, GVariant *>> writes;
    if (r.baud_rate != kBaseRequest.baud_rate)
      writes.emplace_back ("BaudRate", g_variant_new_int32 (r.baud_rate));
    if (r.data_bits != kBaseRequest.data_bits)
      writes.emplace_back ("DataBits", g_variant_new_int32 (r.data_bits));
    if (r.stop_bits != kBaseRequest.stop_bits)
      writes.emplace_back ("StopBits", g_variant_new_int32 (r.stop_bits));
    if (std::string (r.parity) != kBaseRequest.parity)
      writes.emplace_back ("Parity", g_variant_new_string (r.parity));
    if (std::string (r.mode) != kBaseRequest.mode)
      writes.emplace_back ("PortMode", g_variant_new_string (r.mode));
    if (r.rtscts)
      writes.emplace_back ("FlowControlRTSCTS", g_variant_new_boolean (TRUE));
    if (r.xonxoff)
      writes.emplace_back ("FlowControlXONXOFF", g_variant_new_boolean (TRUE));
    return writes;
  }

  gint saved_rs232 = 0;
};

TEST_F (ReadBackTable, ThePortReportsSuccessExactlyWhereTheKernelHoldsWhatWasAsked)
{
  BusClient client (ptztest::PrivateBus::system ().address ());
  ASSERT_TRUE (client.wait_for_owner (kBusName));
  int successes = 0, failures = 0;
  for (const LineRequest &r : read_back_requests ()) {
    SCOPED_TRACE (describe (r));

    back_to_base ();
    config (r.mode, r.baud_rate, r.data_bits, r.stop_bits, r.parity, r.rtscts, r.xonxoff);
    const bool config_held = holds (pty.slave_attributes (), r);
    EXPECT_EQ (reported_success (), config_held) << "config\n" << log.dump ();

    back_to_base ();
    bool property_success = true;
    for (auto &[name, value] : varied (r)) {
      GValue gvalue = G_VALUE_INIT;
      g_dbus_gvariant_to_gvalue (g_variant_ref_sink (value), &gvalue);
      const std::string property = CamelCase2uscore (name);
      glib.clear ();
      g_object_set_property (G_OBJECT (port), property.c_str (), &gvalue);
      // The object system refuses a value outside the property's range.
      property_success = property_success && reported_success () && glib.messages ().empty ();
      g_value_unset (&gvalue);
      g_variant_unref (value);
    }
    EXPECT_EQ (property_success, holds (pty.slave_attributes (), r)) << "property\n" << log.dump ();

    back_to_base ();
    bool bus_success = true;
    for (auto &[name, value] : varied (r)) {
      BusReply reply = client.set (kBusName, kObjectPath, "com.korvi.PTZ.Port.Serial", name, value);
      if (!reply.ok ()) {
        EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
      }
      bus_success = bus_success && reply.ok ();
    }
    const bool bus_held = holds (pty.slave_attributes (), r);
    EXPECT_EQ (bus_success, bus_held) << "bus\n" << log.dump ();
    (bus_held ? successes : failures)++;
  }
  // A pseudo-terminal keeps CS8 and parity off: both outcomes occur.
  EXPECT_GT (successes, 0);
  EXPECT_GT (failures, 0);
}

TEST_F (SerialPortTest, RefusedBusSetsAreInvalidArgsAndStoreNothing)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  BusClient client (ptztest::PrivateBus::system ().address ());
  ASSERT_TRUE (client.wait_for_owner (kBusName));
  ptz_parhand_sync (10);
  const std::string parameters_before = ptztest::read_file (stores.parameter_path ());
  clear_observations ();
  const struct {
    const char *property;
    GVariant *value;
    const char *message;
  } cases[] = {
    { "Parity", g_variant_new_string ("Bogus"),
      "Parity refused: unknown parity \"Bogus\" (None, Even, Odd, Mark or Space)" },
    { "PortMode", g_variant_new_string ("XYZ"),
      "PortMode refused: unknown port mode \"XYZ\" (RS485, RS485_4, RS422, RS232 or None)" },
    { "DataBits", g_variant_new_int32 (6), "DataBits 6 is out of range (7 to 8)" },
    { "StopBits", g_variant_new_int32 (9), "StopBits 9 is out of range (1 to 2)" },
    { "BaudRate", g_variant_new_int32 (12345),
      "BaudRate refused: 12345 is not a supported baud rate (300, 600, 1200, 2400, 4800, 9600, "
      "19200, 38400, 57600, 115200, 230400, 460800)" },
    { "DataBits", g_variant_new_int32 (7),
      "DataBits refused: the device kept 8 data bits instead of 7" },
    { "FlowControlRTSCTS", g_variant_new_boolean (TRUE),
      "FlowControlRTSCTS refused: RTS/CTS flow control not possible (requires a RS232 port), and "
      "the port runs RS485" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.property);
    BusReply reply = client.set (kBusName, kObjectPath, "com.korvi.PTZ.Port.Serial", c.property,
                                 c.value);
    EXPECT_FALSE (reply.ok ());
    EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ (reply.error_message, c.message);
  }
  EXPECT_EQ (get_string ("parity"), "None");
  EXPECT_EQ (get_string ("port_mode"), "RS485");
  EXPECT_EQ (get_int ("baud_rate"), 9600);
  EXPECT_EQ (get_int ("stop_bits"), 1);
  EXPECT_FALSE (get_boolean ("flow_control_rtscts"));
  ptz_parhand_sync (10);
  EXPECT_EQ (ptztest::read_file (stores.parameter_path ()), parameters_before);
  for (const auto &m : glib.messages ())
    if (m.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
      ADD_FAILURE () << "GLib message: " << m.message;
}

// Bus writes in a row, each judged on its own: a refusal leaves device,
// fields, store and signal as they were, so the writes after it succeed
// or fail for their own reasons only.
TEST_F (SerialPortTest, EachBusSetAfterARefusalIsJudgedOnItsOwn)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  BusClient client (ptztest::PrivateBus::system ().address ());
  ASSERT_TRUE (client.wait_for_owner (kBusName));
  const struct {
    const char *property;
    GVariant *value;
    bool taken;
  } writes[] = {
    { "DataBits", g_variant_new_int32 (7), false },
    { "StopBits", g_variant_new_int32 (2), true },
    { "Parity", g_variant_new_string ("Mark"), false },
    { "BaudRate", g_variant_new_int32 (38400), true },
    { "FlowControlXONXOFF", g_variant_new_boolean (TRUE), false }, // RS485 is half duplex
    { "PortMode", g_variant_new_string ("RS422"), true },
    { "FlowControlXONXOFF", g_variant_new_boolean (TRUE), true },
    { "PortMode", g_variant_new_string ("RS485"), false }, // would drop XON/XOFF
  };
  for (const auto &w : writes) {
    SCOPED_TRACE (w.property);
    const termios before = pty.slave_attributes ();
    clear_observations ();
    BusReply reply
        = client.set (kBusName, kObjectPath, "com.korvi.PTZ.Port.Serial", w.property, w.value);
    EXPECT_EQ (reply.ok (), w.taken) << reply.error_message;
    const termios now = pty.slave_attributes ();
    if (!w.taken) {
      EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
      EXPECT_EQ (now.c_cflag, before.c_cflag);
      EXPECT_EQ (now.c_iflag, before.c_iflag);
      EXPECT_EQ (cfgetospeed (&now), cfgetospeed (&before));
      EXPECT_TRUE (announcements.empty ());
    } else {
      EXPECT_EQ (announcements.size (), 1u);
    }
  }
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B38400));
  EXPECT_EQ (now.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), CS8 | CSTOPB);
  EXPECT_EQ (now.c_iflag & (IXON | IXOFF), static_cast<tcflag_t> (IXON | IXOFF));
  EXPECT_EQ (get_int ("data_bits"), 8);
  EXPECT_EQ (get_int ("stop_bits"), 2);
  EXPECT_EQ (get_int ("baud_rate"), 38400);
  EXPECT_EQ (get_string ("parity"), "None");
  EXPECT_EQ (get_string ("port_mode"), "RS422");
  EXPECT_EQ (settled ("root.Serial.Ser1.BaudRate", "38400"), "38400");
  EXPECT_EQ (param ("root.Serial.Ser1.DataBits"), "8");
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser1.Parity"));
}

} // namespace
