// Parameter handler.  Parameters ("root.Serial.Ser1.BaudRate") live in
// one key file, group "Parameters".  Every write is queued and applied,
// in order, by one worker thread, which rewrites the file atomically
// after each batch; ptz_parhand_sync() waits for the queue to drain and
// tells whether everything it waited for was stored.
//
// Several processes (one per driver) share the store: each rewrite holds
// an exclusive lock between processes (ptz::lock_for_rewrite) from the
// read through the merge to the rename, so that no process replaces the
// file with a copy that lacks another's writes.
//
// The file is replaced only after it was read whole: a file that reads
// but does not parse is moved aside (".corrupt") and the store starts
// anew, while a failure to read or write it (out of descriptors, EIO,
// ENOMEM) leaves it in place; the batch is tried again a few times and
// then reported lost.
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

#include "ptz_file.h"
#include "ptz_fork.h"
#include "ptz_log.h"
#include "ptz_paths.h"
#include "ptz_raii.h"

namespace {

constexpr const char *kGroup = "Parameters";
// A parameter store larger than this is refused, never replaced.
constexpr gsize kParameterFileLimit = 16 * 1024 * 1024;
// Attempts at a batch whose file could not be read or written, and the
// wait before the second one (doubled before each further one).
constexpr int kStoreAttempts = 5;
constexpr gulong kRetryFirstUs = 100 * 1000;
// How many sequence numbers of lost writes are remembered for the syncs.
constexpr gsize kLostRemembered = 4096;
// How long a rewrite waits for another process's before it is tried again.
constexpr int kStoreLockWaitMs = 2000;

struct Write {
  std::string path;
  std::string name;
  std::string value;
  guint64 sequence = 0;
};

// The number of the first write this thread queued since its last sync,
// 0 when none: a sync reports its loss even when the worker lost it
// before the sync was called.
thread_local guint64 unsynced_from = 0;

struct Queue {
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<Write> writes;
  guint64 submitted = 0;
  guint64 applied = 0;
  bool worker_started = false;
  std::set<std::string> warned;
  std::deque<guint64> lost; // sequence numbers of writes that were not stored
  // The worker's alone: its one descriptor of the store's lock file, kept
  // open from one rewrite to the next (see ptz::RewriteLock), and the
  // store it belongs to.
  std::string lock_path;
  ptz::UniqueFd lock_fd;

  // Whether a write numbered after AFTER and up to UPTO was lost.
  bool lost_between (guint64 after, guint64 upto) const
  {
    for (guint64 sequence : lost)
      if (sequence > after && sequence <= upto)
        return true;
    return false;
  }

  // In a forked child: the parent applies what it queued, and the child
  // starts a worker of its own on its first write.
  void forget_parent ()
  {
    writes.clear ();
    lost.clear ();
    submitted = applied = 0;
    worker_started = false;
    unsynced_from = 0; // the forking thread's, the only one the child has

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

enum class Outcome { Stored, Retry, Refused };

// The store's current contents into KEY_FILE.  A missing file is an empty
// store; one that reads but does not parse is moved aside and the store
// starts anew.  Anything else leaves the file alone: PROBLEM says why.
Outcome load (const std::string &path, GKeyFile *key_file, std::string &problem)
{
  const ptz::FileContents file = ptz::read_regular_file (path, kParameterFileLimit);
  switch (file.result) {
  case ptz::FileRead::Missing:
    return Outcome::Stored;
  case ptz::FileRead::NotRegular:
  case ptz::FileRead::TooLarge:
    problem = ptz::file_read_problem (file, kParameterFileLimit);
    return Outcome::Refused;
  case ptz::FileRead::Failed:
    problem = "cannot read it: " + ptz::file_read_problem (file, kParameterFileLimit);
    return Outcome::Retry;
  case ptz::FileRead::Ok:
  case ptz::FileRead::Unchanged:
    break;
  }
  ptz::ErrorSlot error;
  if (g_key_file_load_from_data (key_file, file.data.data (), file.data.size (),
                                 G_KEY_FILE_KEEP_COMMENTS, error.out ()))
    return Outcome::Stored;
  warn_once (path, error.message ());
  // Keep the damaged file for inspection instead of overwriting it.
  const std::string aside = path + ".corrupt";
  if (rename (path.c_str (), aside.c_str ()) != 0) {
    problem = std::string ("cannot move the damaged file aside: ") + g_strerror (errno);
    return Outcome::Retry;
  }
  g_key_file_load_from_data (key_file, "", 0, G_KEY_FILE_NONE, nullptr);
  return Outcome::Stored;
}

Outcome try_store (const std::string &path, std::deque<Write>::const_iterator first,
                   std::deque<Write>::const_iterator last, std::string &problem)
{
  ptz::GCharPtr directory (g_path_get_dirname (path.c_str ()));
  g_mkdir_with_parents (directory.get (), 0755);
  std::string &lock_path = queue ().lock_path;
  ptz::UniqueFd &lock_fd = queue ().lock_fd;
  if (!lock_fd.valid () || lock_path != path) {
    int open_error = 0;
    lock_fd = ptz::open_lock_file (path, open_error);
    lock_path = path;
    if (!lock_fd.valid ()) {
      problem = std::string ("cannot open its lock file: ") + g_strerror (open_error);
      return Outcome::Retry;
    }
  }
  const ptz::RewriteLock lock (lock_fd.get (), kStoreLockWaitMs);
  if (!lock.held ()) {
    problem = std::string ("cannot lock it: ") + g_strerror (lock.error_number ());
    return Outcome::Retry;
  }
  ptz::GKeyFilePtr key_file (g_key_file_new ());
  const Outcome loaded = load (path, key_file.get (), problem);
  if (loaded != Outcome::Stored)
    return loaded;
  for (auto it = first; it != last; ++it)
    g_key_file_set_string (key_file.get (), kGroup, it->name.c_str (), it->value.c_str ());

  gsize length = 0;
  ptz::GCharPtr data (g_key_file_to_data (key_file.get (), &length, nullptr));
  ptz::ErrorSlot error;
  if (g_file_set_contents_full (path.c_str (), data.get (), static_cast<gssize> (length),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out ()))
    return Outcome::Stored;
  problem = std::string ("writing failed: ") + error.message ();
  return Outcome::Retry;
}

// Applies one batch of writes to one file; false when they were lost.
bool store (const std::string &path, std::deque<Write>::const_iterator first,
            std::deque<Write>::const_iterator last)
{
  std::string problem;
  gulong wait_us = kRetryFirstUs;
  for (int attempt = 1;; ++attempt) {
    const Outcome outcome = try_store (path, first, last, problem);
    if (outcome == Outcome::Stored)
      return true;
    if (outcome == Outcome::Retry && attempt < kStoreAttempts) {
      g_usleep (wait_us);
      wait_us *= 2;
      continue;
    }
    ptz::log (LOG_WARNING, "%s: parameter file '%s': %s; %zu parameter writes not stored",
              "ptz_parhand", path.c_str (), problem.c_str (),
              static_cast<size_t> (std::distance (first, last)));
    return false;
  }
}

gpointer worker (gpointer)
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
      if (!store (first->path, first, last)) {
        std::lock_guard<std::mutex> guard (q.mutex);
        for (auto it = first; it != last; ++it)
          q.lost.push_back (it->sequence);
        while (q.lost.size () > kLostRemembered)
          q.lost.pop_front ();
      }
      first = last;
    }
    lock.lock ();
    q.applied += batch.size ();
    q.condition.notify_all ();
  }
}

// Queues one write; -1 when it cannot be applied because the worker
// thread cannot be started (out of memory or threads).  That write then
// counts as lost, so a sync reports it, and the next push tries again.
gint push (std::string name, const gchar *value)
{
  ptz::keep_across_fork<Queue, queue> ();
  auto &q = queue ();
  std::lock_guard<std::mutex> guard (q.mutex);
  ++q.submitted;
  if (unsynced_from == 0)
    unsynced_from = q.submitted;
  if (!q.worker_started) {
    ptz::ErrorSlot error;
    GThread *thread = g_thread_try_new ("ptz_parhand", worker, nullptr, error.out ());
    if (thread == nullptr) {
      ptz::log (LOG_ERR, "%s: cannot start the parameter writer: %s; '%s' not stored",
                "ptz_parhand", error.message (), name.c_str ());
      q.lost.push_back (q.submitted);
      while (q.lost.size () > kLostRemembered)
        q.lost.pop_front ();
      ++q.applied; // settled: nothing waits for it
      return -1;
    }
    g_thread_unref (thread);
    q.worker_started = true;
  }
  q.writes.push_back ({ ptz::fixed_path (ptz::FixedPath::ParameterFile), std::move (name),
                        value ? value : "", q.submitted });
  q.condition.notify_all ();
  return 0;
}

} // namespace

gint ptz_parhand_index_set (const gchar *root, const gchar *group, gint index, const gchar *key,
                            const gchar *value, gint option_a, gint option_b, gint option_c)
{
  (void) option_a;
  (void) option_b;
  (void) option_c;
  g_return_val_if_fail (root != NULL && group != NULL && key != NULL && value != NULL, -1);
  return push (std::string (root) + "." + group + std::to_string (index) + "." + key, value);
}

gint ptz_parhand_async_push_set_param (const gchar *value, const gchar *name_format, ...)
{
  g_return_val_if_fail (value != NULL && name_format != NULL, -1);
  va_list args;
  va_start (args, name_format);
  ptz::GCharPtr name (g_strdup_vprintf (name_format, args));
  va_end (args);
  return push (name.get (), value);
}

gint ptz_parhand_sync (gint seconds)
{
  auto &q = queue ();
  std::unique_lock<std::mutex> lock (q.mutex);
  const guint64 target = q.submitted;
  // Writes are applied in order, so those still pending at the call are
  // the ones numbered after APPLIED; this thread's own since its last
  // sync count too, though already applied.
  guint64 after = q.applied;
  if (unsynced_from != 0 && unsynced_from <= after)
    after = unsynced_from - 1;
  unsynced_from = 0;
  const bool drained = q.condition.wait_for (lock, std::chrono::seconds (seconds > 0 ? seconds : 0),
                                           [&q, target] { return q.applied >= target; });
  return drained && !q.lost_between (after, target) ? 0 : -1;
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
  const ptz::FileContents file = ptz::read_regular_file (path, kParameterFileLimit);
  ptz::GKeyFilePtr key_file (g_key_file_new ());
  if (file.result != ptz::FileRead::Ok
      || !g_key_file_load_from_data (key_file.get (), file.data.data (), file.data.size (),
                                     G_KEY_FILE_NONE, nullptr))
    return nullptr;
  return g_key_file_get_string (key_file.get (), kGroup, name, nullptr);
}
