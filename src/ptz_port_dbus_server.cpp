// PTZPortDBusServer: one port interface on the system bus, its properties
// read from and written to the port's GObject properties.
#include "ptz_port_dbus_server.h"

#include "ptz_bus_link.h"
#include "ptz_log.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

#include <string>

G_DEFINE_TYPE (PTZPortDBusServer, ptz_port_dbus_server, G_TYPE_OBJECT)

namespace {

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

// The class's field follows the link's connection; NULL while the bus is
// away.
PTZPortDBusServerClass *server_class = nullptr;

void follow_connection (GDBusConnection *connection)
{
  if (server_class != nullptr)
    server_class->connection = connection;
}

void server_dispose (GObject *gobject)
{
  PTZPortDBusServer *server = PTZ_PORT_DBUS_SERVER (gobject);
  end_publication (server);
  g_clear_pointer (&server->node_info, g_dbus_node_info_unref);
  G_OBJECT_CLASS (ptz_port_dbus_server_parent_class)->dispose (gobject);
}

} // namespace

static void ptz_port_dbus_server_class_init (PTZPortDBusServerClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = server_dispose;

  // A connection of the library's own, which a restart of the bus never
  // turns into the end of the process.
  server_class = klass;
  ptz::ErrorSlot error;
  if (!ptz::bus::start (error.out (), follow_connection))
    ptz::log (LOG_ERR, "%s: Bus error! %s", "ptz_port_dbus_server_class_init", error.message ());
  klass->connection = ptz::bus::connection ();
  if (klass->connection != nullptr)
    g_object_unref (klass->connection); // the link keeps it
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

  start_publication (server, object_path.get (), bus_name.get ());
  return server;
}
