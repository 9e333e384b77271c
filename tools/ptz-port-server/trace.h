// --trace FILE: a timestamped hex record of the device traffic in both
// directions, naming the client whose data went to the device, for
// finding out what a driver and a head said to each other.  The file is
// bounded: once the next line would take it past its size limit it is
// renamed to FILE.1 (replacing an older one) and started again, so at
// most twice the limit is on disk.
#pragma once

#include <glib.h>

#include <string>

#include "ptz_log_limited.h"

namespace portserver {

class Trace {
public:
  Trace () = default;
  ~Trace ();
  Trace (const Trace &) = delete;
  Trace &operator= (const Trace &) = delete;

  // Opens PATH for appending (created with mode 0640); false with ERROR.
  bool open (const std::string &path, gsize max_size, std::string &error);
  // Opens the file again, for a log rotation done from outside (SIGHUP).
  void reopen ();
  bool active () const { return fd_ >= 0; }

  // Data a client sent that went to the device.
  void to_device (guint client, const guint8 *data, gsize length);
  // Data the device sent, which went to every connected client.
  void from_device (const guint8 *data, gsize length);

private:
  void record (const char *who, const guint8 *data, gsize length);
  void write_line (const std::string &line);
  bool open_file (std::string &error);
  void rotate ();

  std::string path_;
  gsize max_size_ = 0;
  gsize size_ = 0;
  int fd_ = -1;
  ptz::LimitedLog failures_;
};

} // namespace portserver
