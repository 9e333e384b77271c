// What the serial port object shares with its line-settings and
// port-mode unit, and the pure rules of a configuration.
#pragma once

#include <cstring>

#include "ptz_port_serial.h"

namespace ptz::serial {

// The termios speed code of BAUD_RATE from the baud-rate table.
bool lookup_speed (gint baud_rate, speed_t *speed);

// "RS485" .. "RS232" for modes 1 to 4, nullptr for any other value.
const char *port_mode_name (gint port_mode);
// "None" .. "Space" for parities 0 to 4, nullptr for any other value.
const char *parity_name (gint parity);
// The value of a port-mode or parity name; false for an unknown or absent one.
bool port_mode_value (const char *name, gint *value);
bool parity_value (const char *name, gint *value);

// The mode a port runs for a requested mode name, or nullptr when the port
// refuses it.  A port without RS-232 runs its nearest full-duplex mode.
inline const char *accept_port_mode (const char *requested, gint index)
{
  if (requested == nullptr || index < 0 || index > SERIAL_PORTS)
    return nullptr;
  if (std::strcmp (requested, "RS232") == 0 && !SERIAL_MODE_RS232[index]) {
    if (SERIAL_MODE_RS422[index])
      return "RS422";
    if (SERIAL_MODE_RS485_4W[index])
      return "RS485_4";
    return "RS485";
  }
  struct Capability {
    const char *name;
    const gint *table;
  };
  const Capability capabilities[] = {
    { "RS485", SERIAL_MODE_RS485_2W },
    { "RS485_4", SERIAL_MODE_RS485_4W },
    { "RS422", SERIAL_MODE_RS422 },
    { "RS232", SERIAL_MODE_RS232 },
  };
  for (const auto &capability : capabilities)
    if (std::strcmp (requested, capability.name) == 0)
      return capability.table[index] ? capability.name : nullptr;
  return nullptr;
}

// The resistor words of a configuration: present only where the port has
// the resistor.
struct ResistorWords {
  const char *bias;
  const char *termination;
};

inline ResistorWords resistor_words (gint index, gboolean bias, gboolean termination)
{
  if (index < 0 || index > SERIAL_PORTS)
    return { nullptr, nullptr };
  return { SERIAL_RS485_BIAS[index] ? (bias ? "yes" : "no") : nullptr,
           SERIAL_RS485_TERMINATION[index] ? (termination ? "yes" : "no") : nullptr };
}

} // namespace ptz::serial
