#include "ptz_bus_link.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "ptz_fork.h"
#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_raii.h"

namespace ptz::bus {

namespace {

constexpr guint kRetryFirstMs = 100;

struct Entry {
  Publisher publisher;
  GMainContext *context = nullptr; // owned: where the publisher's handlers run
  bool published = false;          // on the link's current connection
  GSource *pending = nullptr;      // owned: a publication waiting in CONTEXT
};

struct Link {
  std::mutex mutex;
  std::condition_variable condition;
  bool started = false;
  bool thread_running = false; // false until a link thread could be made
  ErrorSlot first_error;
  GMainContext *context = nullptr;         // owned: the link thread's
  GDBusConnection *connection = nullptr;   // owned; NULL while the bus is away
  std::map<guint, Entry> entries;
  guint next_id = 1;
  guint retry_ms = kRetryFirstMs;

  // A forked child has no link thread and must not use the parent's
  // connection: it keeps what it inherited unpublished and unused.
  void forget_parent ()
  {
    entries.clear ();
    connection = nullptr;
  }
};

// Never destroyed: the link thread runs until the process exits.
Link &link ()
{
  static auto *instance = new Link;
  return *instance;
}

GDBusConnection *open_connection (GError **error)
{
  GCharPtr address (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, error));
  if (address == nullptr)
    return nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address.get (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                         | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection != nullptr)
    g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

// Runs PUBLISH for ENTRY in its own context: at once when no thread runs
// that context, otherwise from an idle source there.  Lock held.
void publish_in_context (Link &l, guint id, Entry &entry);

gboolean on_publish_idle (gpointer data)
{
  Link &l = link ();
  std::lock_guard<std::mutex> guard (l.mutex);
  auto it = l.entries.find (GPOINTER_TO_UINT (data));
  if (it == l.entries.end ())
    return G_SOURCE_REMOVE;
  Entry &entry = it->second;
  if (entry.pending == g_main_current_source ()) {
    g_source_unref (entry.pending);
    entry.pending = nullptr;
  }
  if (l.connection != nullptr && !entry.published) {
    entry.publisher.publish (l.connection, entry.publisher.data);
    entry.published = true;
  }
  return G_SOURCE_REMOVE;
}

void publish_in_context (Link &l, guint id, Entry &entry)
{
  if (entry.published || entry.pending != nullptr)
    return;
  if (g_main_context_acquire (entry.context)) {
    g_main_context_push_thread_default (entry.context);
    entry.publisher.publish (l.connection, entry.publisher.data);
    entry.published = true;
    g_main_context_pop_thread_default (entry.context);
    g_main_context_release (entry.context);
    return;
  }
  entry.pending = g_idle_source_new ();
  g_source_set_callback (entry.pending, on_publish_idle, GUINT_TO_POINTER (id), nullptr);
  g_source_attach (entry.pending, entry.context);
}

void cancel_pending (Entry &entry)
{
  if (entry.pending != nullptr) {
    g_source_destroy (entry.pending);
    g_source_unref (entry.pending);
    entry.pending = nullptr;
  }
}

void schedule_retry (Link &l);

void on_closed (GDBusConnection *connection, gboolean, GError *error, gpointer)
{
  Link &l = link ();
  std::lock_guard<std::mutex> guard (l.mutex);
  if (connection != l.connection)
    return;
  ptz::log (LOG_WARNING, "%s: lost the system bus (%s); reconnecting", "ptz_bus_link",
            error != nullptr ? error->message : "closed");
  for (auto &[id, entry] : l.entries) {
    cancel_pending (entry);
    if (entry.published) {
      entry.publisher.withdraw (connection, entry.publisher.data);
      entry.published = false;
    }
  }
  g_signal_handlers_disconnect_by_func (connection, reinterpret_cast<gpointer> (on_closed),
                                        nullptr);
  g_clear_object (&l.connection);
  l.retry_ms = kRetryFirstMs;
  schedule_retry (l);
}

// Makes CONNECTION the one in use and publishes everyone on it.  Link
// thread, lock held.
void adopt (Link &l, GDBusConnection *connection)
{
  l.connection = connection;
  g_signal_connect (connection, "closed", G_CALLBACK (on_closed), nullptr);
  for (auto &[id, entry] : l.entries)
    publish_in_context (l, id, entry);
}

gboolean on_retry (gpointer)
{
  Link &l = link ();
  ErrorSlot error;
  GDBusConnection *connection = open_connection (error.out ());
  std::lock_guard<std::mutex> guard (l.mutex);
  if (connection == nullptr) {
    l.retry_ms = std::min (l.retry_ms * 2, kRetryCapMs);
    schedule_retry (l);
    return G_SOURCE_REMOVE;
  }
  ptz::log (LOG_INFO, "%s: connected to the system bus as %s", "ptz_bus_link",
            g_dbus_connection_get_unique_name (connection));
  adopt (l, connection);
  return G_SOURCE_REMOVE;
}

void schedule_retry (Link &l)
{
  GSource *source = g_timeout_source_new (l.retry_ms);
  g_source_set_callback (source, on_retry, nullptr, nullptr);
  g_source_attach (source, l.context);
  g_source_unref (source);
}

gpointer run_link (gpointer)
{
  Link &l = link ();
  // Thread-default here too, so that a connection made again by on_retry
  // reports its closing in this thread, like the first one, rather than
  // in the process's global default context, which may never run.
  g_main_context_push_thread_default (l.context);
  GMainLoop *loop = g_main_loop_new (l.context, FALSE);
  g_main_loop_run (loop);
  return nullptr;
}

// The first connection is made in the calling thread, which may be inside
// a class initialisation that other threads' type registrations wait for,
// so it waits for no thread.  The link's context is pushed meanwhile, so
// the connection reports its closing there.
void connect_first (Link &l)
{
  g_main_context_acquire (l.context);
  g_main_context_push_thread_default (l.context);
  GDBusConnection *connection = open_connection (l.first_error.out ());
  if (connection != nullptr)
    adopt (l, connection);
  else
    schedule_retry (l);
  g_main_context_pop_thread_default (l.context);
  g_main_context_release (l.context);
}

} // namespace

bool start (GError **error)
{
  keep_across_fork<Link, link> ();
  Link &l = link ();
  std::lock_guard<std::mutex> guard (l.mutex);
  if (!l.started) {
    l.started = true;
    l.context = g_main_context_new ();
    connect_first (l);
  }
  // A process out of threads or memory goes on without the link thread
  // (the connection then waits undispatched) and tries again on the next
  // call, instead of aborting as g_thread_new () would.
  if (!l.thread_running) {
    ErrorSlot thread_error;
    GThread *thread = g_thread_try_new ("ptz_bus_link", run_link, nullptr, thread_error.out ());
    if (thread != nullptr) {
      g_thread_unref (thread);
      l.thread_running = true;
    } else {
      static LimitedLog failures;
      failures.log (LOG_ERR, "%s: cannot start the bus thread: %s; trying again on the next use",
                    "ptz_bus_link", thread_error.message ());
    }
  }
  if (l.first_error) {
    if (error != nullptr)
      *error = g_error_copy (l.first_error.get ());
    return false;
  }
  return true;
}

GDBusConnection *connection ()
{
  Link &l = link ();
  std::lock_guard<std::mutex> guard (l.mutex);
  return l.connection != nullptr ? G_DBUS_CONNECTION (g_object_ref (l.connection)) : nullptr;
}

GDBusConnection *get (GError **error)
{
  // A first attempt that failed is the cause only while the link has not
  // connected since.
  ErrorSlot first;
  const bool reached = start (first.out ());
  GDBusConnection *in_use = connection ();
  if (in_use != nullptr)
    return in_use;
  if (!reached)
    g_propagate_error (error, g_error_copy (first.get ()));
  else
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                         "The system bus went away; reconnecting");
  return nullptr;
}

guint add (const Publisher &publisher)
{
  Link &l = link ();
  std::lock_guard<std::mutex> guard (l.mutex);
  const guint id = l.next_id++;
  Entry &entry = l.entries[id];
  entry.publisher = publisher;
  entry.context = g_main_context_ref_thread_default ();
  if (l.connection != nullptr) {
    publisher.publish (l.connection, publisher.data);
    entry.published = true;
  }
  return id;
}

void remove (guint id)
{
  Link &l = link ();
  std::lock_guard<std::mutex> guard (l.mutex);
  auto it = l.entries.find (id);
  if (it == l.entries.end ())
    return;
  Entry &entry = it->second;
  cancel_pending (entry);
  if (entry.published && l.connection != nullptr)
    entry.publisher.withdraw (l.connection, entry.publisher.data);
  g_main_context_unref (entry.context);
  l.entries.erase (it);
}

} // namespace ptz::bus
