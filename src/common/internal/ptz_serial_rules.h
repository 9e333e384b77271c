// The rules of serial line settings that the library, ptz-port-server and
// ptzport share: the baud-rate table, the port modes and what each allows,
// the parity flags, the name lookups, and the one judgement of a serial
// record.  Header-only, so that nothing of it is exported and every
// program that includes it holds the same rules.
#pragma once

#include <glib-object.h>
#include <linux/serial.h>
#include <termios.h>

#include <cstring>
#include <string>

#include "ptz_log.h"
#include "ptz_port_config.h"
#include "ptz_port_serial.h"
#include "ptzmirel_common.h"

namespace ptz::serial {

// The bus termination bit of the kernel's RS-485 record.
#ifdef SER_RS485_TERMINATE_BUS
inline constexpr guint32 kRs485TerminateBus = SER_RS485_TERMINATE_BUS;
#else
// Kernel headers before Linux 6.0 have no bus termination in the record:
// the bit is then never touched, and the setup command alone switches the
// resistor.
inline constexpr guint32 kRs485TerminateBus = 0;
#endif

// A flag as the setup command and the parameter store spell it.
inline const char *yes_no (gboolean value) { return value ? "yes" : "no"; }

struct BaudRate {
  gint baud_rate;
  speed_t speed;
};

// Searched in this order; the first equal rate wins.
inline constexpr BaudRate kBaudRates[] = {
  { 9600, B9600 },     { 2400, B2400 },     { 115200, B115200 }, { 230400, B230400 },
  { 460800, B460800 }, { 921600, B921600 }, { 57600, B57600 },   { 38400, B38400 },
  { 19200, B19200 },   { 4800, B4800 },     { 1200, B1200 },     { 600, B600 },
  { 300, B300 },
};

// What each port mode asks of the serial driver and of flow control.
struct ModeTraits {
  gint mode;
  bool rs485_control; // the driver controls sending
  int duplex;         // -1 no request, 0 half, 1 full
  bool rtscts_allowed;
  bool xonxoff_allowed;
};

inline constexpr ModeTraits kModes[] = {
  { PTZ_PORT_MODE_NONE, false, -1, false, false }, { PTZ_PORT_MODE_RS485, true, 0, false, false },
  { PTZ_PORT_MODE_RS485_4, true, 1, false, true }, { PTZ_PORT_MODE_RS422, true, 1, false, true },
  { PTZ_PORT_MODE_RS232, false, -1, true, true },
};

inline const ModeTraits *mode_traits (gint mode)
{
  for (const auto &traits : kModes)
    if (traits.mode == mode)
      return &traits;
  return nullptr;
}

inline constexpr const char *kRtsCtsNotPossible
    = "RTS/CTS flow control not possible (requires a RS232 port)";
inline constexpr const char *kXonXoffNotPossible
    = "XON/XOFF flow control not possible without a full duplex port (RS232, RS585_4_WIRE or "
      "RS422_2_4_WIRE)";

// The message for flow control that PORT_MODE cannot give, or nullptr
// when the mode allows what is requested.
inline const char *flow_control_refusal (gint port_mode, gboolean rtscts, gboolean xonxoff)
{
  const ModeTraits *traits = mode_traits (port_mode);
  if (rtscts && !(traits && traits->rtscts_allowed))
    return kRtsCtsNotPossible;
  if (xonxoff && !(traits && traits->xonxoff_allowed))
    return kXonXoffNotPossible;
  return nullptr;
}

// The termios speed code of BAUD_RATE; false and 0 when the table lacks it.
inline bool lookup_speed (gint baud_rate, speed_t *speed)
{
  for (const auto &row : kBaudRates)
    if (row.baud_rate == baud_rate) {
      *speed = row.speed;
      return true;
    }
  *speed = 0;
  return false;
}

// The table's rates up to MAXIMUM in ascending order, as "300, 600, ...,
// 921600".
inline std::string baud_rates_text (gint maximum = G_MAXINT)
{
  std::string text;
  gint previous = 0;
  for (;;) {
    gint next = 0;
    for (const auto &row : kBaudRates)
      if (row.baud_rate > previous && row.baud_rate <= maximum
          && (next == 0 || row.baud_rate < next))
        next = row.baud_rate;
    if (next == 0)
      return text;
    text += (text.empty () ? "" : ", ") + std::to_string (next);
    previous = next;
  }
}

inline const char *enum_name (GType type, gint value)
{
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  const GEnumValue *found = g_enum_get_value (klass, value);
  const char *name = found ? found->value_name : nullptr;
  g_type_class_unref (klass); // a static type: its names stay valid
  return name;
}

inline bool enum_value (GType type, const char *name, gint *value)
{
  if (name == nullptr)
    return false;
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  const GEnumValue *found = g_enum_get_value_by_name (klass, name);
  if (found)
    *value = found->value;
  g_type_class_unref (klass);
  return found != nullptr;
}

// "RS485" .. "RS232" for modes 1 to 4, nullptr for any other value.
inline const char *port_mode_name (gint port_mode)
{
  return port_mode == PTZ_PORT_MODE_NONE ? nullptr
                                         : enum_name (ptz_port_mode_get_type (), port_mode);
}

// "None" .. "Space" for parities 0 to 4, nullptr for any other value.
inline const char *parity_name (gint parity) { return enum_name (ptz_parity_get_type (), parity); }

// The terminal flags of each parity.
struct ParityFlags {
  gint parity;
  bool parenb;
  bool parodd;
  bool cmspar;
};

inline constexpr ParityFlags kParities[] = {
  { PTZ_PARITY_NONE, false, false, false }, { PTZ_PARITY_EVEN, true, false, false },
  { PTZ_PARITY_ODD, true, true, false },    { PTZ_PARITY_MARK, true, true, true },
  { PTZ_PARITY_SPACE, true, false, true },
};

// The parity the three control flags of CFLAG give, by its name ("None"
// .. "Space"); without PARENB the other two mean nothing.
inline const char *parity_text (tcflag_t cflag)
{
  if (!(cflag & PARENB))
    return "None";
  for (const auto &flags : kParities)
    if (flags.parenb && flags.parodd == ((cflag & PARODD) != 0)
        && flags.cmspar == ((cflag & CMSPAR) != 0))
      return parity_name (flags.parity);
  return "?";
}

// A terminal speed code as its baud rate ("9600"), or "speed code N" for
// a code the table lacks.
inline std::string speed_text (speed_t speed)
{
  for (const auto &row : kBaudRates)
    if (row.speed == speed)
      return std::to_string (row.baud_rate);
  return "speed code " + std::to_string (static_cast<unsigned long> (speed));
}

// The value of a port-mode or parity name; false for an unknown or absent one.
inline bool port_mode_value (const char *name, gint *value)
{
  return enum_value (ptz_port_mode_get_type (), name, value);
}

inline bool parity_value (const char *name, gint *value)
{
  return enum_value (ptz_parity_get_type (), name, value);
}

// The mode a port runs for a requested mode name, or nullptr when the port
// refuses it.  A port without RS-232 runs its nearest full-duplex mode.
// Which table says whether a port can run each mode, in the
// enumeration's order.
struct ModeCapability {
  const char *name;
  const gint *table;
};

inline const ModeCapability kModeCapabilities[] = {
  { "RS485", SERIAL_MODE_RS485_2W },
  { "RS485_4", SERIAL_MODE_RS485_4W },
  { "RS422", SERIAL_MODE_RS422 },
  { "RS232", SERIAL_MODE_RS232 },
};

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
  for (const auto &capability : kModeCapabilities)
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
  return { SERIAL_RS485_BIAS[index] ? yes_no (bias) : nullptr,
           SERIAL_RS485_TERMINATION[index] ? yes_no (termination) : nullptr };
}

// ---- The one judgement of a serial record ----------------------------------

// What an interface documents it takes.  The rule is the same for every
// interface; only these bounds differ.
struct RecordDomain {
  gint max_baud_rate; // the highest rate of the table it takes
  gint min_data_bits; // the fewest data bits it takes (at most 8)
  // The serial port whose capability tables decide the mode, which must
  // then be given; -1 for a device without tables, which takes any known
  // mode or none.
  gint port_index;
};

// A configuration record of the library's config operation, of a client
// of ptz-port-server or of ptzport: the whole baud-rate table, 5 to 8 data
// bits.  A serial port's own config adds its index.
inline constexpr RecordDomain kConfigDomain { 921600, 5, -1 };
// Settings written one by one as object or bus properties, and records
// turned into them: 300 to 460800 baud, 7 or 8 data bits.
inline constexpr RecordDomain kPropertyDomain { 460800, 7, -1 };

// What judge_record found in a record.
struct RecordJudgement {
  // Why the record is refused ("12345 is not a supported baud rate
  // (...)"); empty when it is taken.
  std::string refusal;
  // Which field the refusal is about: "port mode", "parity", "baud rate",
  // "data bits", "stop bits", "flow control".
  const char *field = nullptr;
  const char *mode = nullptr; // the mode name the device runs; nullptr for none
  gint mode_value = PTZ_PORT_MODE_NONE;
  gint parity = PTZ_PARITY_NONE;
  bool speed_given = false; // baud rate 0 stands for "not given"
  speed_t speed = 0;

  bool taken () const { return refusal.empty (); }
};

// Judges a serial record for an interface of DOMAIN.  0 stands for "not
// given" in the baud rate, the data bits and the stop bits: the device
// keeps what it has.  Mode and parity are names, looked up exactly.
inline RecordJudgement judge_record (const PTZPortConfig &record, const RecordDomain &domain)
{
  RecordJudgement verdict;
  const auto refuse = [&verdict] (const char *field, std::string reason) {
    verdict.field = field;
    verdict.refusal = std::move (reason);
    return verdict;
  };
  constexpr const char *kModeNames = "RS485, RS485_4, RS422 or RS232";
  const char *requested = record.port_mode;
  if (domain.port_index >= 0) {
    verdict.mode = accept_port_mode (requested, domain.port_index);
    if (verdict.mode == nullptr) {
      if (requested && port_mode_value (requested, &verdict.mode_value))
        return refuse ("port mode", "serial port " + std::to_string (domain.port_index)
                                        + " has no port mode " + requested);
      return refuse ("port mode", std::string ("unknown port mode \"")
                                      + ptz::text_or_null (requested) + "\" (" + kModeNames + ")");
    }
    port_mode_value (verdict.mode, &verdict.mode_value);
  } else if (requested && std::strcmp (requested, "None") != 0) {
    if (!port_mode_value (requested, &verdict.mode_value))
      return refuse ("port mode", std::string ("unknown port mode \"") + requested + "\" ("
                                      + kModeNames + " or None)");
    verdict.mode = port_mode_name (verdict.mode_value);
  }
  if (!parity_value (record.parity, &verdict.parity))
    return refuse ("parity", std::string ("unknown parity \"") + ptz::text_or_null (record.parity)
                                 + "\" (None, Even, Odd, Mark or Space)");
  if (record.baud_rate != 0) {
    verdict.speed_given = true;
    if (record.baud_rate > domain.max_baud_rate || !lookup_speed (record.baud_rate, &verdict.speed))
      return refuse ("baud rate", std::to_string (record.baud_rate)
                                      + " is not a supported baud rate ("
                                      + baud_rates_text (domain.max_baud_rate) + ")");
  }
  if (record.data_bits != 0 && (record.data_bits < domain.min_data_bits || record.data_bits > 8))
    return refuse ("data bits", std::to_string (record.data_bits) + " data bits are not supported ("
                                    + std::to_string (domain.min_data_bits) + " to 8)");
  if (record.stop_bits != 0 && record.stop_bits != 1 && record.stop_bits != 2)
    return refuse ("stop bits",
                   std::to_string (record.stop_bits) + " stop bits are not supported (1 or 2)");
  if (const char *refusal = flow_control_refusal (
          verdict.mode_value, record.flow_control_rtscts != 0, record.flow_control_xonxoff != 0))
    return refuse ("flow control",
                   std::string (refusal) + ", and the port runs "
                       + (verdict.mode ? verdict.mode : std::string ("without a mode")));
  return verdict;
}

// Each setting of RECORD that the terminal attributes HELD do not give, as
// "9600 baud instead of 57600, no parity instead of Even"; empty when
// they give them all.  Settings the record does not give (0) are not
// compared.
inline std::string record_kept_otherwise (const termios &held, const PTZPortConfig &record)
{
  std::string differences;
  const auto add = [&differences] (const std::string &text) {
    differences += (differences.empty () ? "" : ", ") + text;
  };
  const std::string speed = speed_text (cfgetospeed (&held));
  const tcflag_t size = held.c_cflag & CSIZE;
  const gint data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  const std::string parity = parity_text (held.c_cflag);
  const gint stop_bits = (held.c_cflag & CSTOPB) ? 2 : 1;
  const bool rtscts = (held.c_cflag & CRTSCTS) != 0;
  const bool xonxoff = (held.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
  if (record.baud_rate > 0 && speed != std::to_string (record.baud_rate))
    add (speed + " baud instead of " + std::to_string (record.baud_rate));
  if (record.data_bits > 0 && data_bits != record.data_bits)
    add (std::to_string (data_bits) + " data bits instead of " + std::to_string (record.data_bits));
  if (record.parity && parity != record.parity)
    add ((parity == "None" ? std::string ("no") : parity) + " parity instead of " + record.parity);
  if (record.stop_bits > 0 && stop_bits != record.stop_bits)
    add (std::to_string (stop_bits) + " stop bits instead of " + std::to_string (record.stop_bits));
  if (rtscts != (record.flow_control_rtscts != 0))
    add (std::string ("RTS/CTS ") + (rtscts ? "on" : "off") + " instead of "
         + (record.flow_control_rtscts ? "on" : "off"));
  if (xonxoff != (record.flow_control_xonxoff != 0))
    add (std::string ("XON/XOFF ") + (xonxoff ? "on" : "off") + " instead of "
         + (record.flow_control_xonxoff ? "on" : "off"));
  return differences;
}

} // namespace ptz::serial
