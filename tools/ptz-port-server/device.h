// The byte-stream device the server owns: a serial line, or in tests and
// demos the slave side of a pseudo-terminal.
#pragma once

#include <glib.h>

#include "fd_watch.h"
#include "output_queue.h"
#include "ptz_device_claim.h"
#include "ptz_log_limited.h"
#include "ptz_port_config.h"
#include "ptz_raii.h"

#include <functional>
#include <string>
#include <vector>

struct serial_icounter_struct;

namespace portserver {

// Seconds between two attempts to open a device that is away.
inline constexpr guint kReopenIntervalSeconds = 1;

using ConfigPtr = std::unique_ptr<PTZPortConfig, ptz::FreeWith<PTZPortConfig, ptz_port_config_deallocate>>;

class Device {
public:
  // Called with every chunk of bytes the device sends.
  using DataHandler = std::function<void (const guint8 *data, gsize length)>;

  Device (std::string path, DataHandler on_data);
  ~Device ();
  Device (const Device &) = delete;
  Device &operator= (const Device &) = delete;

  // Opens the device non-blocking (raw mode when it is a terminal) and
  // applies the line settings last applied, if any.
  bool open (std::string &error);
  // Whether the last open failed because the device is not there (no such
  // file or device), rather than refusing or being in use.
  bool missing () const { return missing_; }
  // Tries to open a device that is not open every second, from the
  // thread-default main context, until it opens.
  void await ();
  // Starts watching for device data in the thread-default main context.
  void start ();
  // Whether the device can take every setting of a serial record; REASON
  // names the first it cannot.  Records of other types pass.
  static bool acceptable (const PTZPortConfig &record, std::string &reason);
  // What configure () did with a record.
  enum class Outcome {
    Applied, // in force on the device
    Pending, // kept for a closed device, applied when it opens
    Refused, // the device did not keep it whole; the line is as it was
  };
  // Applies the line settings of an acceptable serial record to the
  // device, all at once, and keeps them for the next open.  A record the
  // device does not keep whole leaves the line and the settings kept for
  // the next open as they were; REASON then says what the line holds.  A
  // closed device keeps the record and takes it when it opens, before any
  // byte goes to it; until then the record is not in force.  Records of
  // other types leave it as it is.
  Outcome configure (const PTZPortConfig &record, std::string &reason);
  // Closes the device and opens it again (SIGHUP), with the line settings
  // in force; when that fails, tries again every second.
  void reopen ();
  // Queues one message for the device; returns false when it was
  // dropped.  It goes out with the next flush (), so that what one receive
  // pass delivers reaches the device in one write; a message is never
  // split between a write and a drop.
  bool queue (const guint8 *data, gsize length);
  // Writes what is queued, as far as the device takes it now.
  void flush ();

  // The line settings as the device holds them, for the clients that see
  // and change them one at a time (RFC 2217).  Parity is a value of the
  // parity enumeration.
  struct Line {
    gint baud_rate = 0; // 0: a speed the baud-rate table lacks
    gint data_bits = 8;
    gint stop_bits = 1;
    gint parity = 0;
    bool rtscts = false;
    bool xonxoff = false;
  };
  // Reads LINE back from the device; false when it is not an open terminal.
  bool read_line (Line &line) const;
  // Writes what is queued, applies WANTED with the library's line-settings
  // rules (the port mode of the record in force decides the flow control)
  // and reads back into IN_FORCE what the device holds then.  True when
  // the device holds WANTED; the settings are then kept for the next open.
  bool set_line (const Line &wanted, Line &in_force);
  // The open descriptor, -1 while closed: for waiting on its modem lines.
  int descriptor () const { return fd_; }
  // The modem-control bits (TIOCM_*); false when the device has none.
  bool modem_bits (int &bits) const;
  // Raises or drops the modem-control line BIT; false when the device
  // did not take it.
  bool set_modem_bit (int bit, bool on);
  // Starts or ends a BREAK; false when the device did not take it.
  bool set_break (bool on);
  // Whether a BREAK started here is on.
  bool break_on () const { return break_on_; }
  // The driver's counts of line errors; false when it keeps none.
  bool error_counts (serial_icounter_struct &counts) const;
  // Drops what waits to be read from the device (INPUT) and what waits
  // to be written to it, in the server and in the driver (OUTPUT).
  bool purge (bool input, bool output);

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer self);
  static gboolean on_reopen (gpointer self);
  void lost (const char *what, int error_number);
  // Says why an open failed while it is tried again.
  void report_open_failure (const std::string &error);
  // Says that the device opened outside start-up, and serves it.
  void serve_opened (bool first);
  void close_device ();

  bool apply (const PTZPortConfig &record, std::string *reason = nullptr);

  std::string path_;
  // Held from the first open until the server ends, across every reopen.
  ptz::PathClaim path_claim_;
  DataHandler on_data_;
  ConfigPtr applied_; // the line settings to restore on every open
  ConfigPtr pending_; // a record that came while the device was closed
  int fd_ = -1;
  bool missing_ = false;
  bool break_on_ = false;
  std::string open_error_; // why the last open failed; empty after one that worked
  bool ever_opened_ = false;
  FdWatch read_watch_;
  guint reopen_timer_ = 0;
  OutputQueue output_;
  // Drops repeat for every message while the device is away or full:
  // logged once, then counted.
  ptz::LimitedLog not_open_log_;
  ptz::LimitedLog queue_full_log_;
  ptz::LimitedLog settings_log_ { 5, 8 }; // one line per record a client sends
};

} // namespace portserver
