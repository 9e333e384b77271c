/*
 * Keeps the process's syslog calls in one list that tests can query. The interposers defined at
 * the end of the file pass calls to record, which formats the message and appends it under a
 * mutex. SyslogCapture holds no lines of its own: its instances share that list, and constructing
 * one empties it for the others too.
 */
#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>

#include <glib.h>

#include "ptz_syslog_interposers.h"

namespace ptztest {
namespace {

struct Store {
  std::mutex mutex;
  std::vector<LogLine> lines;
};

Store &store ()
{
  // Never freed, so a syslog call made during static destruction still finds a live mutex and
  // list.
  static auto *instance = new Store;
  return *instance;
}

void record (int priority, const char *format, va_list args) G_GNUC_PRINTF (2, 0);

void record (int priority, const char *format, va_list args)
{
  char stack[1024];
  va_list copy;
  // A va_list cannot be read twice, and a long message needs a second formatting pass, so the
  // first pass uses up a copy.
  va_copy (copy, args);
  const int needed = vsnprintf (stack, sizeof stack, format, copy);
  va_end (copy);
  std::string text;
  if (needed >= 0 && static_cast<size_t> (needed) < sizeof stack) {
    text.assign (stack, static_cast<size_t> (needed));
  } else if (needed >= 0) {
    // The extra byte holds the terminator: a message of 1024 characters does not fit the stack
    // buffer, is formatted into 1025 bytes and cut back to 1024.
    text.resize (static_cast<size_t> (needed) + 1);
    vsnprintf (text.data (), text.size (), format, args);
    text.resize (static_cast<size_t> (needed));
  }
  // Drops the facility bits: LOG_DAEMON | LOG_ERR is 27 and becomes 3.
  const int level = priority & LOG_PRIMASK;
  static const bool echo = getenv ("PTZ_TEST_LOG") != nullptr;
  if (echo)
    fprintf (stderr, "[syslog %d] %s\n", level, text.c_str ());
  auto &s = store ();
  std::lock_guard<std::mutex> guard (s.mutex);
  s.lines.push_back ({ level, std::move (text) });
}

} // namespace

SyslogCapture::SyslogCapture () { clear (); }
SyslogCapture::~SyslogCapture () = default;

std::vector<LogLine> SyslogCapture::lines () const
{
  auto &s = store ();
  std::lock_guard<std::mutex> guard (s.mutex);
  return s.lines;
}

size_t SyslogCapture::count (int priority, const std::string &text) const
{
  size_t n = 0;
  for (const auto &line : lines ())
    if (line.priority == priority && line.text == text)
      ++n;
  return n;
}

size_t SyslogCapture::count_containing (const std::string &fragment) const
{
  size_t n = 0;
  for (const auto &line : lines ())
    if (line.text.find (fragment) != std::string::npos)
      ++n;
  return n;
}

void SyslogCapture::clear ()
{
  auto &s = store ();
  std::lock_guard<std::mutex> guard (s.mutex);
  s.lines.clear ();
}

std::string SyslogCapture::dump () const
{
  std::string out;
  for (const auto &line : lines ())
    out += "  <" + std::to_string (line.priority) + "> " + line.text + "\n";
  return out;
}

} // namespace ptztest

PTZ_DEFINE_SYSLOG_INTERPOSERS (ptztest::record)
