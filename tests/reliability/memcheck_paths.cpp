// Short runs of each byte-stream path for valgrind's memcheck: a driver's
// whole session (create, open, lock, write, read the answer, unlock,
// close, release) through the port-manager client port, the remote port
// and the serial port.  Run under valgrind by the tests labelled
// "valgrind"; without it they are ordinary tests.
#include <gtest/gtest.h>

#include <vector>

#include "path_test.h"
#include "ptz_port_client.h"
#include "ptz_port_remote.h"
#include "ptz_port_serial.h"
#include "serial_record.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kCommand = { 0xFF, 0x01, 0x00, 0x53, 0x00, 0x00, 0x54 };
const Bytes kAnswer = { 0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0xA0 };

class MemcheckPaths : public ptztest::PathTest {
protected:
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

  // Takes the lock on the open PORT, exchanges, unlocks and closes.
  void locked_exchange (PTZPort *port)
  {
    PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
    ASSERT_TRUE (klass->lock (port, 1, nullptr, 0, nullptr));
    exchange (port);
    klass->unlock (port);
    EXPECT_EQ (klass->close (port), 0);
  }
};

TEST_F (MemcheckPaths, Client)
{
  ASSERT_NO_FATAL_FAILURE (
      start_unix_server ({}, "acquired bus name com.korvi.PTZ.Port.P0.Manager"));
  PTZPort *port = ptz_port_client_new (0);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  const PTZPortConfig record = ptztest::serial_record ();
  for (int round = 0; round < 3; round++) {
    klass->config (port, &record);
    ASSERT_GE (klass->open (port), 0) << syslog.dump ();
    ASSERT_NO_FATAL_FAILURE (locked_exchange (port));
  }
  g_object_unref (port);
}

TEST_F (MemcheckPaths, Remote)
{
  ASSERT_NO_FATAL_FAILURE (start_tcp_server ("memcheck-key"));
  PTZPort *port = ptz_port_remote_new (0);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  const PTZPortConfig record = ptztest::serial_record ();
  klass->config (port, &record);
  aim_remote (port, tcp_port, "wrong-key");
  // A refused key, then the right one, which reopens the port.
  EXPECT_LT (klass->open (port), 0);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_AUTH_FAILED);
  g_object_set (port, "auth_key", "memcheck-key", nullptr);
  ASSERT_EQ (port->status, PTZ_PORT_STATUS_OK) << syslog.dump ();
  for (int round = 0; round < 3; round++) {
    if (round > 0) {
      ASSERT_GE (klass->open (port), 0) << syslog.dump ();
    }
    ASSERT_NO_FATAL_FAILURE (locked_exchange (port));
  }
  g_object_unref (port);
}

TEST_F (MemcheckPaths, Serial)
{
  ptztest::ScopedEnv no_setup ("PTZPORT_SERIAL_SETUP", dir.file ("no-setup"));
  PTZPort *port = ptz_port_serial_new (1);
  ASSERT_NE (port, nullptr);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_object_set (port, "device", device.slave_path ().c_str (), nullptr);
  PTZPortConfig record = ptztest::serial_record ();
  for (int round = 0; round < 3; round++) {
    // A new baud rate each round: config applies it and records it.
    record.baud_rate = round % 2 ? 19200 : 9600;
    klass->config (port, &record);
    ASSERT_GE (klass->open (port), 0) << syslog.dump ();
    exchange (port);
    EXPECT_EQ (klass->close (port), 0);
  }
  g_object_set (port, "baud_rate", 38400, nullptr);
  g_object_unref (port);
}

} // namespace
