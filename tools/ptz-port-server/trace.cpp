/*
 * Turns chunks of device traffic into lines of UTC time, source and hex bytes, and appends them to
 * a regular file whose size it counts itself. Both directions pass through record (), which cuts
 * the data into lines, and write_line (), which rotates the file before a line that would exceed
 * the limit. A negative fd_ is the shared "off" state: data is then dropped silently, and a failed
 * rotation leaves it so until a later reopen () succeeds. open () must come first, because reopen
 * () and rotate () work on the path it stores.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ptz_port_protocol.h"

namespace portserver {

namespace {

// Bytes per line: a line stays readable and the size limit is kept to
// within one line.
constexpr gsize kBytesPerLine = 32;

// "2026-12-24 23:59:01.123456" in UTC.
std::string timestamp ()
{
  const gint64 now = g_get_real_time ();
  const time_t seconds = static_cast<time_t> (now / G_USEC_PER_SEC);
  tm parts {};
  gmtime_r (&seconds, &parts);
  char text[48];
  const size_t used = strftime (text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  // Six digits with leading zeros: 1500 us past the second prints as .001500.
  snprintf (text + used, sizeof text - used, ".%06d",
            static_cast<int> (now % G_USEC_PER_SEC));
  return text;
}

} // namespace

Trace::~Trace ()
{
  close_fd (&fd_);
}

bool Trace::open (const std::string &path, gsize max_size, std::string &error)
{
  path_ = path;
  max_size_ = max_size;
  return open_file (error);
}

bool Trace::open_file (std::string &error)
{
  close_fd (&fd_);
  // O_NONBLOCK: a FIFO at the path, which nothing may ever read, fails
  // here or at the check below instead of blocking the open, which runs
  // at start-up and on SIGHUP in the main loop.  Writes to a regular file
  // do not heed it.
  fd_ = ::open (path_.c_str (),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd_ < 0) {
    error = "cannot open trace file " + path_ + ": " + strerror (errno);
    return false;
  }
  struct stat info {};
  if (fstat (fd_, &info) != 0 || !S_ISREG (info.st_mode)) {
    error = "trace file " + path_ + " is not a regular file";
    close_fd (&fd_);
    return false;
  }
  // Writing appends, so what the file already holds counts towards the limit.
  size_ = static_cast<gsize> (info.st_size);
  return true;
}

void Trace::reopen ()
{
  if (path_.empty ())
    return;
  std::string error;
  if (!open_file (error))
    failures_.log (LOG_ERR, "%s; tracing stops", error.c_str ());
}

void Trace::rotate ()
{
  const std::string previous = path_ + ".1";
  if (rename (path_.c_str (), previous.c_str ()) != 0) {
    failures_.log (LOG_ERR, "cannot rename trace file %s to %s: %s; tracing stops",
                   path_.c_str (), previous.c_str (), strerror (errno));
    // Without the rename the file would grow past its limit, so tracing ends instead.
    close_fd (&fd_);
    return;
  }
  std::string error;
  if (!open_file (error))
    failures_.log (LOG_ERR, "%s; tracing stops", error.c_str ());
}

void Trace::to_device (guint client, const guint8 *data, gsize length)
{
  if (fd_ < 0)
    return;
  const std::string who = "client " + std::to_string (client) + " -> device:";
  record (who.c_str (), data, length);
}

void Trace::from_device (const guint8 *data, gsize length)
{
  if (fd_ < 0)
    return;
  record ("device -> clients:", data, length);
}

void Trace::record (const char *who, const guint8 *data, gsize length)
{
  const std::string head = timestamp () + " " + who;
  // 70 bytes make lines of 32, 32 and 6 under one timestamp. The fd_ test ends the loop when a
  // rotation fails midway.
  for (gsize offset = 0; offset < length && fd_ >= 0; offset += kBytesPerLine) {
    std::string line = head;
    const gsize end = MIN (length, offset + kBytesPerLine);
    for (gsize i = offset; i < end; i++) {
      char byte[4];
      snprintf (byte, sizeof byte, " %02x", data[i]);
      line += byte;
    }
    line += '\n';
    write_line (line);
  }
}

void Trace::write_line (const std::string &line)
{
  // With a limit of 1000 and 950 in the file, a line of 60 rotates and one of 50 still fits. An
  // empty file takes a line of whatever length, since rotating would gain nothing.
  if (size_ > 0 && size_ + line.size () > max_size_) {
    rotate ();
    if (fd_ < 0)
      return;
  }
  const ssize_t written = write (fd_, line.data (), line.size ());
  if (written != static_cast<ssize_t> (line.size ())) {
    failures_.log (LOG_ERR, "cannot write trace file %s: %s", path_.c_str (),
                   written < 0 ? strerror (errno) : "short write");
    // The part that did reach the file still counts.
    if (written > 0)
      size_ += static_cast<gsize> (written);
    return;
  }
  size_ += line.size ();
}

} // namespace portserver
