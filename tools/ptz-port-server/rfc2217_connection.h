// A client of the RFC 2217 role: Telnet with the COM-PORT-OPTION, so that
// pyserial's rfc2217://, virtual COM drivers and telnet bridges can set
// the line of the device and watch its modem lines.
//
// Every answer carries the value the device holds after the request, read
// back from it: a setting the device does not keep is answered with the
// one it keeps, and a client that asked for it sees the refusal.  While
// another client holds the lock nothing changes and the answer is the
// value in force.  While the client wants modem line changes and the
// device has modem lines, they are waited for with TIOCMIWAIT (ModemWait),
// or polled every kModemPollMs where the device cannot wait; line errors
// are polled at the same rate.  A pseudo-terminal has no modem lines.
#pragma once

#include <glib.h>

#include <memory>
#include <vector>

#include "device.h"
#include "modem_wait.h"
#include "stream_connection.h"
#include "telnet_codec.h"

namespace portserver {

// How often the modem lines (where the device cannot wait for them) and
// the line errors are read for notifications.
inline constexpr guint kModemPollMs = 100;

class Rfc2217Connection final : public StreamConnection {
public:
  Rfc2217Connection (StreamHost &host, guint id, int fd, Role role, std::string peer,
                     std::string source);
  ~Rfc2217Connection () override;

  void push_device_data (const guint8 *data, gsize length) override;
  // Its bytes are encoded (IAC doubled) or held while suspended.
  int direct_fd () const override { return -1; }

protected:
  void received (const guint8 *data, gsize length) override;
  void started () override;

private:
  static gboolean on_poll (gpointer self);

  void handle (const telnet::ComPortRequest &request, std::vector<guint8> &answers);
  void handle_control (guint8 value, std::vector<guint8> &answers);
  // Applies CHANGE to the line in force unless the lock forbids it; LINE
  // gets what the device holds afterwards.
  void change_line (const char *what, void (*change) (Device::Line &, gint), gint value,
                    Device::Line &line);
  bool read_line (Device::Line &line);
  // Whether a client holding the lock keeps this one from changing the line.
  bool locked_out (const char *what);
  void poll_lines (bool announce);
  void update_poll ();

  telnet::Codec codec_;
  bool com_port_seen_ = false;
  Device::Line last_line_; // the last one read, for a device that is away
  bool break_on_ = false;  // this client started the BREAK in force
  bool suspended_ = false;
  std::vector<guint8> held_; // device data while the client suspended it
  guint8 line_state_mask_ = 0;
  guint8 modem_state_mask_ = 255;
  int last_modem_bits_ = -1;    // -1: not read yet
  guint64 last_errors_[4] = {}; // break, frame, parity, overrun counts
  bool errors_read_ = false;
  guint poll_timer_ = 0;
  std::unique_ptr<ModemWait> modem_wait_;
  bool modem_wait_failed_ = false; // the device cannot wait: poll
};

} // namespace portserver
