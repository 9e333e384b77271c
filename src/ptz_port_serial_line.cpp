// Serial line settings: the terminal attributes of a serial descriptor,
// written in one pass and read back.
#include <glib-object.h>
#include <termios.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "ptz_log.h"
#include "ptz_port_serial.h"
#include "ptz_port_serial_private.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

namespace {

using ptz::serial::kParities;
using ptz::serial::parity_text;
using ptz::serial::speed_text;

using ptz::serial::ModeTraits;
using ptz::serial::mode_traits;

// The six sub-steps of ptz_port_serial_set_config; each logs under its
// own name.

gint ptz_port_serial_set_baudrate (termios *attributes, speed_t speed)
{
  if (cfsetispeed (attributes, speed) != 0) {
    ptz::log (LOG_ERR, "%s: setting input baud rate (enum value = %d) failed", __func__,
              static_cast<int> (speed));
    ptz::log (LOG_ERR, "Failed to set baud rate");
    return -1;
  }
  if (cfsetospeed (attributes, speed) != 0) {
    ptz::log (LOG_ERR, "%s: setting output baud rate (enum value = %d) failed", __func__,
              static_cast<int> (speed));
    ptz::log (LOG_ERR, "Failed to set baud rate");
    return -1;
  }
  return 0;
}

struct CharacterSize {
  gint data_bits;
  tcflag_t size;
};

constexpr CharacterSize kCharacterSizes[] = {
  { 5, CS5 },
  { 6, CS6 },
  { 7, CS7 },
  { 8, CS8 },
};

const CharacterSize *character_size (gint data_bits)
{
  for (const auto &row : kCharacterSizes)
    if (row.data_bits == data_bits)
      return &row;
  return nullptr;
}

// FALSE for a count the terminal has no character size for; the caller
// then writes nothing.  0 is a port's "no setting" (the tables' default of
// ports without line settings): the size stays as raw mode leaves it, as
// an unset speed or stop-bit count stays as read.
bool ptz_port_serial_set_databits (termios *attributes, gint data_bits)
{
  const CharacterSize *row = character_size (data_bits);
  if (row == nullptr) {
    ptz::log (LOG_WARNING, "%s: No matching \"data_bits\" found for \"%d\"", __func__, data_bits);
    return data_bits == 0;
  }
  attributes->c_cflag &= ~CSIZE;
  attributes->c_cflag |= row->size;
  return true;
}

void ptz_port_serial_set_stopbits (termios *attributes, gint stop_bits)
{
  if (stop_bits == 1)
    attributes->c_cflag &= ~CSTOPB;
  else if (stop_bits == 2)
    attributes->c_cflag |= CSTOPB;
  else
    ptz::log (LOG_WARNING, "%s: No matching \"stop_bits\" found for \"%d\"", __func__, stop_bits);
}

void ptz_port_serial_set_parity (termios *attributes, gint parity)
{
  for (const auto &flags : kParities) {
    if (flags.parity != parity)
      continue;
    const auto apply = [attributes] (tcflag_t flag, bool on) {
      if (on)
        attributes->c_cflag |= flag;
      else
        attributes->c_cflag &= ~flag;
    };
    apply (PARENB, flags.parenb);
    apply (PARODD, flags.parodd);
    apply (CMSPAR, flags.cmspar);
    return;
  }
  ptz::log (LOG_WARNING, "%s: No matching \"parity\" found for \"(enum)%d\"", __func__, parity);
}

void ptz_port_serial_set_rtscts (termios *attributes, gboolean requested, gint port_mode)
{
  attributes->c_cflag &= ~CRTSCTS;
  attributes->c_iflag &= ~(IXON | IXOFF);
  if (!requested)
    return;
  const ModeTraits *traits = mode_traits (port_mode);
  if (traits && traits->rtscts_allowed)
    attributes->c_cflag |= CRTSCTS;
  else
    ptz::log (LOG_WARNING, "%s: %s", __func__, ptz::serial::kRtsCtsNotPossible);
}

void ptz_port_serial_set_xonxoff (termios *attributes, gboolean requested, gint port_mode)
{
  if (!requested)
    return;
  const ModeTraits *traits = mode_traits (port_mode);
  if (traits && traits->xonxoff_allowed)
    attributes->c_iflag |= IXON | IXOFF;
  else
    ptz::log (LOG_WARNING, "%s: %s", __func__, ptz::serial::kXonXoffNotPossible);
}

// Reads the attributes of FD into ATTRIBUTES.  A driver may answer EAGAIN
// for a while: ten attempts, 50 ms apart.  Logs the failure under CALLER.
bool read_attributes (gint fd, termios *attributes, const char *caller)
{
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    if (termios_get_attr (fd, attributes) == 0)
      return true;
    const int error = errno;
    if (error != EAGAIN || attempt == kAttempts) {
      ptz::log (LOG_ERR, "%s: tcgetattr() failed, error: %s[%d]", caller, g_strerror (error),
                error);
      return false;
    }
    const timespec pause { 0, 50000000 };
    nanosleep (&pause, nullptr);
  }
}

std::string data_bits_text (tcflag_t cflag)
{
  for (const auto &row : kCharacterSizes)
    if ((cflag & CSIZE) == row.size)
      return std::to_string (row.data_bits);
  return "?";
}

const char *on_off (bool on)
{
  return on ? "on" : "off";
}

// Each line setting that KEPT (read back from the device) holds otherwise
// than ASKED (what was written), as "<kept> instead of <asked>", joined
// with commas; empty when the device took everything.
std::string settings_kept_otherwise (const termios &asked, const termios &kept, bool speed_asked)
{
  std::string differences;
  const auto add = [&differences] (const std::string &text) {
    differences += (differences.empty () ? "" : ", ") + text;
  };
  if (speed_asked) {
    const bool input_same = cfgetispeed (&kept) == cfgetispeed (&asked);
    const bool output_same = cfgetospeed (&kept) == cfgetospeed (&asked);
    const bool one_speed = cfgetispeed (&kept) == cfgetospeed (&kept)
                           && cfgetispeed (&asked) == cfgetospeed (&asked);
    if (!output_same)
      add (speed_text (cfgetospeed (&kept)) + " baud instead of "
           + speed_text (cfgetospeed (&asked)));
    if (!input_same && !(one_speed && !output_same))
      add (speed_text (cfgetispeed (&kept)) + " baud input instead of "
           + speed_text (cfgetispeed (&asked)));
  }
  if ((kept.c_cflag & CSIZE) != (asked.c_cflag & CSIZE))
    add (data_bits_text (kept.c_cflag) + " data bits instead of " + data_bits_text (asked.c_cflag));
  if ((kept.c_cflag & CSTOPB) != (asked.c_cflag & CSTOPB))
    add (std::string ((kept.c_cflag & CSTOPB) ? "2" : "1") + " stop bits instead of "
         + ((asked.c_cflag & CSTOPB) ? "2" : "1"));
  const std::string kept_parity = parity_text (kept.c_cflag);
  const std::string asked_parity = parity_text (asked.c_cflag);
  if (kept_parity != asked_parity)
    add ((kept_parity == "None" ? std::string ("no") : kept_parity) + " parity instead of "
         + asked_parity);
  if ((kept.c_cflag & CRTSCTS) != (asked.c_cflag & CRTSCTS))
    add (std::string ("RTS/CTS ") + on_off (kept.c_cflag & CRTSCTS) + " instead of "
         + on_off (asked.c_cflag & CRTSCTS));
  const tcflag_t xonxoff = IXON | IXOFF;
  if ((kept.c_iflag & xonxoff) != (asked.c_iflag & xonxoff)) {
    const auto flags = [] (tcflag_t iflag) {
      return (iflag & IXON) && (iflag & IXOFF) ? std::string ("on")
             : (iflag & IXON)                  ? std::string ("IXON only")
             : (iflag & IXOFF)                 ? std::string ("IXOFF only")
                                               : std::string ("off");
    };
    add ("XON/XOFF " + flags (kept.c_iflag) + " instead of " + flags (asked.c_iflag));
  }
  return differences;
}

} // namespace

gint termios_get_attr (gint fd, struct termios *attributes)
{
  return tcgetattr (fd, attributes);
}

void termios_reset (struct termios *attributes)
{
  cfmakeraw (attributes);
}

gint termios_set_attr (gint fd, const struct termios *attributes)
{
  return tcsetattr (fd, TCSANOW, attributes);
}

gint ptz_port_serial_set_config (gint fd, speed_t speed, gboolean speed_valid, gint data_bits,
                                 gint stop_bits, gint parity, gboolean flow_control_rtscts,
                                 gboolean flow_control_xonxoff, gint port_mode)
{
  return ptz::serial::set_line_settings (fd, speed, speed_valid, data_bits, stop_bits, parity,
                                         flow_control_rtscts, flow_control_xonxoff, port_mode,
                                         nullptr);
}

gint ptz::serial::set_line_settings (gint fd, speed_t speed, gboolean speed_valid,
                                     gint data_bits, gint stop_bits, gint parity,
                                     gboolean flow_control_rtscts, gboolean flow_control_xonxoff,
                                     gint port_mode, std::string *kept_otherwise)
{
  // Messages carry the exported entry's name.
  constexpr const char *kName = "ptz_port_serial_set_config";
  if (fd < 0)
    return 0;
  const auto refuse = [kept_otherwise] (const std::string &reason) {
    if (kept_otherwise)
      *kept_otherwise = reason;
    return -1;
  };

  termios saved {};
  if (!read_attributes (fd, &saved, kName))
    return refuse (std::string ("cannot read the line settings: ") + g_strerror (errno));

  termios attributes = saved;
  termios_reset (&attributes);
  if (speed_valid && ptz_port_serial_set_baudrate (&attributes, speed) != 0)
    return refuse ("the baud rate has no terminal speed");
  // A count without a character size writes nothing at all.
  if (!ptz_port_serial_set_databits (&attributes, data_bits))
    return refuse (std::to_string (data_bits) + " data bits have no character size");
  ptz_port_serial_set_stopbits (&attributes, stop_bits);
  ptz_port_serial_set_parity (&attributes, parity);
  ptz_port_serial_set_rtscts (&attributes, flow_control_rtscts, port_mode);
  ptz_port_serial_set_xonxoff (&attributes, flow_control_xonxoff, port_mode);
  // Flow control the mode cannot give is left off above and named here:
  // a record is taken whole or not at all, so nothing is written.
  if (const char *refusal
      = ptz::serial::flow_control_refusal (port_mode, flow_control_rtscts, flow_control_xonxoff))
    return refuse (refusal);

  // One write of every setting, so that the line never runs with part of
  // a record.
  const bool written = termios_set_attr (fd, &attributes) == 0;
  const int write_error = errno;
  if (!written) {
    ptz::log (LOG_ERR, "%s: tcsetattr() failed", kName);
    ptz::log_cause (LOG_ERR, kName, "tcsetattr", write_error);
  }

  // tcsetattr succeeds when the driver took any part of the record (and
  // glibc fails it when the driver took none), so what the device holds is
  // read back: a setting it kept otherwise is a failure, never reported
  // as applied, and is named.
  termios kept {};
  const bool read_back = read_attributes (fd, &kept, kName);
  std::string differences;
  if (read_back)
    differences = settings_kept_otherwise (attributes, kept, speed_valid);
  if (written && read_back && differences.empty ())
    return 0;

  // Refused in whole or in part: the device goes back to what it held
  // before the call, and is checked to hold it.
  if (!differences.empty ())
    ptz::log (LOG_ERR, "%s: the device kept %s", kName, differences.c_str ());
  termios restored {};
  if (termios_set_attr (fd, &saved) != 0 || !read_attributes (fd, &restored, kName)
      || !settings_kept_otherwise (saved, restored, true).empty ())
    ptz::log (LOG_ERR, "%s: the line settings in force before could not be written back", kName);
  if (!differences.empty ())
    return refuse ("the device kept " + differences);
  if (!written)
    return refuse (std::string ("the device refused the line settings: ")
                   + g_strerror (write_error));
  return refuse ("the line settings could not be read back");
}

gboolean ptz_port_serial_get_baudrate (PTZPortSerial *port, speed_t *speed)
{
  g_return_val_if_fail (PTZ_IS_PORT_SERIAL (port) && speed != NULL, FALSE);
  if (ptz::serial::lookup_speed (port->baud_rate, speed))
    return TRUE;
  ptz::log (LOG_WARNING, "%s: No matching baudrate found for \"%d\".", __func__, port->baud_rate);
  return FALSE;
}
