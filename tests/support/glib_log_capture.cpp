/*
 * Swaps GLib's default log handler for one that appends messages to a list, and puts the former
 * handler back on destruction. The list and its mutex are shared by the whole process, so
 * constructing a second capture also empties what the first one gathered. Readers get a copy made
 * under the lock.
 */
#include "glib_log_capture.h"

#include <mutex>

namespace ptztest {
namespace {

std::mutex &mutex ()
{
  // Never freed, so a message logged during static destruction still finds a live mutex.
  static auto *m = new std::mutex;
  return *m;
}

std::vector<GLibMessage> &store ()
{
  static auto *s = new std::vector<GLibMessage>;
  return *s;
}

void handler (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  std::lock_guard<std::mutex> guard (mutex ());
  // The mask drops the fatal and recursion flags; null strings are stored as empty ones.
  store ().push_back ({ GLogLevelFlags (level & G_LOG_LEVEL_MASK), domain ? domain : "",
                        message ? message : "" });
}

} // namespace

GLibLogCapture::GLibLogCapture ()
{
  clear ();
  previous_ = g_log_set_default_handler (handler, nullptr);
  previous_data_ = nullptr;
}

GLibLogCapture::~GLibLogCapture ()
{
  g_log_set_default_handler (previous_, previous_data_);
}

std::vector<GLibMessage> GLibLogCapture::messages () const
{
  std::lock_guard<std::mutex> guard (mutex ());
  return store ();
}

size_t GLibLogCapture::count (GLogLevelFlags level, const std::string &fragment) const
{
  size_t n = 0;
  // LEVEL is tested as a bit mask, so several levels combined with | are counted together.
  for (const auto &m : messages ())
    if ((m.level & level) && m.message.find (fragment) != std::string::npos)
      ++n;
  return n;
}

void GLibLogCapture::clear ()
{
  std::lock_guard<std::mutex> guard (mutex ());
  store ().clear ();
}

} // namespace ptztest
