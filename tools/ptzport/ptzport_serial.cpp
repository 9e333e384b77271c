/*
 * Matches option words to the spelling the serial tables use, and reads back from the kernel what
 * a serial device currently holds. The device functions work on a descriptor the caller has
 * already opened and only query it; they change no settings and leave it open. The mode names and
 * the rules for comparing settings come from the shared serial rules.
 */
#include "ptzport_serial.h"

#include <glib.h>

#include <cerrno>
#include <string>

#include "ptz_port_serial.h"
#include "ptz_serial_rules.h"

namespace ptzport {
namespace {

constexpr const char *kParities[] = { "None", "Even", "Odd", "Mark", "Space" };

using ptz::serial::kModeCapabilities;

// Gives back the table's own spelling, so "even" becomes "Even"; CANONICAL keeps its old value
// when nothing matches.
bool canonical_of (const std::string &given, const char *const *names, size_t count,
                   std::string &canonical)
{
  for (size_t i = 0; i < count; ++i)
    if (g_ascii_strcasecmp (given.c_str (), names[i]) == 0) {
      canonical = names[i];
      return true;
    }
  return false;
}

// The line settings the attributes give.
struct LineState {
  std::string speed; // "9600" or "speed code N"
  gint data_bits;
  std::string parity;
  gint stop_bits;
  bool rtscts;
  bool xonxoff;
};

// Translates the kernel's flag bits into plain values; STATE is filled only when the query
// succeeds.
bool read_state (int fd, LineState &state, std::string &error)
{
  termios attributes {};
  if (tcgetattr (fd, &attributes) != 0) {
    error = std::string ("cannot read the line settings: ") + g_strerror (errno);
    return false;
  }
  state.speed = ptz::serial::speed_text (cfgetospeed (&attributes));
  const tcflag_t size = attributes.c_cflag & CSIZE;
  // The size is a multi-bit field, so the masked value is compared as a whole instead of testing
  // single bits. Anything other than 5, 6 or 7 bits is CS8.
  state.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  state.parity = ptz::serial::parity_text (attributes.c_cflag);
  state.stop_bits = (attributes.c_cflag & CSTOPB) ? 2 : 1;
  state.rtscts = attributes.c_cflag & CRTSCTS;
  // Counts as on only when both directions are on; IXON or IXOFF alone is reported as false.
  state.xonxoff = (attributes.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
  return true;
}

} // namespace

bool serial_parity_name (const std::string &given, std::string &canonical)
{
  return canonical_of (given, kParities, G_N_ELEMENTS (kParities), canonical);
}

bool serial_mode_name (const std::string &given, std::string &canonical)
{
  for (const auto &row : kModeCapabilities)
    if (g_ascii_strcasecmp (given.c_str (), row.name) == 0) {
      canonical = row.name;
      return true;
    }
  return false;
}

// Collects the rows whose table marks this index. An index outside the range gives "none", the
// same as a port without modes.
std::string serial_modes_of (int index)
{
  std::string modes;
  if (index >= 0 && index <= SERIAL_PORTS)
    for (const auto &row : kModeCapabilities)
      if (row.table[index])
        modes += (modes.empty () ? "" : ", ") + std::string (row.name);
  return modes.empty () ? "none" : modes;
}

bool serial_line_fields (int fd, Fields &fields, std::string &error)
{
  LineState state;
  if (!read_state (fd, state, error))
    return false;
  ptzport::Value baud = state.speed; // a speed outside the table stays a text
  // A speed text that starts with a digit, such as "9600", is reported as a number, while "speed
  // code N" stays text.
  if (g_ascii_isdigit (state.speed[0]))
    baud = static_cast<long long> (std::stoll (state.speed));
  fields = {
    { "baud", baud },         { "data_bits", static_cast<long long> (state.data_bits) },
    { "parity", state.parity },      { "stop_bits", static_cast<long long> (state.stop_bits) },
    { "rtscts", state.rtscts },      { "xonxoff", state.xonxoff },
  };
  return true;
}

// An empty result has two meanings, so the caller must look at ERROR too. ERROR is not cleared
// here and should be empty on entry.
std::string serial_kept_otherwise (int fd, const PTZPortConfig &config, std::string &error)
{
  termios attributes {};
  if (tcgetattr (fd, &attributes) != 0) {
    error = std::string ("cannot read the line settings: ") + g_strerror (errno);
    return "";
  }
  return ptz::serial::record_kept_otherwise (attributes, config);
}

} // namespace ptzport
