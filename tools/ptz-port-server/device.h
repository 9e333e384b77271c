// The byte-stream device the server owns: a serial line, or in tests and
// demos the slave side of a pseudo-terminal.
#pragma once

#include <glib.h>

#include "output_queue.h"
#include "ptz_port_config.h"

#include <functional>
#include <string>
#include <vector>

namespace portserver {

class Device {
public:
  // Called with every chunk of bytes the device sends.
  using DataHandler = std::function<void (const guint8 *data, gsize length)>;

  Device (std::string path, DataHandler on_data);
  ~Device ();
  Device (const Device &) = delete;
  Device &operator= (const Device &) = delete;

  // Opens the device non-blocking (raw mode when it is a terminal).
  bool open (std::string &error);
  // Starts watching for device data in the thread-default main context.
  void start ();
  // Applies the line settings of a serial record to the device; false
  // when the record was refused or the device did not take it.  Records
  // of other types leave the device as it is.
  bool configure (const PTZPortConfig &record);
  // Queues bytes for the device; returns false when they were dropped.
  bool write (const guint8 *data, gsize length);

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer self);
  static gboolean on_reopen (gpointer self);
  void lost (const char *what, int error_number);

  std::string path_;
  DataHandler on_data_;
  int fd_ = -1;
  guint read_watch_ = 0;
  guint reopen_timer_ = 0;
  OutputQueue output_;
};

} // namespace portserver
