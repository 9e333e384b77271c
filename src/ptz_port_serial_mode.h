// The RS-485 mode of a serial port through the kernel's own interface
// (struct serial_rs485 with TIOCGRS485 and TIOCSRS485), beside the camera
// driver's requests 0x5461 and 0x5463.  A mainline UART driver ignores the
// camera's requests and takes its send control, duplex, termination and
// delays from this record; the camera's driver ignores the record.  So the
// port sends both, and a board of either kind gets its mode.
//
// The mapping from the port's settings to the record is pure and lives
// here, header-only, so that it is tested from tables; the step that reads,
// writes and reads back the record lives in ptz_port_serial_mode.cpp.
#pragma once

#include <glib.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "ptzmirel_common.h"
#include "ptz_serial_rules.h"

namespace ptz::serial {


// The flags the port decides, with the names its messages give them.
struct Rs485Flag {
  guint32 flag;
  const char *name;
};

inline constexpr Rs485Flag kRs485Flags[] = {
  { SER_RS485_ENABLED, "SER_RS485_ENABLED" },
  { SER_RS485_RTS_ON_SEND, "SER_RS485_RTS_ON_SEND" },
  { SER_RS485_RTS_AFTER_SEND, "SER_RS485_RTS_AFTER_SEND" },
  { SER_RS485_RX_DURING_TX, "SER_RS485_RX_DURING_TX" },
  { kRs485TerminateBus, "SER_RS485_TERMINATE_BUS" },
};

// Which interface drives the port's RS-485 mode besides the camera
// driver's requests (shell setting SERIAL%d_RS485_KERNEL).
enum class Rs485Interface {
  Auto, // the kernel's where the driver has it
  On,   // the kernel's, and a driver without it is an error
  Off,  // never the kernel's
};

struct Rs485InterfaceName {
  Rs485Interface value;
  const char *name;
};

inline constexpr Rs485InterfaceName kRs485Interfaces[] = {
  { Rs485Interface::Auto, "auto" },
  { Rs485Interface::On, "on" },
  { Rs485Interface::Off, "off" },
};

inline bool rs485_interface_value (const char *name, Rs485Interface *value)
{
  if (name == nullptr)
    return false;
  for (const auto &row : kRs485Interfaces)
    if (std::strcmp (row.name, name) == 0) {
      *value = row.value;
      return true;
    }
  return false;
}

// What each port mode asks of the kernel's record.  Mode 0 ("OFF") and
// modes the enumeration lacks leave the record alone, as they leave the
// camera's driver alone.
struct Rs485Mode {
  gint mode;
  bool enabled;      // SER_RS485_ENABLED: the driver controls sending
  bool rx_during_tx; // SER_RS485_RX_DURING_TX: full duplex
};

inline constexpr Rs485Mode kRs485Modes[] = {
  { PTZ_PORT_MODE_RS485, true, false },
  { PTZ_PORT_MODE_RS485_4, true, true },
  { PTZ_PORT_MODE_RS422, true, true },
  { PTZ_PORT_MODE_RS232, false, false },
};

// The row of PORT_MODE; nullptr for a mode that leaves the record alone.
inline const Rs485Mode *rs485_mode (gint port_mode)
{
  for (const auto &row : kRs485Modes)
    if (row.mode == port_mode)
      return &row;
  return nullptr;
}

// The inputs of one port's record: the same as those of the camera's
// control record, plus the resistor and the two delays.
struct Rs485Request {
  gint port_mode;
  // The pair of ptz_port_serial_RS485_RTS_active_high: the second value
  // is the RTS level while sending (SER_RS485_RTS_ON_SEND), the first the
  // level after sending (SER_RS485_RTS_AFTER_SEND).  The pair (0, 1)
  // thus drives RTS high while sending and low after it.
  guint16 rts_first;
  guint16 rts_second;
  bool has_termination; // the port has a switchable termination resistor
  bool termination;     // ... and it is to be on
  guint32 delay_before_send_ms;
  guint32 delay_after_send_ms;
};

// The record to write for REQUEST, starting from CURRENT as the driver
// reported it: flags the port does not decide, and the other fields, stay
// as they are.  RS-232 clears every flag and both delays.  False when the
// mode leaves the record alone.
inline bool rs485_wanted (const serial_rs485 &current, const Rs485Request &request,
                          serial_rs485 *wanted)
{
  const Rs485Mode *mode = rs485_mode (request.port_mode);
  if (mode == nullptr)
    return false;

  *wanted = current;
  if (!mode->enabled) {
    wanted->flags = 0;
    wanted->delay_rts_before_send = 0;
    wanted->delay_rts_after_send = 0;
    return true;
  }
  const auto decide = [wanted] (guint32 flag, bool on) {
    if (on)
      wanted->flags |= flag;
    else
      wanted->flags &= ~flag;
  };
  decide (SER_RS485_ENABLED, true);
  decide (SER_RS485_RTS_ON_SEND, request.rts_second != 0);
  decide (SER_RS485_RTS_AFTER_SEND, request.rts_first != 0);
  decide (SER_RS485_RX_DURING_TX, mode->rx_during_tx);
  if (request.has_termination)
    decide (kRs485TerminateBus, request.termination);
  wanted->delay_rts_before_send = request.delay_before_send_ms;
  wanted->delay_rts_after_send = request.delay_after_send_ms;
  return true;
}

// What READ_BACK kept different from WANTED, each flag with the state the
// driver kept and each delay with its value: "SER_RS485_TERMINATE_BUS off,
// delay_rts_before_send 100 ms".  Empty when the driver took the record.
inline std::string rs485_kept (const serial_rs485 &wanted, const serial_rs485 &read_back)
{
  std::string kept;
  const auto add = [&kept] (const std::string &what) {
    kept += (kept.empty () ? "" : ", ") + what;
  };
  for (const auto &row : kRs485Flags)
    if (row.flag != 0 && ((wanted.flags ^ read_back.flags) & row.flag) != 0)
      add (std::string (row.name) + ((read_back.flags & row.flag) ? " on" : " off"));
  if (wanted.delay_rts_before_send != read_back.delay_rts_before_send)
    add ("delay_rts_before_send " + std::to_string (read_back.delay_rts_before_send) + " ms");
  if (wanted.delay_rts_after_send != read_back.delay_rts_after_send)
    add ("delay_rts_after_send " + std::to_string (read_back.delay_rts_after_send) + " ms");
  return kept;
}

// A port's choice of interface, its delays, and whether it has said once
// that its driver lacks the interface.
struct Rs485Port {
  Rs485Interface interface;
  guint32 delay_before_send_ms;
  guint32 delay_after_send_ms;
  bool no_interface_reported;
};

// The shell settings of port INDEX: SERIAL%d_RS485_KERNEL (auto, on,
// off; default auto), SERIAL%d_RS485_DELAY_BEFORE_SEND and
// SERIAL%d_RS485_DELAY_AFTER_SEND (milliseconds, default 0).  A value that
// does not parse is logged and the default used.
Rs485Port ptz_port_serial_rs485_settings (gint serial_port_index);

// Applies PORT_MODE and TERMINATION to the kernel's record of FD as PORT
// chooses, reading the record back.  False only when the port asks for
// the interface ("on") and it failed; every problem is logged.
bool ptz_port_serial_set_port_mode_kernel (Rs485Port &port, gint fd, gint port_mode,
                                           gboolean termination, const gchar *device,
                                           gint serial_port_index);

} // namespace ptz::serial
