// The kernel's RS-485 state of an open serial descriptor, as ptzport
// reports it.
#include "ptzport_rs485.h"

#include <cerrno>

#include <sys/ioctl.h>

#include "ptz_serial_rules.h"

namespace ptzport {

Fields kernel_rs485_fields (int fd)
{
  // Zeroed first, so no field holds leftover stack data.
  serial_rs485 record {};
  // A failed query is a normal result, not an error: the caller gets false and the system's reason
  // in place of the other fields.
  if (ioctl (fd, TIOCGRS485, &record) < 0)
    return { { "kernel_rs485", false }, { "reason", std::string (g_strerror (errno)) } };
  // Each RTS flag stands for a line level: with only SER_RS485_RTS_ON_SEND set, RTS is high while
  // sending and low afterwards.
  const auto level = [&record] (guint32 flag) {
    return std::string ((record.flags & flag) ? "high" : "low");
  };
  Value termination = std::monostate {}; // headers without the flag cannot tell
  // Testing a zero mask would always give false and look like "termination off", so the value
  // stays null in that case.
  if (ptz::serial::kRs485TerminateBus != 0)
    termination = (record.flags & ptz::serial::kRs485TerminateBus) != 0;
  return {
    { "kernel_rs485", true },
    { "enabled", (record.flags & SER_RS485_ENABLED) != 0 },
    { "rts_on_send", level (SER_RS485_RTS_ON_SEND) },
    { "rts_after_send", level (SER_RS485_RTS_AFTER_SEND) },
    { "rx_during_tx", (record.flags & SER_RS485_RX_DURING_TX) != 0 },
    { "termination", termination },
    { "delay_before_send_ms", static_cast<long long> (record.delay_rts_before_send) },
    { "delay_after_send_ms", static_cast<long long> (record.delay_rts_after_send) },
  };
}

} // namespace ptzport
