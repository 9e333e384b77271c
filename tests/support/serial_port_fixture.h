// The fixtures of the serial port's tests: a pseudo-terminal with the
// port's side opened as the library would (SerialLine), and a port object
// on pseudo-terminals with its stores in temporary files, a recording
// setup command and a private system bus (SerialPortTest).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "glib_log_capture.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_serial.h"
#include "serial_driver_stub.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace ptztest {

// A pseudo-terminal with the port's side opened as the library would.
class SerialLine : public ::testing::Test {
protected:
  void SetUp () override
  {
    fd = open (pty.slave_path ().c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE (fd, 0);
    SerialDriverStub::get ().reset ();
    log.clear ();
  }
  void TearDown () override
  {
    close (fd);
    SerialDriverStub::get ().reset ();
  }

  // The attributes of the last tcsetattr the library made on the port.
  termios written () const
  {
    auto writes = SerialDriverStub::get ().attribute_writes ();
    EXPECT_FALSE (writes.empty ());
    return writes.empty () ? termios {} : writes.back ().attributes;
  }
  // The attributes of the first tcsetattr: what was asked, before any
  // write that puts back what the device held.
  termios first_written () const
  {
    auto writes = SerialDriverStub::get ().attribute_writes ();
    EXPECT_FALSE (writes.empty ());
    return writes.empty () ? termios {} : writes.front ().attributes;
  }
  size_t write_count () const { return SerialDriverStub::get ().attribute_writes ().size (); }

  gint apply (gint data_bits, gint stop_bits, gint parity, gboolean rtscts = FALSE,
              gboolean xonxoff = FALSE, gint mode = PTZ_PORT_MODE_RS232)
  {
    return ptz_port_serial_set_config (fd, B9600, TRUE, data_bits, stop_bits, parity, rtscts,
                                       xonxoff, mode);
  }

  ptztest::PtyPair pty;
  ptztest::SyslogCapture log;
  int fd = -1;
};

// One announced record, as text: mode,baud,data,stop,parity,rts,xon,bias,term.
inline std::string describe (const PTZPortConfig *c)
{
  return std::string (c->port_mode ? c->port_mode : "-") + "," + std::to_string (c->baud_rate)
         + "," + std::to_string (c->data_bits) + "," + std::to_string (c->stop_bits) + ","
         + (c->parity ? c->parity : "-") + "," + std::to_string (c->flow_control_rtscts) + ","
         + std::to_string (c->flow_control_xonxoff) + "," + std::to_string (c->bias) + ","
         + std::to_string (c->termination);
}

inline void record_announcement (PTZPortSerial *, PTZPortConfig *config, gpointer data)
{
  ASSERT_EQ (config->type, PTZ_PORT_CONFIG_SERIAL);
  static_cast<std::vector<std::string> *> (data)->push_back (describe (config));
}

inline void count_callback (PTZPort *, gpointer data)
{
  ++*static_cast<int *> (data);
}

template <typename Predicate> bool wait_until (Predicate done, int timeout_ms = 10000)
{
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  while (!done ()) {
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    g_main_context_iteration (nullptr, FALSE);
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  }
  return true;
}

inline std::string driver_requests ()
{
  return SerialDriverStub::get ().driver_requests_text ();
}

// Ports finalized since they were handed to unref_and_wait_for_finalize,
// only touched under the mutex: the port's finalize may run on a
// "port_serial" thread.
inline std::mutex finalized_mutex;
inline std::set<gconstpointer> finalized_ports;

inline bool finalized (gconstpointer port)
{
  std::lock_guard<std::mutex> guard (finalized_mutex);
  return finalized_ports.count (port) > 0;
}

// Drops the caller's reference to PORT and waits until the port is
// finalized; false when that did not happen within ten seconds.
inline bool unref_and_wait_for_finalize (PTZPort *port)
{
  {
    std::lock_guard<std::mutex> guard (finalized_mutex);
    finalized_ports.erase (port);
  }
  g_object_weak_ref (
      G_OBJECT (port),
      [] (gpointer data, GObject *) {
        std::lock_guard<std::mutex> guard (finalized_mutex);
        finalized_ports.insert (data);
      },
      port);
  g_object_unref (port);
  return wait_until ([port] { return finalized (port); });
}

inline constexpr const char *kControlOn = "0x5461 {rts 0 1, delay 10, send_control 1}";

// Stores in temporary files, the setup command replaced by a recording
// script, a pseudo-terminal as the device of every port index.
class SerialPortTest : public ::testing::Test {
protected:
  SerialPortTest ()
      : setup_script (stores.dir ().write ("serial-setup",
                                           "#!/bin/sh\n"
                                           "line=call\n"
                                           "for word in \"$@\"; do line=\"$line $word\"; done\n"
                                           "printf '%s\\n' \"$line\" >> '"
                                               + stores.dir ().file ("calls")
                                               + "'\n"
                                                 "exit \"${SETUP_EXIT:-0}\"\n",
                                           0755)),
        setup_path ("PTZPORT_SERIAL_SETUP", setup_script)
  {
    ptztest::PrivateBus::system ();
  }

  void SetUp () override
  {
    for (int i = 0; i <= SERIAL_PORTS; ++i) {
      saved_devices[i] = SERIAL_DEVICE[i];
      SERIAL_DEVICE[i] = pty.slave_path ().c_str ();
    }
    SerialDriverStub::get ().reset ();
  }

  void TearDown () override
  {
    release ();
    for (int i = 0; i <= SERIAL_PORTS; ++i)
      SERIAL_DEVICE[i] = saved_devices[i];
    SerialDriverStub::get ().reset ();
  }

  PTZPort *create (gint index)
  {
    port = ptz_port_serial_new (index);
    if (port)
      g_signal_connect (port, "serial-port-reconfigured", G_CALLBACK (record_announcement),
                        &announcements);
    return port;
  }
  PTZPortSerial *serial () const { return PTZ_PORT_SERIAL (port); }
  PTZPortClass *klass () const { return PTZ_PORT_GET_CLASS (port); }

  // Drops the test's reference and waits until every "port_serial"
  // thread has dropped its own and the port is gone.
  void release ()
  {
    if (port == nullptr)
      return;
    if (port->fd >= 0)
      klass ()->close (port);
    EXPECT_TRUE (unref_and_wait_for_finalize (port));
    port = nullptr;
    ptz_parhand_sync (10);
  }

  void clear_observations ()
  {
    log.clear ();
    glib.clear ();
    announcements.clear ();
    SerialDriverStub::get ().reset ();
    stores.dir ().write ("calls", "");
  }

  std::string setup_calls () const { return ptztest::read_file (stores.dir ().file ("calls")); }
  size_t attribute_writes () const { return SerialDriverStub::get ().attribute_writes ().size (); }

  std::string get_string (const char *name) const
  {
    gchar *value = nullptr;
    g_object_get (port, name, &value, nullptr);
    std::string out = value ? value : "(null)";
    g_free (value);
    return out;
  }
  gint get_int (const char *name) const
  {
    gint value = -7;
    g_object_get (port, name, &value, nullptr);
    return value;
  }
  gboolean get_boolean (const char *name) const
  {
    gboolean value = 7;
    g_object_get (port, name, &value, nullptr);
    return value;
  }

  // Applies a serial record through the config slot.
  void config (const char *mode, gint baud, gint data, gint stop, const char *parity,
               gint rtscts = 0, gint xonxoff = 0, gint bias = 0, gint termination = 0)
  {
    PTZPortConfig record {};
    record.type = PTZ_PORT_CONFIG_SERIAL;
    record.port_mode = const_cast<gchar *> (mode);
    record.baud_rate = baud;
    record.data_bits = data;
    record.stop_bits = stop;
    record.parity = const_cast<gchar *> (parity);
    record.flow_control_rtscts = rtscts;
    record.flow_control_xonxoff = xonxoff;
    record.bias = bias;
    record.termination = termination;
    klass ()->config (port, &record);
  }

  std::string param (const std::string &name) const { return stores.parameter (name); }
  // The parameter once a "port_serial" thread has written EXPECTED (or
  // whatever it holds after a generous wait).
  std::string settled (const std::string &name, const std::string &expected) const
  {
    std::string value;
    wait_until ([&] { return (value = param (name)) == expected; }, 5000);
    return value;
  }

  ptztest::TempStores stores;
  std::string setup_script;
  ptztest::ScopedEnv setup_path;
  ptztest::PtyPair pty;
  const gchar *saved_devices[SERIAL_PORTS + 1] {};
  ptztest::SyslogCapture log;
  ptztest::GLibLogCapture glib;
  std::vector<std::string> announcements;
  PTZPort *port = nullptr;
};

} // namespace ptztest
