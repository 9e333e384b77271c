/*
 * Offers one boolean on the system bus and keeps its value in memory. start registers publish and
 * withdraw with the bus link, which hands them the connection to work on; publish exports the
 * object and asks for the name, and withdraw undoes both. After that GLib calls get_property and
 * set_property for client requests, and set_property is the one place that changes enabled_. The
 * callbacks get this object as a plain pointer, so it must stay alive until the link is removed.
 */
#include "manager_bus.h"

#include "ptz_bus_link.h"
#include "ptz_log.h"
#include "ptz_raii.h"

namespace portserver {

namespace {

constexpr const char *kProperty = "PtzServerEnabled";
// The property name is spelled out again in this XML and must stay equal to kProperty, which the
// get and set handlers compare against.
constexpr const char *kIntrospection
    = "<node>"
      "  <interface name='com.korvi.PTZ.Port.Manager'>"
      "    <property name='PtzServerEnabled' type='b' access='readwrite'/>"
      "  </interface>"
      "</node>";

} // namespace

// Index 1 gives a bus name ending in Port.P1.Manager and a path ending in Port/P1/Manager. The
// letter before the number is needed because an element of a well-known bus name may not start
// with a digit.
ManagerBus::ManagerBus (int index)
    : bus_name_ ("com.korvi.PTZ.Port.P" + std::to_string (index) + ".Manager"),
      object_path_ ("/com/korvi/PTZ/Port/P" + std::to_string (index) + "/Manager")
{
  // publish takes interfaces[0] of this node without a check, so the XML must parse and its first
  // interface must be the one to export.
  node_ = g_dbus_node_info_new_for_xml (kIntrospection, nullptr);
}

ManagerBus::~ManagerBus ()
{
  // The link goes first, since its callbacks use this object and the node freed below. An id of 0
  // means that start was never called.
  if (link_id_ != 0)
    ptz::bus::remove (link_id_);
  g_clear_pointer (&node_, g_dbus_node_info_unref);
}

// A connection of the server's own, with exit-on-close off: when the bus
// restarts the server goes on serving its device, and the link publishes
// the object again on the new bus.
void ManagerBus::start ()
{
  ptz::ErrorSlot error;
  if (!ptz::bus::start (error.out ()))
    ptz::log (LOG_ERR, "cannot connect to the system bus to own %s (%s); trying again",
              bus_name_.c_str (), error.message ());
  link_id_ = ptz::bus::add ({ publish, withdraw, this });
}

void ManagerBus::publish (GDBusConnection *connection, gpointer data)
{
  auto *self = static_cast<ManagerBus *> (data);
  // The method handler is null because the interface declares no methods.
  static const GDBusInterfaceVTable vtable = { nullptr, get_property, set_property, {} };
  ptz::ErrorSlot error;
  self->registration_id_ = g_dbus_connection_register_object (
      connection, self->object_path_.c_str (), self->node_->interfaces[0], &vtable, self,
      nullptr, error.out ());
  if (self->registration_id_ == 0)
    ptz::log (LOG_ERR, "cannot publish %s on the system bus: %s", self->object_path_.c_str (),
              error.message ());
  // The name is asked for after the object is registered, so a client that reacts to the name
  // finds the object in place.
  self->owner_id_ = g_bus_own_name_on_connection (connection, self->bus_name_.c_str (),
                                                  G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                                  on_name_lost, self, nullptr);
}

void ManagerBus::withdraw (GDBusConnection *connection, gpointer data)
{
  auto *self = static_cast<ManagerBus *> (data);
  // Zero marks an id as unused. Resetting both ids makes a second withdraw harmless and leaves
  // them ready for the next publish.
  if (self->registration_id_ != 0) {
    g_dbus_connection_unregister_object (connection, self->registration_id_);
    self->registration_id_ = 0;
  }
  if (self->owner_id_ != 0) {
    g_bus_unown_name (self->owner_id_);
    self->owner_id_ = 0;
  }
}

void ManagerBus::on_name_acquired (GDBusConnection *, const gchar *name, gpointer)
{
  ptz::log (LOG_INFO, "acquired bus name %s", name);
}

void ManagerBus::on_name_lost (GDBusConnection *connection, const gchar *name, gpointer)
{
  // Without a connection the name went with the bus, which the link
  // reports and mends itself.
  if (connection != nullptr)
    ptz::log (LOG_ERR, "cannot own bus name %s (another owner?)", name);
}

GVariant *ManagerBus::get_property (GDBusConnection *, const gchar *, const gchar *,
                                    const gchar *, const gchar *property_name, GError **error,
                                    gpointer data)
{
  auto *self = static_cast<ManagerBus *> (data);
  if (g_strcmp0 (property_name, kProperty) != 0) {
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                 property_name);
    return nullptr;
  }
  return g_variant_new_boolean (self->enabled_);
}

gboolean ManagerBus::set_property (GDBusConnection *connection, const gchar *sender,
                                   const gchar *object_path, const gchar *interface_name,
                                   const gchar *property_name, GVariant *value, GError **error,
                                   gpointer data)
{
  auto *self = static_cast<ManagerBus *> (data);
  if (g_strcmp0 (property_name, kProperty) != 0
      || !g_variant_is_of_type (value, G_VARIANT_TYPE_BOOLEAN)) {
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No writable property %s of type b",
                 property_name);
    return FALSE;
  }
  const bool enabled = g_variant_get_boolean (value);
  ptz::log (LOG_INFO, "%s set to %s by %s", kProperty, enabled ? "true" : "false",
            sender ? sender : "(unknown)");
  // Writing the value already held succeeds without a signal, though the write has been logged
  // above.
  if (enabled == self->enabled_)
    return TRUE;
  self->enabled_ = enabled;

  GVariantBuilder changed;
  g_variant_builder_init (&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&changed, "{sv}", kProperty, g_variant_new_boolean (enabled));
  // GDBus does not announce property changes by itself. The null destination broadcasts the
  // signal, and the null last argument is an empty list of invalidated properties, as the new
  // value is sent along.
  g_dbus_connection_emit_signal (connection, nullptr, object_path,
                                 "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                 g_variant_new ("(sa{sv}as)", interface_name, &changed, nullptr),
                                 nullptr);
  return TRUE;
}

} // namespace portserver
