// What the serial units of the library share beyond the common rules:
// the port's private part, the line-settings entry that reports what the
// device kept, the steps that bring the port mode to the hardware and the
// "port_serial" writer's queue.  Internal to the library: the tools use
// ptz_serial_rules.h.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "ptz_port_config.h"
#include "ptz_port_serial.h"
#include "ptz_port_serial_mode.h"
#include "ptz_raii.h"
#include "ptz_serial_rules.h"

namespace ptz::serial {

using ConfigPtr
    = std::unique_ptr<PTZPortConfig, ptz::FreeWith<PTZPortConfig, ptz_port_config_deallocate>>;

} // namespace ptz::serial

// What the port keeps beside its public fields.
struct PTZPortSerialPrivate {
  ptz::serial::Rs485Port rs485; // the kernel's RS-485 interface
  // Jobs of the port that wait for the "port_serial" thread or are being
  // written, counted in the writer queue's life QUEUE_LIFE (see SyncQueue).
  guint pending_writes;
  guint64 queue_life;
};

// One configuration's parameters, waiting for the "port_serial" thread or
// being written by it; owned by the writer's queue.
struct PTZPortSerialSyncJob {
  PTZPortSerial *port = nullptr; /* not a reference: its disposal waits for the job */
  ptz::serial::ConfigPtr config; /* owned copy */
  gint serial_port_index = 0;
  const char *mode = nullptr;        /* constant text */
  const char *bias = nullptr;        /* constant text or nullptr */
  const char *termination = nullptr; /* constant text or nullptr */
};

namespace ptz::serial {

// The private part of SELF (ptz_port_serial.cpp).
PTZPortSerialPrivate *private_of (PTZPortSerial *self);

// ptz_port_serial_set_config, which logs under that name; when the device
// kept a setting otherwise, KEPT_OTHERWISE (if given) receives the reason
// ("the device kept 8 data bits instead of 7").  Internal to the library.
gint set_line_settings (gint fd, speed_t speed, gboolean speed_valid, gint data_bits,
                        gint stop_bits, gint parity, gboolean flow_control_rtscts,
                        gboolean flow_control_xonxoff, gint port_mode,
                        std::string *kept_otherwise);

// The port mode on the hardware (ptz_port_serial_mode.cpp).
bool send_mode_to_kernel (PTZPortSerial *self);
bool send_mode_to_driver (PTZPortSerial *self);
bool run_setup (PTZPortSerial *self, bool record_words);

// The "port_serial" writer (ptz_port_serial_writer.cpp).
using SyncJobPtr = std::unique_ptr<PTZPortSerialSyncJob>;
void queue_parameter_write (SyncJobPtr job);
void wait_for_own_writes (PTZPortSerial *self);

} // namespace ptz::serial
