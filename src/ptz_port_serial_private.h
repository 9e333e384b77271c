// What the serial units of the library share beyond the common rules:
// the line-settings entry that reports what the device kept.
#pragma once

#include <termios.h>

#include <string>

#include "ptz_serial_rules.h"

namespace ptz::serial {

// ptz_port_serial_set_config, which logs under that name; when the device
// kept a setting otherwise, KEPT_OTHERWISE (if given) receives the reason
// ("the device kept 8 data bits instead of 7").  Internal to the library.
gint set_line_settings (gint fd, speed_t speed, gboolean speed_valid, gint data_bits,
                        gint stop_bits, gint parity, gboolean flow_control_rtscts,
                        gboolean flow_control_xonxoff, gint port_mode,
                        std::string *kept_otherwise);

} // namespace ptz::serial
