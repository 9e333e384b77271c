// The line settings, modem lines, BREAK and buffers of the device, one at
// a time, for the RFC 2217 role.  Every change goes through the library's
// line-settings function, and every answer is read back from the device.
#include "device.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "ptz_log.h"
#include "ptz_port_serial.h"
#include "ptz_serial_rules.h"

namespace portserver {

namespace {

gint parity_of (tcflag_t cflag)
{
  if (!(cflag & PARENB))
    return PTZ_PARITY_NONE;
  for (const auto &flags : ptz::serial::kParities)
    if (flags.parenb && flags.parodd == ((cflag & PARODD) != 0)
        && flags.cmspar == ((cflag & CMSPAR) != 0))
      return flags.parity;
  return PTZ_PARITY_NONE;
}

gint baud_rate_of (speed_t speed)
{
  for (const auto &row : ptz::serial::kBaudRates)
    if (row.speed == speed)
      return row.baud_rate;
  return 0;
}

} // namespace

bool Device::read_line (Line &line) const
{
  termios attributes {};
  if (fd_ < 0 || tcgetattr (fd_, &attributes) != 0)
    return false;
  line.baud_rate = baud_rate_of (cfgetospeed (&attributes));
  const tcflag_t size = attributes.c_cflag & CSIZE;
  line.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  line.stop_bits = (attributes.c_cflag & CSTOPB) ? 2 : 1;
  line.parity = parity_of (attributes.c_cflag);
  line.rtscts = (attributes.c_cflag & CRTSCTS) != 0;
  line.xonxoff = (attributes.c_iflag & (IXON | IXOFF)) != 0;
  return true;
}

bool Device::set_line (const Line &wanted, Line &in_force)
{
  if (!read_line (in_force))
    return false;
  speed_t speed = 0;
  if (!ptz::serial::lookup_speed (wanted.baud_rate, &speed))
    return false;
  // What clients sent before the change goes out at the settings it was
  // sent for, as far as the device takes it now.
  flush ();
  gint mode = PTZ_PORT_MODE_NONE;
  if (applied_ && applied_->port_mode)
    ptz::serial::port_mode_value (applied_->port_mode, &mode);
  const gint result
      = ptz_port_serial_set_config (fd_, speed, TRUE, wanted.data_bits, wanted.stop_bits,
                                    wanted.parity, wanted.rtscts, wanted.xonxoff, mode);
  if (!read_line (in_force))
    return false;
  const bool held = result == 0 && in_force.baud_rate == wanted.baud_rate
                    && in_force.data_bits == wanted.data_bits
                    && in_force.stop_bits == wanted.stop_bits && in_force.parity == wanted.parity
                    && in_force.rtscts == wanted.rtscts && in_force.xonxoff == wanted.xonxoff;
  if (!held)
    return false;
  // The next open restores these, with the rest of the record in force.
  ConfigPtr kept (applied_ ? ptz_port_config_copy (applied_.get ())
                           : ptz_port_config_new (PTZ_PORT_CONFIG_SERIAL));
  kept->type = PTZ_PORT_CONFIG_SERIAL;
  kept->baud_rate = wanted.baud_rate;
  kept->data_bits = wanted.data_bits;
  kept->stop_bits = wanted.stop_bits;
  g_free (kept->parity);
  kept->parity = g_strdup (ptz::serial::parity_name (wanted.parity));
  kept->flow_control_rtscts = wanted.rtscts;
  kept->flow_control_xonxoff = wanted.xonxoff;
  applied_ = std::move (kept);
  pending_.reset ();
  return true;
}

bool Device::modem_bits (int &bits) const { return fd_ >= 0 && ioctl (fd_, TIOCMGET, &bits) == 0; }

bool Device::set_modem_bit (int bit, bool on)
{
  return fd_ >= 0 && ioctl (fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool Device::set_break (bool on)
{
  if (fd_ < 0 || ioctl (fd_, on ? TIOCSBRK : TIOCCBRK) != 0)
    return false;
  break_on_ = on;
  return true;
}

bool Device::error_counts (serial_icounter_struct &counts) const
{
  return fd_ >= 0 && ioctl (fd_, TIOCGICOUNT, &counts) == 0;
}

bool Device::purge (bool input, bool output)
{
  if (fd_ < 0)
    return false;
  if (output)
    output_.clear ();
  const int selector = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  return tcflush (fd_, selector) == 0;
}

} // namespace portserver
