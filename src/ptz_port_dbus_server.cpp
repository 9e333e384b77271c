// PTZPortDBusServer: one port interface on the system bus, its properties
// read from and written to the port's GObject properties.
#include "ptz_port_dbus_server.h"

#include "ptz_log.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

G_DEFINE_TYPE (PTZPortDBusServer, ptz_port_dbus_server, G_TYPE_OBJECT)

namespace {

GDBusConnection *class_connection (PTZPortDBusServer *server)
{
  return PTZ_PORT_DBUS_SERVER_GET_CLASS (server)->connection;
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

gboolean handle_set_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *property_name, GVariant *variant, GError **error,
                              gpointer user_data)
{
  auto *server = static_cast<PTZPortDBusServer *> (user_data);
  GDBusPropertyInfo *info = nullptr;
  GParamSpec *pspec = find_backing_property (server, property_name, &info, error);
  if (pspec == nullptr)
    return FALSE;

  // The object system converts the value to the property's type and
  // checks its range; a refused value is dropped with its own warning.
  GValue value = G_VALUE_INIT;
  g_dbus_gvariant_to_gvalue (variant, &value);
  g_object_set_property (server->object, pspec->name, &value);
  g_value_unset (&value);
  return TRUE;
}

constexpr GDBusInterfaceVTable kInterfaceVTable = {
  handle_method_call,
  handle_get_property,
  handle_set_property,
  { nullptr },
};

void on_name_acquired (GDBusConnection *, const gchar *, gpointer) {}
void on_name_lost (GDBusConnection *, const gchar *, gpointer) {}

void server_dispose (GObject *gobject)
{
  PTZPortDBusServer *server = PTZ_PORT_DBUS_SERVER (gobject);
  GDBusConnection *connection = class_connection (server);
  if (connection != nullptr && server->registration_id != 0) {
    g_dbus_connection_unregister_object (connection, server->registration_id);
    server->registration_id = 0;
  }
  if (server->owner_id != 0) {
    g_bus_unown_name (server->owner_id);
    server->owner_id = 0;
  }
  g_clear_pointer (&server->node_info, g_dbus_node_info_unref);
  G_OBJECT_CLASS (ptz_port_dbus_server_parent_class)->dispose (gobject);
}

} // namespace

static void ptz_port_dbus_server_class_init (PTZPortDBusServerClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = server_dispose;

  ptz::ErrorSlot error;
  klass->connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error.out ());
  if (error)
    ptz::log (LOG_ERR, "%s: Bus error! %s", "ptz_port_dbus_server_class_init", error.message ());
}

static void ptz_port_dbus_server_init (PTZPortDBusServer *server)
{
  server->node_info = nullptr;
  server->registration_id = 0;
  server->owner_id = 0;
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

  GDBusConnection *connection = class_connection (server);
  if (connection == nullptr)
    return server;

  ptz::ErrorSlot error;
  server->registration_id = g_dbus_connection_register_object (
      connection, object_path.get (), server->node_info->interfaces[0], &kInterfaceVTable,
      server, nullptr, error.out ());
  if (error) {
    ptz::log (LOG_ERR, "Could not register object %s. %s", object_path.get (), error.message ());
    return server;
  }

  server->owner_id = g_bus_own_name_on_connection (connection, bus_name.get (),
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                                   on_name_lost, server, nullptr);
  return server;
}
