#include "device.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd_watch.h"
#include "ptz_device_claim.h"
#include "ptz_log.h"
#include "ptz_port_protocol.h"
#include "ptz_port_serial.h"
#include "ptz_serial_rules.h"
#include "service_manager.h"

namespace portserver {

namespace {

// Bytes read from the device per pass; one pass becomes one data message,
// so a pass takes at most what one message carries.
constexpr gsize kReadChunk = PTZ_PORT_MSG_MAX_PAYLOAD;
// Reads per wake-up, so that a chatty device cannot starve the clients.
constexpr int kReadsPerWakeup = 16;
// Bytes waiting for a slow device before new data is dropped.
constexpr gsize kMaxQueued = 256 * 1024;

ssize_t write_device (int fd, const guint8 *data, gsize length)
{
  return ::write (fd, data, length);
}

} // namespace

Device::Device (std::string path, DataHandler on_data)
    : path_ (std::move (path)), on_data_ (std::move (on_data)),
      output_ (write_device, writev, [this] (int error) { lost ("write failed", error); })
{
}

Device::~Device ()
{
  read_watch_.reset ();
  if (reopen_timer_)
    g_source_remove (reopen_timer_);
  ptz::release_device (fd_);
  close_fd (&fd_);
}

bool Device::open (std::string &error)
{
  std::string holder;
  missing_ = false;
  if (!path_claim_.take (path_, holder)) {
    error = "device " + path_ + " is in use by " + holder;
    open_error_ = error;
    return false;
  }
  ptz::UniqueFd owned (::open (path_.c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  missing_ = false;
  if (!owned.valid ()) {
    const int open_error = errno;
    // No such file, or a device node whose hardware is absent (an
    // adapter not plugged in yet).
    missing_ = open_error == ENOENT || open_error == ENODEV || open_error == ENXIO;
    error = "cannot open device " + path_ + ": " + strerror (open_error);
    if (open_error == EBUSY)
      error += " (in use by " + ptz::device_holder (path_.c_str ()) + ")";
    open_error_ = error;
    return false;
  }
  if (!ptz::claim_device (owned.get (), holder)) {
    error = "device " + path_ + " is in use by " + holder;
    open_error_ = error;
    return false;
  }
  open_error_.clear ();
  const int fd = owned.release ();
  // A byte stream must pass every byte unchanged: no echo, no line editing,
  // no translation.  The line speed stays as it is.
  termios attributes {};
  if (isatty (fd) && tcgetattr (fd, &attributes) == 0) {
    cfmakeraw (&attributes);
    attributes.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr (fd, TCSANOW, &attributes) != 0)
      ptz::log (LOG_WARNING, "device %s: cannot set raw mode: %s", path_.c_str (),
                strerror (errno));
  }
  fd_ = fd;
  ever_opened_ = true;
  // A record that came while the device was closed goes first; one the
  // device refuses leaves the settings in force before it.
  if (pending_) {
    ConfigPtr record (pending_.release ());
    if (apply (*record)) {
      applied_ = std::move (record);
      return true;
    }
  }
  if (applied_)
    apply (*applied_);
  return true;
}

void Device::await ()
{
  if (fd_ < 0 && reopen_timer_ == 0)
    reopen_timer_ = g_timeout_add_seconds (kReopenIntervalSeconds, on_reopen, this);
}

void Device::report_open_failure (const std::string &error)
{
  ptz::log (LOG_ERR, "%s; trying again every %u s", error.c_str (), kReopenIntervalSeconds);
  notify_status (error + ", trying again every " + std::to_string (kReopenIntervalSeconds) + " s");
}

void Device::serve_opened (bool first)
{
  ptz::log (LOG_NOTICE, first ? "device %s: opened" : "device %s: opened again", path_.c_str ());
  notify_status ("serving " + path_);
  start ();
}

bool Device::acceptable (const PTZPortConfig &record, std::string &reason)
{
  if (record.type != PTZ_PORT_CONFIG_SERIAL)
    return true;
  reason = ptz::serial::judge_record (record, ptz::serial::kConfigDomain).refusal;
  return reason.empty ();
}

Device::Outcome Device::configure (const PTZPortConfig &record, std::string &reason)
{
  if (record.type != PTZ_PORT_CONFIG_SERIAL)
    return Outcome::Applied;
  // A closed device takes the record when it opens, before any byte can
  // reach it; until then it is not in force.
  if (fd_ < 0) {
    settings_log_.log (LOG_NOTICE,
                       "device %s: not open; the line settings are applied when it opens",
                       path_.c_str ());
    pending_.reset (ptz_port_config_copy (&record));
    return Outcome::Pending;
  }
  // Only what the device took is restored on the next open: a record it
  // refused leaves the one in force.
  if (!apply (record, &reason))
    return Outcome::Refused;
  applied_.reset (ptz_port_config_copy (&record));
  pending_.reset ();
  return Outcome::Applied;
}

// One tcsetattr () with every setting, so that the line never runs with
// part of a record; a record the device does not keep whole leaves the
// line as it was, and REASON (if given) names what the line holds
// instead.  A closed device takes the record at its next open.
bool Device::apply (const PTZPortConfig &record, std::string *reason)
{
  const auto verdict = ptz::serial::judge_record (record, ptz::serial::kConfigDomain);
  if (!verdict.taken ()) {
    if (reason)
      *reason = verdict.refusal; // acceptable () let no such record through
    return false;
  }
  if (ptz_port_serial_set_config (fd_, verdict.speed, verdict.speed_given, record.data_bits,
                                  record.stop_bits, verdict.parity, record.flow_control_rtscts,
                                  record.flow_control_xonxoff, verdict.mode_value)
      != 0) {
    termios held {};
    std::string kept = "the line settings could not be read back";
    if (tcgetattr (fd_, &held) == 0)
      kept = "the device kept " + ptz::serial::record_kept_otherwise (held, record);
    // A caller that takes the reason reports it with its own context.
    if (reason)
      *reason = kept;
    else
      settings_log_.log (LOG_WARNING, "device %s: line settings not applied: %s", path_.c_str (),
                         kept.c_str ());
    return false;
  }
  return true;
}

void Device::start ()
{
  if (fd_ >= 0 && !read_watch_)
    read_watch_ = watch_fd (fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                            on_readable, this);
  if (fd_ >= 0 && !output_.empty ())
    output_.flush (fd_);
}

bool Device::queue (const guint8 *data, gsize length)
{
  if (fd_ < 0) {
    not_open_log_.log (LOG_WARNING, "device %s: not open, dropped %zu bytes", path_.c_str (),
                       length);
    return false;
  }
  if (output_.size () + length > kMaxQueued) {
    queue_full_log_.log (LOG_WARNING, "device %s: output queue full, dropped %zu bytes",
                         path_.c_str (), length);
    return false;
  }
  output_.append (data, length);
  return true;
}

void Device::flush ()
{
  if (fd_ >= 0 && !output_.empty ())
    output_.flush (fd_);
}

gboolean Device::on_readable (gint, GIOCondition condition, gpointer data)
{
  auto *self = static_cast<Device *> (data);
  guint8 buffer[kReadChunk];
  const bool hung_up = condition & (G_IO_HUP | G_IO_ERR);
  for (int pass = 0; pass < kReadsPerWakeup; pass++) {
    const ssize_t n = ::read (self->fd_, buffer, sizeof buffer);
    if (n > 0) {
      self->on_data_ (buffer, static_cast<gsize> (n));
      // A read that did not fill the buffer took all there was; a read
      // that would only say EAGAIN is saved, and bytes that arrive later
      // wake the loop again.
      if (static_cast<gsize> (n) < sizeof buffer && !hung_up)
        return G_SOURCE_CONTINUE;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      if (hung_up)
        break;
      return G_SOURCE_CONTINUE;
    }
    self->lost (n == 0 ? "end of file" : "read failed", n == 0 ? 0 : errno);
    return G_SOURCE_REMOVE;
  }
  if (hung_up) {
    self->lost ("hung up", 0);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The device went away (a pseudo-terminal whose master closed, a USB
// adapter unplugged): close it, drop what was queued, and try to open it
// again every second while clients stay connected.
void Device::lost (const char *what, int error_number)
{
  if (error_number)
    ptz::log (LOG_ERR, "device %s: %s: %s; closing it", path_.c_str (), what,
              strerror (error_number));
  else
    ptz::log (LOG_ERR, "device %s: %s; closing it", path_.c_str (), what);
  notify_status ("device " + path_ + " lost (" + what + "), opening it again every "
                 + std::to_string (kReopenIntervalSeconds) + " s");
  close_device ();
  await ();
}

void Device::close_device ()
{
  read_watch_.reset ();
  output_.clear ();
  ptz::release_device (fd_);
  close_fd (&fd_);
  break_on_ = false; // a BREAK ends with the descriptor
}

void Device::reopen ()
{
  if (fd_ >= 0) {
    // What the device takes now still goes; the rest is gone with the
    // descriptor, and said so.
    output_.drain (fd_);
    if (!output_.empty ())
      ptz::log (LOG_WARNING, "device %s: dropped %zu bytes queued for it on reopening",
                path_.c_str (), output_.size ());
  }
  close_device ();
  const bool first = !ever_opened_;
  std::string error;
  if (!open (error)) {
    report_open_failure (error);
    await ();
    return;
  }
  if (reopen_timer_) {
    g_source_remove (reopen_timer_);
    reopen_timer_ = 0;
  }
  serve_opened (first);
}

gboolean Device::on_reopen (gpointer data)
{
  auto *self = static_cast<Device *> (data);
  const bool first = !self->ever_opened_;
  const std::string said = self->open_error_;
  std::string error;
  if (!self->open (error)) {
    // Each cause once: a device that comes back held by another program,
    // or without permission, says so instead of staying silent.
    if (error != said)
      self->report_open_failure (error);
    return G_SOURCE_CONTINUE;
  }
  self->reopen_timer_ = 0;
  self->serve_opened (first);
  return G_SOURCE_REMOVE;
}

} // namespace portserver
