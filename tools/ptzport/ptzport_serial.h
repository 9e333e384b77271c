// What ptzport knows of serial ports beyond the library's entry points
// and the serial record rule: the option names, the modes each serial
// index has, and what a serial device holds now, read from the kernel.
#pragma once

#include <termios.h>

#include <string>

#include "ptz_port_config.h"
#include "ptzport_report.h"

namespace ptzport {

// The canonical name ("Even", "RS485_4") of a --parity or --mode value,
// compared without letter case; false when it names none.
bool serial_parity_name (const std::string &given, std::string &canonical);
bool serial_mode_name (const std::string &given, std::string &canonical);

// The modes serial port INDEX has, as "RS485, RS485_4, RS422", or "none".
std::string serial_modes_of (int index);

// What the device on FD holds: speed, data bits, parity, stop bits and
// flow control, as report fields; false with ERROR (naming the cause)
// when its attributes cannot be read.
bool serial_line_fields (int fd, Fields &fields, std::string &error);

// Each setting of CONFIG that the device on FD does not hold, as
// "no parity instead of Even, 8 data bits instead of 7"; empty when it
// holds them all (or its attributes cannot be read: then ERROR is set).
std::string serial_kept_otherwise (int fd, const PTZPortConfig &config, std::string &error);

} // namespace ptzport
