// Short runs of each byte-stream path for valgrind's memcheck: a driver's
// whole session (create, open, lock, write, read the answer, unlock,
// close, release) through the port-manager client port, the remote port
// and the serial port.  Run under valgrind by the tests labelled
// "valgrind"; without it they are ordinary tests.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_client.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kCommand = { 0xFF, 0x01, 0x00, 0x53, 0x00, 0x00, 0x54 };
const Bytes kAnswer = { 0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0xA0 };

class MemcheckPaths : public ::testing::Test {
protected:
  void SetUp () override
  {
    ptztest::PrivateBus::system ();
    signal (SIGPIPE, SIG_IGN);
  }

  // Writes the command, lets the device answer, reads the answer back.
  void exchange (PTZPort *port)
  {
    PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
    ASSERT_EQ (klass->write (port, kCommand.data (), kCommand.size (), 0, 2000),
               static_cast<gint> (kCommand.size ()));
    EXPECT_EQ (device.device_receive (kCommand.size (), 5000), kCommand);
    device.device_send (kAnswer);
    Bytes got (kAnswer.size ());
    guint have = 0;
    for (int i = 0; i < 20 && have < got.size (); i++) {
      const gint n = klass->read (port, got.data () + have, static_cast<guint> (got.size () - have),
                                  0, 500);
      ASSERT_GE (n, 0);
      have += static_cast<guint> (n);
    }
    EXPECT_EQ (got, kAnswer);
  }

  ptztest::SyslogCapture syslog;
  ptztest::TempDir dir;
  ptztest::PtyPair device;
};

TEST_F (MemcheckPaths, Client)
{
  ptztest::ScopedEnv prefix ("PTZPORT_PORTMANAGER_SOCKET", dir.file ("pm"));
  ptztest::PortServerProcess server (device.slave_path (), {});
  ASSERT_TRUE (server.wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"))
      << server.log ();
  PTZPort *port = ptz_port_client_new (0);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  record.port_mode = const_cast<gchar *> ("RS485");
  record.parity = const_cast<gchar *> ("None");
  record.baud_rate = 9600;
  record.data_bits = 8;
  record.stop_bits = 1;
  for (int round = 0; round < 3; round++) {
    klass->config (port, &record);
    ASSERT_GE (klass->open (port), 0) << syslog.dump ();
    ASSERT_TRUE (klass->lock (port, 1, nullptr, 0, nullptr));
    exchange (port);
    klass->unlock (port);
    EXPECT_EQ (klass->close (port), 0);
  }
  g_object_unref (port);
}

} // namespace
