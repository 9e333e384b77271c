// The port mode of a serial port on the hardware, in one place: the setup
// command for transceiver and resistors, the camera driver's requests, the
// kernel's RS-485 record (the port's shell settings for it, and the step
// that reads the driver's record, writes the port's and reads it back),
// and the steps of the port that send them.
#include "ptz_port_serial_mode.h"

#include <glib-object.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ptz_log.h"
#include "ptz_paths.h"
#include "ptz_port_serial.h"
#include "ptz_port_serial_private.h"
#include "ptz_raii.h"

namespace ptz::serial {

namespace {

// How a driver without the interface answers TIOCGRS485: pseudo-terminals
// and most USB adapters say ENOTTY, some drivers EINVAL or EOPNOTSUPP, and
// an emulator that does not pass the request on (qemu-user) ENOSYS.
bool lacks_interface (int error)
{
  return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

} // namespace

Rs485Port ptz_port_serial_rs485_settings (gint serial_port_index)
{
  Rs485Port port { Rs485Interface::Auto, 0, 0, false };

  ptz::GCharPtr choice (ptz_settings_shell_get_string ("SERIAL%d_RS485_KERNEL", serial_port_index));
  if (choice && !rs485_interface_value (choice.get (), &port.interface))
    ptz::log (LOG_WARNING, "%s: SERIAL%d_RS485_KERNEL is \"%s\", not auto, on or off; using auto",
              __func__, serial_port_index, choice.get ());

  struct Delay {
    const char *key;
    guint32 *field;
  };
  const Delay delays[] = {
    { "DELAY_BEFORE_SEND", &port.delay_before_send_ms },
    { "DELAY_AFTER_SEND", &port.delay_after_send_ms },
  };
  for (const auto &delay : delays) {
    const std::string format = std::string ("SERIAL%d_RS485_") + delay.key;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ptz::GCharPtr text (ptz_settings_shell_get_string (format.c_str (), serial_port_index));
#pragma GCC diagnostic pop
    if (!text)
      continue;
    guint64 value = 0;
    if (g_ascii_string_to_unsigned (text.get (), 10, 0, G_MAXUINT32, &value, nullptr))
      *delay.field = static_cast<guint32> (value);
    else
      ptz::log (LOG_WARNING, "%s: SERIAL%d_RS485_%s is \"%s\", not a number of milliseconds; "
                             "using 0",
                __func__, serial_port_index, delay.key, text.get ());
  }
  return port;
}

bool ptz_port_serial_set_port_mode_kernel (Rs485Port &port, gint fd, gint port_mode,
                                           gboolean termination, const gchar *device,
                                           gint serial_port_index)
{
  if (fd < 0 || port.interface == Rs485Interface::Off || rs485_mode (port_mode) == nullptr)
    return true;
  const bool required = port.interface == Rs485Interface::On;
  const char *name = text_or_null (device);

  serial_rs485 current {};
  if (ioctl (fd, TIOCGRS485, &current) < 0) {
    const int error = errno;
    if (lacks_interface (error) && !required) {
      if (!port.no_interface_reported)
        ptz::log (LOG_INFO, "%s: The driver of \"%s\" has no RS-485 interface (%s)", __func__,
                  name, g_strerror (error));
      port.no_interface_reported = true;
      return true;
    }
    if (lacks_interface (error))
      ptz::log (LOG_ERR, "%s: The driver of \"%s\" has no RS-485 interface (%s)", __func__, name,
                g_strerror (error));
    else
      ptz::log (LOG_ERR, "%s: Reading the RS-485 mode of \"%s\" failed: %s", __func__, name,
                g_strerror (error));
    return !required;
  }

  Rs485Request request { port_mode, 0, 0, false, termination != FALSE,
                         port.delay_before_send_ms, port.delay_after_send_ms };
  ptz_port_serial_RS485_RTS_active_high (serial_port_index, &request.rts_first,
                                         &request.rts_second);
  request.has_termination = serial_port_index >= 0 && serial_port_index <= SERIAL_PORTS
                            && SERIAL_RS485_TERMINATION[serial_port_index];
  serial_rs485 wanted {};
  rs485_wanted (current, request, &wanted);

  serial_rs485 written = wanted;
  if (ioctl (fd, TIOCSRS485, &written) < 0) {
    ptz::log (LOG_ERR, "%s: Setting the RS-485 mode of \"%s\" failed: %s", __func__, name,
              g_strerror (errno));
    return !required;
  }
  serial_rs485 read_back {};
  if (ioctl (fd, TIOCGRS485, &read_back) < 0) {
    ptz::log (LOG_ERR, "%s: Reading back the RS-485 mode of \"%s\" failed: %s", __func__, name,
              g_strerror (errno));
    return !required;
  }
  const std::string kept = rs485_kept (wanted, read_back);
  if (kept.empty ())
    return true;
  // A port that requires the interface fails when the driver kept RS-485
  // mode itself on or off; any other kept flag or delay is a warning.
  const bool mode_kept = ((wanted.flags ^ read_back.flags) & SER_RS485_ENABLED) != 0;
  const bool failed = required && mode_kept;
  ptz::log (failed ? LOG_ERR : LOG_WARNING, "%s: The driver of \"%s\" kept %s", __func__, name,
            kept.c_str ());
  return !failed;
}

// The port's RS-485 mode and termination through the kernel's interface;
// false when the port requires that interface and it failed.
bool send_mode_to_kernel (PTZPortSerial *self)
{
  PTZPortSerialPrivate *priv = private_of (self);
  return ptz::serial::ptz_port_serial_set_port_mode_kernel (
      priv->rs485, PTZ_PORT (self)->fd, self->port_mode, self->termination, self->device,
      self->serial_port_index);
}

// The camera driver's requests for the mode, then the kernel's record;
// false when the port requires the kernel's interface and it failed.
bool send_mode_to_driver (PTZPortSerial *self)
{
  ptz_port_serial_set_port_mode_legacy (PTZ_PORT (self)->fd, self->port_mode, self->device,
                                        self->serial_port_index);
  return send_mode_to_kernel (self);
}

// Runs the setup command for the port's fields: with the resistor words
// of a configuration (present only where the port has the resistors)
// when RECORD_WORDS, else with both words as a property write gives them.
bool run_setup (PTZPortSerial *self, bool record_words)
{
  if (!record_words)
    return ptz_port_serial_set_mode_bits_from_self (self);
  const char *mode = ptz::serial::port_mode_name (self->port_mode);
  const auto words
      = ptz::serial::resistor_words (self->serial_port_index, self->bias, self->termination);
  return mode != nullptr
         && ptz_port_serial_set_mode_bits (self->serial_port_index, mode, words.bias,
                                           words.termination);
}

} // namespace ptz::serial

static_assert (sizeof (PTZPortSerialRS485Control) == 12, "the driver expects a 12-byte record");

namespace {

using ptz::text_or_null;
using ptz::serial::mode_traits;
using ptz::serial::ModeTraits;

// One word of the logged command line: the shell's spelling of an empty
// argument is ''.
std::string shown_word (const std::string &word)
{
  return word.empty () ? "''" : word;
}

} // namespace

gboolean ptz_port_serial_set_mode_bits (gint serial_port_index, const gchar *mode,
                                        const gchar *bias, const gchar *termination)
{
  // The command is run directly with its arguments, never through a
  // shell, so no word of the caller's can become a command.
  std::vector<std::string> words { ptz::fixed_path (ptz::FixedPath::SerialSetup), "set",
                                   std::to_string (serial_port_index) };
  if (mode == nullptr || *mode == '\0') {
    ptz::log (LOG_ERR, "%s: Empty port mode.", __func__);
    g_return_val_if_fail (bias == NULL, FALSE);
    g_return_val_if_fail (termination == NULL, FALSE);
  } else if (bias == nullptr) {
    g_return_val_if_fail (termination == NULL, FALSE);
    words.insert (words.end (), { mode, "", "" });
  } else {
    words.insert (words.end (), { mode, bias, termination ? termination : "" });
  }

  std::string command_line;
  std::vector<gchar *> argv;
  for (const auto &word : words) {
    if (!command_line.empty ())
      command_line += ' ';
    command_line += shown_word (word);
    argv.push_back (const_cast<gchar *> (word.c_str ()));
  }
  argv.push_back (nullptr);

  gint wait_status = 0;
  ptz::ErrorSlot error;
  const bool ran = g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                 nullptr, nullptr, &wait_status, error.out ());
  if (!ran || !g_spawn_check_wait_status (wait_status, nullptr)) {
    ptz::log (LOG_ERR, "%s: setter command '%s' failed", __func__, command_line.c_str ());
    return FALSE;
  }
  return TRUE;
}

gboolean ptz_port_serial_set_mode_bits_from_self (PTZPortSerial *port)
{
  g_return_val_if_fail (PTZ_IS_PORT_SERIAL (port), FALSE);
  if (!port->has_serial_setup)
    return TRUE;
  const char *mode = ptz::serial::port_mode_name (port->port_mode);
  if (mode == nullptr) {
    ptz::log (LOG_ERR, "%s: Unknown port mode value '%d' received.", __func__, port->port_mode);
    return FALSE;
  }
  return ptz_port_serial_set_mode_bits (port->serial_port_index, mode,
                                        ptz::serial::yes_no (port->bias),
                                        ptz::serial::yes_no (port->termination));
}

void ptz_port_serial_RS485_RTS_active_high (gint serial_port_index, guint16 *first,
                                            guint16 *second)
{
  if (serial_port_index < 0 || serial_port_index > 3)
    ptz::log (LOG_ERR, "%s: Serial port index(%d) out of range ([0..3]).", __func__,
              serial_port_index);
  if (first)
    *first = 0;
  if (second)
    *second = 1;
}

void ptz_port_serial_set_port_mode_legacy (gint fd, gint port_mode, const gchar *device,
                                           gint serial_port_index)
{
  if (fd < 0 || port_mode == PTZ_PORT_MODE_NONE)
    return;
  const ModeTraits *traits = mode_traits (port_mode);
  if (traits == nullptr) {
    // Nothing is known about such a mode: the driver is left as it is.
    ptz::log (LOG_WARNING, "%s: No matching \"port_mode\" (\"(enum)%d\") found for \"%s\"",
              __func__, port_mode, text_or_null (device));
    return;
  }

  // Zeroed whole, alignment fill included: the record goes to the driver.
  PTZPortSerialRS485Control control;
  std::memset (&control, 0, sizeof control);
  if (traits->rs485_control) {
    ptz_port_serial_RS485_RTS_active_high (serial_port_index, &control.rts_first,
                                           &control.rts_second);
    control.delay = 10;
    control.send_control = 1;
  }
  if (ioctl (fd, PTZ_PORT_SERIAL_IOCTL_RS485_CONTROL, &control) < 0) {
    const int error = errno;
    ptz::log (LOG_ERR, "%s: Setting ioctl for rs485_control failed for \"%s\"", __func__,
              text_or_null (device));
    ptz::log_cause (LOG_ERR, __func__, "ioctl 0x5461", error);
  }

  if (traits->duplex == 1) {
    if (ioctl (fd, PTZ_PORT_SERIAL_IOCTL_DUPLEX, 1UL) < 0) {
      const int error = errno;
      ptz::log (LOG_ERR, "%s: Setting full duplex mode failed for \"%s\"", __func__,
                text_or_null (device));
      ptz::log_cause (LOG_ERR, __func__, "ioctl 0x5463", error);
    }
  } else if (traits->duplex == 0) {
    if (ioctl (fd, PTZ_PORT_SERIAL_IOCTL_DUPLEX, 0UL) < 0) {
      const int error = errno;
      ptz::log (LOG_ERR, "%s: Setting half duplex mode failed for \"%s\"", __func__,
                text_or_null (device));
      ptz::log_cause (LOG_ERR, __func__, "ioctl 0x5463", error);
    }
  }
}
