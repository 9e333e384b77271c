// A serial configuration record as a driver builds it, for the tests that
// hand one to a port or a server.  Every field has a plain default, so a
// test names only what it cares about:
//
//   serial_record ({ .mode = "RS232", .baud = 19200 })
#pragma once

#include "ptz_port_config.h"

namespace ptztest {

struct SerialLine {
  const char *mode = "RS485";
  gint baud = 9600;
  gint data_bits = 8;
  gint stop_bits = 1;
  const char *parity = "None";
  gint rtscts = 0;
  gint xonxoff = 0;
  gint bias = 0;
  gint termination = 0;
};

// The texts of the record are LINE's: borrowed, never freed through it.
inline PTZPortConfig serial_record (const SerialLine &line = {})
{
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  record.port_mode = const_cast<gchar *> (line.mode);
  record.baud_rate = line.baud;
  record.data_bits = line.data_bits;
  record.stop_bits = line.stop_bits;
  record.parity = const_cast<gchar *> (line.parity);
  record.flow_control_rtscts = line.rtscts;
  record.flow_control_xonxoff = line.xonxoff;
  record.bias = line.bias;
  record.termination = line.termination;
  return record;
}

} // namespace ptztest
