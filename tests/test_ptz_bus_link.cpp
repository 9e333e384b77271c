// The process's own system-bus connection across a restart of the bus:
// ports keep working while it is away and are published again, also those
// created meanwhile, once a new daemon listens on the same address.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bus_client.h"
#include "deadline.h"
#include "failing_thread_create.h"
#include "private_bus.h"
#include "ptz_bus_link.h"
#include "ptz_raii.h"
#include "pty_pair.h"
#include "ptz_port_coax.h"
#include "ptz_port_remote.h"
#include "ptz_port_serial.h"
#include "serial_driver_stub.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using ptztest::BusClient;
using ptztest::Clock;
using ptztest::ms_since;

struct Published {
  const char *bus_name;
  const char *object_path;
  const char *interface;
  const char *property; // written with VALUE
  const char *value;    // GVariant text
  bool readable;
};

constexpr Published kSerial0 = { "com.korvi.PTZ.Port.Serial.Ser0", "/com/korvi/PTZ/Port/Serial/Ser0",
                                 "com.korvi.PTZ.Port.Serial", "BaudRate", "19200", false };
constexpr Published kCoax0
    = { "com.korvi.PTZ.Port.CoaxPTZControl.Ch0", "/com/korvi/PTZ/Port/CoaxPTZControl/Ch0",
        "com.korvi.PTZ.Port.Coax", "PortMode", "'coaxctrl'", false };
constexpr Published kRemote0 = { "com.korvi.PTZ.Port.Remote.R0", "/com/korvi/PTZ/Port/Remote/R0",
                                 "com.korvi.PTZ.Port.Remote", "AutoConf", "false", true };
constexpr Published kRemote1 = { "com.korvi.PTZ.Port.Remote.R1", "/com/korvi/PTZ/Port/Remote/R1",
                                 "com.korvi.PTZ.Port.Remote", "AutoConf", "false", true };

// True once a fresh client sees NAME owned and a Set (and, where
// readable, a Get) of its property answered by the port.
bool answers (const BusClient &client, const Published &name, std::string &why)
{
  if (!client.wait_for_owner (name.bus_name, true, 100)) {
    why = std::string (name.bus_name) + " has no owner";
    return false;
  }
  ptztest::BusReply set
      = client.set (name.bus_name, name.object_path, name.interface, name.property,
                    g_variant_parse (nullptr, name.value, nullptr, nullptr, nullptr));
  if (!set.ok ()) {
    why = std::string (name.bus_name) + " Set: " + set.error_name + " " + set.error_message;
    return false;
  }
  if (name.readable) {
    ptztest::BusReply get
        = client.get (name.bus_name, name.object_path, name.interface, name.property);
    if (!get.ok ()) {
      why = std::string (name.bus_name) + " Get: " + get.error_name + " " + get.error_message;
      return false;
    }
  }
  return true;
}

void unref_port (PTZPort *port)
{
  if (port != nullptr)
    g_object_unref (port);
}
using PortPtr = std::unique_ptr<PTZPort, decltype (&unref_port)>;

class BusRestart : public ::testing::Test {
protected:
  BusRestart () : bus (ptztest::PrivateBus::system ()) {}

  void SetUp () override
  {
    for (int i = 0; i <= SERIAL_PORTS; ++i) {
      saved_devices[i] = SERIAL_DEVICE[i];
      SERIAL_DEVICE[i] = pty.slave_path ().c_str ();
    }
  }
  void TearDown () override
  {
    for (int i = 0; i <= SERIAL_PORTS; ++i)
      SERIAL_DEVICE[i] = saved_devices[i];
  }

  // Bytes both ways between the open serial port and the device.
  void expect_serial_moves_data (PTZPort *port)
  {
    PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
    const guint8 out[] = { 0xff, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52 };
    EXPECT_EQ (klass->write (port, out, sizeof out, 0, 1000), static_cast<gint> (sizeof out));
    EXPECT_EQ (pty.device_receive (sizeof out, 2000),
               std::vector<unsigned char> (out, out + sizeof out));
    pty.device_send ({ 0xff, 0x01, 0x00, 0x59 });
    guint8 in[4] = {};
    EXPECT_EQ (klass->read (port, in, sizeof in, 0, 2000), 4);
    EXPECT_EQ (in[3], 0x59);
  }

  ptztest::PrivateBus &bus;
  ptztest::TempStores stores;
  ptztest::ScopedEnv key_file { "PTZPORT_AUTH_KEY_FILE", stores.dir ().file ("no-key") };
  ptztest::ScopedEnv script { "PTZPORT_AUTOCONF_SCRIPT", stores.dir ().file ("no-script") };
  ptztest::PtyPair pty;
  const char *saved_devices[SERIAL_PORTS + 1] = {};
  ptztest::SyslogCapture log;
};

// A process that cannot start the bus thread goes on, says why, and
// starts it on a later use; the ports are then published.
TEST_F (BusRestart, ABusThreadThatCannotStartIsTriedAgain)
{
  // GLib's own threads (the bus worker, its main context) exist first:
  // GLib aborts when it cannot make those.
  BusClient client (bus.address ());
  ptztest::threads_fail = true;
  PortPtr first (ptz_port_remote_new (0), unref_port);
  ptztest::threads_fail = false;
  ASSERT_TRUE (first);
  EXPECT_EQ (log.count_containing ("ptz_bus_link: cannot start the bus thread: "), 1u)
      << log.dump ();
  PortPtr second (ptz_port_remote_new (1), unref_port);
  ASSERT_TRUE (second);
  for (const Published *name : { &kRemote0, &kRemote1 }) {
    std::string why;
    bool answered = false;
    const auto started = Clock::now ();
    while (!(answered = answers (client, *name, why)) && ms_since (started) < 5000)
      g_usleep (10000);
    EXPECT_TRUE (answered) << why;
  }
}

TEST_F (BusRestart, PortsKeepWorkingAndAreAllPublishedAgain)
{
  PortPtr serial (ptz_port_serial_new (0), unref_port);
  PortPtr coax (ptz_port_coax_new (0), unref_port);
  PortPtr remote (ptz_port_remote_new (0), unref_port);
  ASSERT_TRUE (serial && coax && remote);
  ASSERT_GE (PTZ_PORT_GET_CLASS (serial.get ())->open (serial.get ()), 0);
  {
    BusClient before (bus.address ());
    for (const Published *name : { &kSerial0, &kCoax0, &kRemote0 }) {
      std::string why;
      EXPECT_TRUE (answers (before, *name, why)) << why;
    }
  }

  bus.crash ();
  const auto lost = Clock::now ();
  while (log.count_containing ("lost the system bus") == 0 && ms_since (lost) < 5000)
    g_usleep (10000);
  EXPECT_EQ (log.count_containing ("lost the system bus"), 1u) << log.dump ();

  // Without the bus: the process lives on, the serial port moves data,
  // and a port can still be made.
  expect_serial_moves_data (serial.get ());
  PortPtr created_meanwhile (ptz_port_remote_new (1), unref_port);
  ASSERT_TRUE (created_meanwhile);

  bus.restart ();
  const auto back = Clock::now ();
  BusClient after (bus.address ());
  std::string why;
  bool all = false;
  while (!all && ms_since (back) < 10000) {
    all = true;
    for (const Published *name : { &kSerial0, &kCoax0, &kRemote0, &kRemote1 })
      all = all && answers (after, *name, why);
  }
  const long republished_ms = ms_since (back);
  ASSERT_TRUE (all) << why << "\n" << log.dump ();
  printf ("reliability: bus restart: every port answers again after %ld ms\n", republished_ms);
  EXPECT_LT (republished_ms, 2000);
  EXPECT_EQ (log.count_containing ("lost the system bus"), 1u) << log.dump ();
  EXPECT_EQ (log.count_containing ("connected to the system bus as"), 1u) << log.dump ();

  // The bus writes reached the ports.
  gint baud = 0;
  g_object_get (serial.get (), "baud_rate", &baud, nullptr);
  EXPECT_EQ (baud, 19200);
  gboolean auto_conf = TRUE;
  g_object_get (created_meanwhile.get (), "auto_conf", &auto_conf, nullptr);
  EXPECT_FALSE (auto_conf);
  expect_serial_moves_data (serial.get ());
  PTZ_PORT_GET_CLASS (serial.get ())->close (serial.get ());
}

TEST_F (BusRestart, APortReleasedWhileTheBusIsAwayIsNotPublishedAgain)
{
  PortPtr kept (ptz_port_remote_new (0), unref_port);
  PortPtr released (ptz_port_remote_new (1), unref_port);
  bus.crash ();
  released.reset ();
  bus.restart ();
  BusClient after (bus.address ());
  ASSERT_TRUE (after.wait_for_owner (kRemote0.bus_name, true, 5000)) << log.dump ();
  EXPECT_FALSE (after.wait_for_owner (kRemote1.bus_name, true, 300));
}

// The link notices every loss of the bus, not only the first: the
// connection it made again reports its closing in the link's own thread,
// also in a process whose main context never runs, as here.
TEST_F (BusRestart, APortIsPublishedAgainAfterEveryRestart)
{
  PortPtr remote (ptz_port_remote_new (0), unref_port);
  ASSERT_TRUE (remote);
  for (size_t restarts = 1; restarts <= 3; ++restarts) {
    bus.crash ();
    const auto lost = Clock::now ();
    while (log.count_containing ("lost the system bus") < restarts && ms_since (lost) < 5000)
      g_usleep (10000);
    ASSERT_EQ (log.count_containing ("lost the system bus"), restarts) << log.dump ();
    bus.restart ();
    BusClient after (bus.address ());
    ASSERT_TRUE (after.wait_for_owner (kRemote0.bus_name, true, 5000)) << log.dump ();
  }
}

// A process that started while no bus daemon listened gets the link's
// connection once one does: the failed first attempt is not held against
// every later caller.
TEST (BusLinkStart, AProcessStartedWithoutTheBusConnectsOnceItIsBack)
{
  ptztest::PrivateBus bus;
  bus.crash ();
  ptztest::ScopedEnv address ("DBUS_SYSTEM_BUS_ADDRESS", bus.address ());
  ptztest::SyslogCapture log;
  {
    ptz::ErrorSlot error;
    EXPECT_FALSE (ptz::bus::start (error.out ()));
    EXPECT_TRUE (error);
  }

  bus.restart ();
  const auto back = Clock::now ();
  GDBusConnection *in_use = nullptr;
  while ((in_use = ptz::bus::connection ()) == nullptr && ms_since (back) < 5000)
    g_usleep (10000);
  ASSERT_NE (in_use, nullptr) << log.dump ();
  g_object_unref (in_use);

  ptz::ErrorSlot error;
  GDBusConnection *got = ptz::bus::get (error.out ());
  EXPECT_NE (got, nullptr) << error.message ();
  EXPECT_FALSE (error);
  if (got != nullptr)
    g_object_unref (got);
}

} // namespace
