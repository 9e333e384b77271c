// The RS-485 mode of a serial port through the kernel's interface: the
// port's shell settings for it, and the step that reads the driver's
// record, writes the port's and reads it back.
#include "ptz_port_serial_mode.h"

#include <cerrno>

#include "ptz_log.h"
#include "ptz_port_serial.h"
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

} // namespace ptz::serial
