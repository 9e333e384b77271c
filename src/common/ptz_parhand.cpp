// Parameter handler.  Parameters ("root.Serial.Ser1.BaudRate") live in
// one key file, group "Parameters".  Every write is queued and applied,
// in order, by one worker thread, which rewrites the file atomically
// after each batch; ptz_parhand_sync() waits for the queue to drain.
// A forked child starts with an empty queue of its own: its parent's
// worker applies what was queued before the fork.
#include "ptzmirel_common.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ptz_fork.h"
#include "ptz_log.h"
#include "ptz_paths.h"
#include "ptz_raii.h"

namespace {

constexpr const char *kGroup = "Parameters";

struct Write {
  std::string path;
  std::string name;
  std::string value;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<Write> writes;
  guint64 submitted = 0;
  guint64 applied = 0;
  bool worker_started = false;
  std::set<std::string> warned;

  // In a forked child: the parent applies what it queued, and the child
  // starts a worker of its own on its first write.
  void forget_parent ()
  {
    writes.clear ();
    submitted = applied = 0;
    worker_started = false;
  }
};

// Never destroyed: the worker may still run while the process exits.
Queue &queue ()
{
  static auto *instance = new Queue;
  return *instance;
}

void warn_once (const std::string &path, const char *what)
{
  auto &q = queue ();
  std::lock_guard<std::mutex> guard (q.mutex);
  if (q.warned.insert (path).second)
    ptz::log (LOG_WARNING, "%s: parameter file '%s': %s", "ptz_parhand", path.c_str (), what);
}

ptz::GKeyFilePtr load (const std::string &path)
{
  ptz::GKeyFilePtr key_file (g_key_file_new ());
  ptz::ErrorSlot error;
  if (g_key_file_load_from_file (key_file.get (), path.c_str (), G_KEY_FILE_KEEP_COMMENTS,
                                 error.out ()))
    return key_file;
  if (!g_error_matches (error.get (), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    warn_once (path, error.message ());
    // Keep the damaged file for inspection instead of overwriting it.
    const std::string aside = path + ".corrupt";
    if (rename (path.c_str (), aside.c_str ()) != 0)
      ptz::log (LOG_WARNING, "%s: could not move '%s' aside", "ptz_parhand", path.c_str ());
  }
  return ptz::GKeyFilePtr (g_key_file_new ());
}

void store (const std::string &path, std::deque<Write>::const_iterator first,
            std::deque<Write>::const_iterator last)
{
  auto key_file = load (path);
  for (auto it = first; it != last; ++it)
    g_key_file_set_string (key_file.get (), kGroup, it->name.c_str (), it->value.c_str ());

  gsize length = 0;
  ptz::GCharPtr data (g_key_file_to_data (key_file.get (), &length, nullptr));
  ptz::GCharPtr directory (g_path_get_dirname (path.c_str ()));
  g_mkdir_with_parents (directory.get (), 0755);
  ptz::ErrorSlot error;
  if (!g_file_set_contents_full (path.c_str (), data.get (), static_cast<gssize> (length),
                                 G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out ()))
    ptz::log (LOG_WARNING, "%s: writing '%s' failed: %s", "ptz_parhand", path.c_str (),
              error.message ());
}

void worker ()
{
  auto &q = queue ();
  std::unique_lock<std::mutex> lock (q.mutex);
  for (;;) {
    q.condition.wait (lock, [&q] { return !q.writes.empty (); });
    std::deque<Write> batch;
    batch.swap (q.writes);
    lock.unlock ();
    // Consecutive writes to one file are applied with one rewrite.
    auto first = batch.cbegin ();
    while (first != batch.cend ()) {
      auto last = first;
      while (last != batch.cend () && last->path == first->path)
        ++last;
      store (first->path, first, last);
      first = last;
    }
    lock.lock ();
    q.applied += batch.size ();
    q.condition.notify_all ();
  }
}

void push (std::string name, const gchar *value)
{
  ptz::keep_across_fork<Queue, queue> ();
  auto &q = queue ();
  std::lock_guard<std::mutex> guard (q.mutex);
  q.writes.push_back (
      { ptz::fixed_path (ptz::FixedPath::ParameterFile), std::move (name), value ? value : "" });
  ++q.submitted;
  if (!q.worker_started) {
    std::thread (worker).detach ();
    q.worker_started = true;
  }
  q.condition.notify_all ();
}

} // namespace

gint ptz_parhand_index_set (const gchar *root, const gchar *group, gint index, const gchar *key,
                            const gchar *value, gint option_a, gint option_b, gint option_c)
{
  (void) option_a;
  (void) option_b;
  (void) option_c;
  g_return_val_if_fail (root != NULL && group != NULL && key != NULL && value != NULL, -1);
  push (std::string (root) + "." + group + std::to_string (index) + "." + key, value);
  return 0;
}

gint ptz_parhand_async_push_set_param (const gchar *value, const gchar *name_format, ...)
{
  g_return_val_if_fail (value != NULL && name_format != NULL, -1);
  va_list args;
  va_start (args, name_format);
  ptz::GCharPtr name (g_strdup_vprintf (name_format, args));
  va_end (args);
  push (name.get (), value);
  return 0;
}

gint ptz_parhand_sync (gint seconds)
{
  auto &q = queue ();
  std::unique_lock<std::mutex> lock (q.mutex);
  const guint64 target = q.submitted;
  const bool drained = q.condition.wait_for (lock, std::chrono::seconds (seconds > 0 ? seconds : 0),
                                           [&q, target] { return q.applied >= target; });
  return drained ? 0 : -1;
}

// Writes still queued when the process exits normally are applied first,
// within the same ten seconds a caller's sync would allow.  With nothing
// queued the sync returns at once.
__attribute__ ((destructor)) static void flush_at_exit ()
{
  ptz_parhand_sync (10);
}

gchar *ptz_parhand_get_param (const gchar *name)
{
  g_return_val_if_fail (name != NULL, NULL);
  const std::string path = ptz::fixed_path (ptz::FixedPath::ParameterFile);
  ptz::GKeyFilePtr key_file (g_key_file_new ());
  if (!g_key_file_load_from_file (key_file.get (), path.c_str (), G_KEY_FILE_NONE, nullptr))
    return nullptr;
  return g_key_file_get_string (key_file.get (), kGroup, name, nullptr);
}
