/*
 * Wraps GDBus so that a test can call a bus synchronously without blocking the servers that run in
 * its own thread. The property helpers, the introspection and the owner check go through one
 * asynchronous call whose callback fills a result on the caller's stack while the main context is
 * iterated. The reply object owns the returned variant and can be moved but not copied, so the
 * reference is dropped once. The signal watch collects printed bodies through the same kind of
 * iteration and hands out the growing list.
 */
#include "bus_client.h"

#include <stdexcept>
#include <utility>

namespace ptztest {

BusReply::BusReply (BusReply &&other) noexcept
    : value (std::exchange (other.value, nullptr)), error_name (std::move (other.error_name)),
      error_message (std::move (other.error_message))
{
}

BusReply &BusReply::operator= (BusReply &&other) noexcept
{
  // Without this check a self-move would release the variant and then take the dangling pointer
  // back.
  if (this != &other) {
    if (value)
      g_variant_unref (value);
    value = std::exchange (other.value, nullptr);
    error_name = std::move (other.error_name);
    error_message = std::move (other.error_message);
  }
  return *this;
}

BusReply::~BusReply ()
{
  if (value)
    g_variant_unref (value);
}

GVariant *BusReply::unboxed () const
{
  // A body of another shape, such as the "(a{sv})" of a GetAll reply, gives NULL here, as a failed
  // call does.
  if (value == nullptr || !g_variant_is_of_type (value, G_VARIANT_TYPE ("(v)")))
    return nullptr;
  GVariant *inner = nullptr;
  g_variant_get (value, "(v)", &inner);
  return inner;
}

BusClient::BusClient (const std::string &address)
{
  GError *error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync (
      address.c_str (),
      GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    // The text is copied before the error that owns it is cleared.
    std::string message = error ? error->message : "unknown error";
    g_clear_error (&error);
    throw std::runtime_error ("cannot connect to " + address + ": " + message);
  }
}

BusClient::~BusClient ()
{
  if (connection_) {
    g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
  }
}

namespace {

struct Pending {
  // Set last in on_reply, so a finished loop in call () finds the reply complete.
  bool done = false;
  BusReply reply;
};

void on_reply (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *pending = static_cast<Pending *> (data);
  GError *error = nullptr;
  // Stays NULL when the call failed, and ok () tests just that.
  pending->reply.value
      = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error);
  if (error) {
    // The remote name is parsed out of the message prefix, so it must be fetched before the prefix
    // is stripped. An error raised locally, such as a time-out, has none and leaves error_name
    // empty.
    gchar *remote = g_dbus_error_get_remote_error (error);
    pending->reply.error_name = remote ? remote : "";
    g_free (remote);
    g_dbus_error_strip_remote_error (error);
    pending->reply.error_message = error->message;
    g_error_free (error);
  }
  pending->done = true;
}

} // namespace

BusReply BusClient::call (const std::string &destination, const std::string &path,
                          const std::string &interface, const std::string &method,
                          GVariant *parameters, int timeout_ms) const
{
  // GDBus delivers the callback in the context that is the thread default when the call starts, so
  // the same one must be iterated below.
  GMainContext *context = g_main_context_ref_thread_default ();
  Pending pending;
  g_dbus_connection_call (connection_, destination.c_str (), path.c_str (), interface.c_str (),
                          method.c_str (), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                          timeout_ms, nullptr, on_reply, &pending);
  // on_reply writes into the stack object, so this must not return before it has run; the time-out
  // of the call bounds the wait.
  while (!pending.done)
    g_main_context_iteration (context, TRUE);
  g_main_context_unref (context);
  // A member of a local is not moved implicitly, and copying is deleted, so the move has to be
  // spelled out.
  return std::move (pending.reply);
}

BusReply BusClient::get (const std::string &destination, const std::string &path,
                         const std::string &interface, const std::string &property) const
{
  return call (destination, path, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new ("(ss)", interface.c_str (), property.c_str ()));
}

BusReply BusClient::set (const std::string &destination, const std::string &path,
                         const std::string &interface, const std::string &property,
                         GVariant *value) const
{
  return call (destination, path, "org.freedesktop.DBus.Properties", "Set",
               g_variant_new ("(ssv)", interface.c_str (), property.c_str (), value));
}

BusReply BusClient::get_all (const std::string &destination, const std::string &path,
                             const std::string &interface) const
{
  return call (destination, path, "org.freedesktop.DBus.Properties", "GetAll",
               g_variant_new ("(s)", interface.c_str ()));
}

std::string BusClient::introspect (const std::string &destination, const std::string &path) const
{
  BusReply reply
      = call (destination, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (!reply.ok ())
    return "";
  // The string is borrowed from the reply; the return copies it into a std::string before the
  // reply is destroyed.
  const gchar *xml = nullptr;
  g_variant_get (reply.value, "(&s)", &xml);
  return xml;
}

bool BusClient::wait_for_owner (const std::string &name, bool owned, int timeout_ms) const
{
  // Microseconds: 5000 ms become 5000000. The cast comes before the multiplication so that long
  // time-outs do not overflow an int.
  const gint64 deadline = g_get_monotonic_time () + gint64 (timeout_ms) * 1000;
  GMainContext *context = g_main_context_ref_thread_default ();
  bool reached = false;
  // The first round runs whatever the deadline, so a time-out of 0 still asks the bus once.
  for (bool first = true; !reached && (first || g_get_monotonic_time () < deadline);
       first = false) {
    BusReply reply = call ("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new ("(s)", name.c_str ()));
    gboolean has_owner = FALSE;
    if (reply.ok ())
      g_variant_get (reply.value, "(b)", &has_owner);
    reached = bool (has_owner) == owned;
    if (!reached) {
      // Handles everything already queued, so that a server living in this thread can progress
      // towards taking or giving up the name, then sleeps 10 ms to avoid a busy loop.
      while (g_main_context_iteration (context, FALSE)) {
      }
      g_usleep (10000);
    }
  }
  g_main_context_unref (context);
  return reached;
}

ChangeWatch::ChangeWatch (GDBusConnection *connection, const std::string &path)
    : connection_ (connection)
{
  // The callback holds a plain pointer to this object, which is why the watch cannot be copied and
  // must unsubscribe when it ends.
  id_ = g_dbus_connection_signal_subscribe (
      connection, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", path.c_str (),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [] (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
          GVariant *parameters, gpointer data) {
        gchar *text = g_variant_print (parameters, FALSE);
        static_cast<ChangeWatch *> (data)->seen_.emplace_back (text);
        g_free (text);
      },
      this, nullptr);
}

ChangeWatch::~ChangeWatch ()
{
  g_dbus_connection_signal_unsubscribe (connection_, id_);
}

// COUNT is the total since the watch was made, not since the last call. The loops iterate the
// global default context, so the watch has to be made where that is the thread default.
const std::vector<std::string> &ChangeWatch::after (size_t count)
{
  const gint64 deadline = g_get_monotonic_time () + 5 * G_USEC_PER_SEC;
  // Iterates without blocking; a blocking iteration could sleep past the deadline when no signal
  // comes.
  while (seen_.size () < count && g_get_monotonic_time () < deadline)
    g_main_context_iteration (nullptr, FALSE);
  const gint64 settle = g_get_monotonic_time () + 100 * 1000;
  while (g_get_monotonic_time () < settle)
    g_main_context_iteration (nullptr, FALSE);
  return seen_;
}

} // namespace ptztest
