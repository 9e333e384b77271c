// PTZPortDBusServer: one port interface on the system bus, its properties
// read from and written to the port's GObject properties.
#include "ptz_port_dbus_server.h"

#include "ptz_bus_link.h"
#include "ptz_log.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

#include <cstring>
#include <string>

namespace {

// Unsets VALUE, first wiping a string it holds: a value written over the
// bus may be a key ("AuthKey"), and the copies the Set handler makes of
// it (always its own, never static) are the server's to clear.
void unset_wiped (GValue *value)
{
  if (G_VALUE_HOLDS_STRING (value)) {
    if (const gchar *text = g_value_get_string (value))
      explicit_bzero (const_cast<gchar *> (text), strlen (text));
  }
  g_value_unset (value);
}

// What the server keeps beside the public fields.
struct ServerPrivate {
  gchar *object_path;      /* owned; set once published */
  gulong notify_handler;   /* on the object, while published */
  GHashTable *last_values; /* owned: D-Bus name -> last value sent (GVariant) */
  GMutex values_lock;      /* guards last_values: a driver may change a property on its
                              own thread while the bus changes another */
  // A Set from the bus being applied: the thread applying it and the
  // refusal the port reported meanwhile (owned, NULL when none).
  GThread *set_thread;
  gchar *refusal;
};

} // namespace

using PTZPortDBusServerPrivate = ServerPrivate;
G_DEFINE_TYPE_WITH_PRIVATE (PTZPortDBusServer, ptz_port_dbus_server, G_TYPE_OBJECT)

namespace {

ServerPrivate *private_of (PTZPortDBusServer *server)
{
  return static_cast<ServerPrivate *> (ptz_port_dbus_server_get_instance_private (server));
}

// The bus connection in use now (a new reference), or NULL while the bus
// is away: the class's own is the first one the process made.
ptz::GObjectPtr<GDBusConnection> current_connection ()
{
  return ptz::GObjectPtr<GDBusConnection> (ptz::bus::connection ());
}

// The GObject property behind the D-Bus property PROPERTY_NAME of the
// published interface, or NULL with the bus error set.
GParamSpec *find_backing_property (PTZPortDBusServer *server, const gchar *property_name,
                                   GDBusPropertyInfo **info_out, GError **error)
{
  GDBusPropertyInfo *info = nullptr;
  if (server->node_info != nullptr && server->node_info->interfaces != nullptr
      && server->node_info->interfaces[0] != nullptr)
    info = g_dbus_interface_info_lookup_property (server->node_info->interfaces[0],
                                                  property_name);
  GParamSpec *pspec = nullptr;
  if (info != nullptr)
    pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (server->object),
                                          CamelCase2uscore (info->name));
  if (pspec == nullptr) {
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No property with name %s",
                 property_name);
    return nullptr;
  }
  *info_out = info;
  return pspec;
}

// The descriptions declare no methods, so the bus library answers every
// method call itself and this never runs.
void handle_method_call (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                         const gchar *, GVariant *, GDBusMethodInvocation *, gpointer)
{
}

GVariant *handle_get_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                               const gchar *property_name, GError **error, gpointer user_data)
{
  auto *server = static_cast<PTZPortDBusServer *> (user_data);
  GDBusPropertyInfo *info = nullptr;
  GParamSpec *pspec = find_backing_property (server, property_name, &info, error);
  if (pspec == nullptr)
    return nullptr;

  GValue value = G_VALUE_INIT;
  g_value_init (&value, pspec->value_type);
  g_object_get_property (server->object, pspec->name, &value);
  GVariant *variant = g_dbus_gvalue_to_gvariant (&value, G_VARIANT_TYPE (info->signature));
  g_value_unset (&value);
  // The bus library insists on an error with every NULL answer.
  if (variant == nullptr)
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                 "Property %s cannot be given as %s", property_name, info->signature);
  return variant;
}

// The value a bus Set asks for, converted to the property's type and
// checked against the property's own range; FALSE with the InvalidArgs
// error otherwise, so that no value reaches the object system's warning.
bool value_for_property (GParamSpec *pspec, GVariant *variant, const gchar *property_name,
                         GValue *value, GError **error)
{
  GValue given = G_VALUE_INIT;
  g_dbus_gvariant_to_gvalue (variant, &given);
  g_value_init (value, pspec->value_type);
  const bool converted = g_value_type_transformable (G_VALUE_TYPE (&given), pspec->value_type)
                         && g_value_transform (&given, value);
  unset_wiped (&given);
  if (!converted) {
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s takes a %s value",
                 property_name, g_type_name (pspec->value_type));
  } else if (!g_param_value_is_valid (pspec, value)) {
    ptz::GCharPtr shown (g_strdup_value_contents (value));
    if (G_IS_PARAM_SPEC_INT (pspec))
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                   "%s %s is out of range (%d to %d)", property_name, shown.get (),
                   G_PARAM_SPEC_INT (pspec)->minimum, G_PARAM_SPEC_INT (pspec)->maximum);
    else
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s %s is not a valid value",
                   property_name, shown.get ());
  } else {
    return true;
  }
  unset_wiped (value);
  return false;
}

// Writes VALUE to the object; a refusal the port reports meanwhile
// (ptz_port_dbus_server_refuse_write) answers the Set with InvalidArgs.
bool apply_bus_write (PTZPortDBusServer *server, GParamSpec *pspec, const GValue *value,
                      const gchar *property_name, GError **error)
{
  ServerPrivate *priv = private_of (server);
  GThread *outer_thread = priv->set_thread;
  gchar *outer_refusal = priv->refusal;
  priv->set_thread = g_thread_self ();
  priv->refusal = nullptr;
  g_object_set_property (server->object, pspec->name, value);
  ptz::GCharPtr refusal (priv->refusal);
  priv->set_thread = outer_thread;
  priv->refusal = outer_refusal;
  if (refusal) {
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s refused: %s", property_name,
                 refusal.get ());
    return false;
  }
  return true;
}

gboolean handle_set_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *property_name, GVariant *variant, GError **error,
                              gpointer user_data)
{
  auto *server = static_cast<PTZPortDBusServer *> (user_data);
  GDBusPropertyInfo *info = nullptr;
  GParamSpec *pspec = find_backing_property (server, property_name, &info, error);
  if (pspec == nullptr)
    return FALSE;

  GValue value = G_VALUE_INIT;
  if (!value_for_property (pspec, variant, property_name, &value, error))
    return FALSE;
  const bool applied = apply_bus_write (server, pspec, &value, property_name, error);
  unset_wiped (&value);
  return applied;
}

constexpr GDBusInterfaceVTable kInterfaceVTable = {
  handle_method_call,
  handle_get_property,
  handle_set_property,
  { nullptr },
};

// ---- Change signals ------------------------------------------------------

constexpr const char *kEmitsChangedSignal = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// Says on every property of INTERFACE whether PropertiesChanged tells its
// changes: readable ones do, write-only ones cannot.  Clients that find no
// annotation must assume "true", so the write-only ones need it too.  A
// property that already carries the annotation keeps its own.
void annotate_change_signals (GDBusInterfaceInfo *interface)
{
  for (GDBusPropertyInfo **property = interface->properties; property && *property; ++property) {
    GDBusPropertyInfo *info = *property;
    if (g_dbus_annotation_info_lookup (info->annotations, kEmitsChangedSignal) != nullptr)
      continue;
    auto *annotation = g_new0 (GDBusAnnotationInfo, 1);
    annotation->ref_count = 1;
    annotation->key = g_strdup (kEmitsChangedSignal);
    annotation->value = g_strdup ((info->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE) ? "true"
                                                                                        : "false");
    guint count = info->annotations ? g_strv_length (reinterpret_cast<gchar **> (info->annotations))
                                    : 0;
    auto **annotations = g_new0 (GDBusAnnotationInfo *, count + 2);
    for (guint i = 0; i < count; ++i)
      annotations[i] = info->annotations[i];
    annotations[count] = annotation;
    g_free (info->annotations);
    info->annotations = annotations;
  }
}

// The readable D-Bus property of the published interface that PSPEC backs.
GDBusPropertyInfo *readable_property_for (PTZPortDBusServer *server, GParamSpec *pspec)
{
  // PSPEC carries the canonical name ("server-addr"); the lookup of the
  // converted D-Bus name finds the same GParamSpec.
  GDBusInterfaceInfo *interface = server->node_info->interfaces[0];
  GObjectClass *klass = G_OBJECT_GET_CLASS (server->object);
  for (GDBusPropertyInfo **property = interface->properties; property && *property; ++property)
    if (((*property)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE)
        && g_object_class_find_property (klass, CamelCase2uscore ((*property)->name)) == pspec)
      return *property;
  return nullptr;
}

// The value of INFO as the bus gives it, or NULL; a new reference.
GVariant *current_value (PTZPortDBusServer *server, GDBusPropertyInfo *info, GParamSpec *pspec)
{
  GValue value = G_VALUE_INIT;
  g_value_init (&value, pspec->value_type);
  g_object_get_property (server->object, pspec->name, &value);
  GVariant *variant = g_dbus_gvalue_to_gvariant (&value, G_VARIANT_TYPE (info->signature));
  g_value_unset (&value);
  return variant; // never floating
}

// Sends PropertiesChanged for INFO when its value differs from the last
// one the bus saw; the first call only records the value.
void tell_change (PTZPortDBusServer *server, GDBusPropertyInfo *info, GParamSpec *pspec,
                  bool announce)
{
  ServerPrivate *priv = private_of (server);
  GVariant *variant = current_value (server, info, pspec);
  if (variant == nullptr)
    return;
  g_mutex_lock (&priv->values_lock);
  auto *last = static_cast<GVariant *> (g_hash_table_lookup (priv->last_values, info->name));
  const bool differs = last == nullptr || !g_variant_equal (last, variant);
  if (differs)
    g_hash_table_insert (priv->last_values, g_strdup (info->name), g_variant_ref (variant));
  g_mutex_unlock (&priv->values_lock);
  if (!differs) {
    g_variant_unref (variant);
    return;
  }
  const auto connection = current_connection ();
  if (announce && connection) {
    GVariantBuilder changed;
    g_variant_builder_init (&changed, G_VARIANT_TYPE ("a{sv}"));
    g_variant_builder_add (&changed, "{sv}", info->name, variant);
    g_dbus_connection_emit_signal (
        connection.get (), nullptr, priv->object_path, "org.freedesktop.DBus.Properties",
        "PropertiesChanged",
        g_variant_new ("(sa{sv}as)", server->node_info->interfaces[0]->name, &changed, nullptr),
        nullptr);
  }
  g_variant_unref (variant);
}

void on_object_notify (GObject *, GParamSpec *pspec, gpointer user_data)
{
  auto *server = static_cast<PTZPortDBusServer *> (user_data);
  if (GDBusPropertyInfo *info = readable_property_for (server, pspec))
    tell_change (server, info, pspec, true);
}

// From now on every change of a readable property, whoever makes it,
// reaches the bus as PropertiesChanged.
void watch_changes (PTZPortDBusServer *server, const gchar *object_path)
{
  ServerPrivate *priv = private_of (server);
  priv->object_path = g_strdup (object_path);
  GDBusInterfaceInfo *interface = server->node_info->interfaces[0];
  for (GDBusPropertyInfo **property = interface->properties; property && *property; ++property) {
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (server->object),
                                                      CamelCase2uscore ((*property)->name));
    if (pspec && ((*property)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE)
        && (pspec->flags & G_PARAM_READABLE))
      tell_change (server, *property, pspec, false);
  }
  priv->notify_handler = g_signal_connect (server->object, "notify",
                                           G_CALLBACK (on_object_notify), server);
}

void stop_watching_changes (PTZPortDBusServer *server)
{
  ServerPrivate *priv = private_of (server);
  if (priv->notify_handler != 0) {
    g_signal_handler_disconnect (server->object, priv->notify_handler);
    priv->notify_handler = 0;
  }
  g_mutex_lock (&priv->values_lock);
  g_hash_table_remove_all (priv->last_values);
  g_mutex_unlock (&priv->values_lock);
  g_clear_pointer (&priv->object_path, g_free);
}

void on_name_acquired (GDBusConnection *, const gchar *, gpointer) {}
void on_name_lost (GDBusConnection *, const gchar *, gpointer) {}

// Publication on the bus.  The server is handed to the process's bus link,
// which publishes it on every connection the link makes (again after a
// restart of the bus) and withdraws it when the bus goes away or the
// server is disposed.  The link's id and the names to publish under live
// in the server's qdata.

struct Publication {
  guint link_id = 0;
  std::string object_path;
  std::string bus_name;
};

GQuark publication_quark ()
{
  return g_quark_from_static_string ("ptz-port-dbus-server-publication");
}

Publication *publication_of (PTZPortDBusServer *server)
{
  return static_cast<Publication *> (g_object_get_qdata (G_OBJECT (server), publication_quark ()));
}

void publish (GDBusConnection *connection, gpointer data)
{
  auto *server = static_cast<PTZPortDBusServer *> (data);
  Publication *publication = publication_of (server);
  ptz::ErrorSlot error;
  server->registration_id = g_dbus_connection_register_object (
      connection, publication->object_path.c_str (), server->node_info->interfaces[0],
      &kInterfaceVTable, server, nullptr, error.out ());
  if (error) {
    ptz::log (LOG_ERR, "Could not register object %s. %s", publication->object_path.c_str (),
              error.message ());
    return;
  }
  server->owner_id = g_bus_own_name_on_connection (connection, publication->bus_name.c_str (),
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                                   on_name_lost, server, nullptr);
}

void withdraw (GDBusConnection *connection, gpointer data)
{
  auto *server = static_cast<PTZPortDBusServer *> (data);
  if (server->registration_id != 0) {
    g_dbus_connection_unregister_object (connection, server->registration_id);
    server->registration_id = 0;
  }
  if (server->owner_id != 0) {
    g_bus_unown_name (server->owner_id);
    server->owner_id = 0;
  }
}

void delete_publication (gpointer data)
{
  delete static_cast<Publication *> (data);
}

void start_publication (PTZPortDBusServer *server, const gchar *object_path, const gchar *bus_name)
{
  auto *publication = new Publication { 0, object_path, bus_name };
  g_object_set_qdata_full (G_OBJECT (server), publication_quark (), publication,
                           delete_publication);
  publication->link_id = ptz::bus::add ({ publish, withdraw, server });
}

void end_publication (PTZPortDBusServer *server)
{
  Publication *publication = publication_of (server);
  if (publication != nullptr && publication->link_id != 0) {
    ptz::bus::remove (publication->link_id);
    publication->link_id = 0;
  }
}

void server_dispose (GObject *gobject)
{
  PTZPortDBusServer *server = PTZ_PORT_DBUS_SERVER (gobject);
  stop_watching_changes (server);
  end_publication (server);
  g_clear_pointer (&server->node_info, g_dbus_node_info_unref);
  G_OBJECT_CLASS (ptz_port_dbus_server_parent_class)->dispose (gobject);
}

void server_finalize (GObject *gobject)
{
  ServerPrivate *priv = private_of (PTZ_PORT_DBUS_SERVER (gobject));
  g_hash_table_unref (priv->last_values);
  g_mutex_clear (&priv->values_lock);
  g_free (priv->refusal);
  G_OBJECT_CLASS (ptz_port_dbus_server_parent_class)->finalize (gobject);
}

} // namespace

static void ptz_port_dbus_server_class_init (PTZPortDBusServerClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = server_dispose;
  G_OBJECT_CLASS (klass)->finalize = server_finalize;

  // A connection of the library's own, which a restart of the bus never
  // turns into the end of the process.  The class keeps the first one;
  // the servers use the link's connection of the moment.
  ptz::ErrorSlot error;
  if (!ptz::bus::start (error.out ()))
    ptz::log (LOG_ERR, "%s: Bus error! %s", "ptz_port_dbus_server_class_init", error.message ());
  klass->connection = ptz::bus::connection ();
}

static void ptz_port_dbus_server_init (PTZPortDBusServer *server)
{
  server->node_info = nullptr;
  server->registration_id = 0;
  server->owner_id = 0;
  g_mutex_init (&private_of (server)->values_lock);
  private_of (server)->last_values
      = g_hash_table_new_full (g_str_hash, g_str_equal, g_free,
                               reinterpret_cast<GDestroyNotify> (g_variant_unref));
}

PTZPortDBusServer *ptz_port_dbus_server_new (GObject *object, const gchar *xml, const gchar *name)
{
  g_return_val_if_fail (G_IS_OBJECT (object) && xml != NULL && name != NULL, NULL);

  ptz::GCharPtr path_part (g_strdup (name));
  g_strdelimit (path_part.get (), ".", '/');
  ptz::GCharPtr bus_name (g_strdup_printf ("com.korvi.PTZ.%s", name));
  ptz::GCharPtr object_path (g_strdup_printf ("/com/korvi/PTZ/%s", path_part.get ()));

  auto *server = PTZ_PORT_DBUS_SERVER (g_object_new (PTZ_TYPE_PORT_DBUS_SERVER, nullptr));
  server->object = object;

  ptz::ErrorSlot parse_error;
  server->node_info = g_dbus_node_info_new_for_xml (xml, parse_error.out ());

  // A description that does not parse or holds no interface, and a name
  // that makes no valid bus name or object path, are faults of the
  // calling port; it gets its server back unpublished.
  if (server->node_info == nullptr || server->node_info->interfaces == nullptr
      || server->node_info->interfaces[0] == nullptr) {
    g_critical ("%s: no interface to publish for %s: %s", "ptz_port_dbus_server_new", name,
                parse_error ? parse_error.message () : "the description holds none");
    return server;
  }
  if (!g_variant_is_object_path (object_path.get ()) || !g_dbus_is_name (bus_name.get ())) {
    g_critical ("%s: \"%s\" gives no valid bus name and object path", "ptz_port_dbus_server_new",
                name);
    return server;
  }

  annotate_change_signals (server->node_info->interfaces[0]);
  watch_changes (server, object_path.get ());
  start_publication (server, object_path.get (), bus_name.get ());
  return server;
}

void ptz_port_dbus_server_refuse_write (PTZPortDBusServer *server, const gchar *reason)
{
  if (server == nullptr)
    return;
  g_return_if_fail (PTZ_IS_PORT_DBUS_SERVER (server));
  ServerPrivate *priv = private_of (server);
  // Only the thread applying a Set may refuse it: a driver's own write on
  // another thread at the same moment is none of the bus caller's business.
  if (priv->set_thread != g_thread_self () || priv->refusal != nullptr)
    return;
  priv->refusal = g_strdup (reason ? reason : "the port refused the value");
}
