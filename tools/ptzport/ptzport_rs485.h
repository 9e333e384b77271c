// The kernel's RS-485 state of an open serial descriptor, as ptzport
// reports it.
#pragma once

#include "ptzport_report.h"

namespace ptzport {

// The fields of the kernel's RS-485 record of FD (TIOCGRS485): whether it
// could be read ("kernel_rs485"), then enabled, the RTS levels while and
// after sending, RX during TX, termination and the two delays; or, when
// the driver has no such record, the reason.
Fields kernel_rs485_fields (int fd);

} // namespace ptzport
