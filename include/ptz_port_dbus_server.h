/* PTZPortDBusServer: publishes one interface of a port on the system bus
 * and answers the standard property calls from the port's GObject
 * properties. */
#ifndef PTZ_PORT_DBUS_SERVER_H
#define PTZ_PORT_DBUS_SERVER_H

#include <gio/gio.h>
#include <glib-object.h>

#include "ptz_port_export.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT_DBUS_SERVER (ptz_port_dbus_server_get_type ())
#define PTZ_PORT_DBUS_SERVER(obj)                                                          \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_DBUS_SERVER, PTZPortDBusServer))
#define PTZ_PORT_DBUS_SERVER_CLASS(klass)                                                  \
  (G_TYPE_CHECK_CLASS_CAST ((klass), PTZ_TYPE_PORT_DBUS_SERVER, PTZPortDBusServerClass))
#define PTZ_IS_PORT_DBUS_SERVER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_DBUS_SERVER))
#define PTZ_IS_PORT_DBUS_SERVER_CLASS(klass)                                               \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), PTZ_TYPE_PORT_DBUS_SERVER))
#define PTZ_PORT_DBUS_SERVER_GET_CLASS(obj)                                                \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), PTZ_TYPE_PORT_DBUS_SERVER, PTZPortDBusServerClass))

typedef struct _PTZPortDBusServer PTZPortDBusServer;
typedef struct _PTZPortDBusServerClass PTZPortDBusServerClass;

/**
 * PTZPortDBusServer:
 * @object: the published port, borrowed
 * @node_info: the parsed interface description, owned
 * @registration_id: the object registration, 0 while not registered
 * @owner_id: the bus-name request, 0 while none was made
 *
 * Publishes one interface of a port on the system bus and answers the
 * standard property calls (`Get`, `GetAll`, `Set`) from the port's
 * GObject properties: the D-Bus property "BaudRate" is the property
 * "baud_rate".  A `Set` runs the port's own property setter, so it takes
 * the same road as a driver's write.  Handlers run in the main context
 * that was the thread-default one when the server was created.
 */
struct _PTZPortDBusServer {
  GObject parent_instance;

  GObject *object;           /* borrowed: the published port */
  GDBusNodeInfo *node_info;  /* owned: the parsed interface description */
  guint registration_id;     /* 0 while not registered */
  guint owner_id;            /* 0 while no name was requested */
};

/**
 * PTZPortDBusServerClass:
 * @parent_class: the parent class
 * @connection: (nullable): the system bus connection in use, shared by
 *   every server and borrowed from the library's own connection, which
 *   survives restarts of the bus; %NULL while the bus is unreachable.
 *   Servers are published again on each new connection.
 *
 * The class of #PTZPortDBusServer.
 */
struct _PTZPortDBusServerClass {
  GObjectClass parent_class;

  /* owned by the class for the life of the process: the library's own
   * system-bus connection as made when the class was initialised, NULL
   * when the bus was unreachable then.  After a restart of the bus the
   * servers are published again on a new connection of the library's. */
  GDBusConnection *connection;
};

/**
 * ptz_port_dbus_server_get_type:
 *
 * Registers "PTZPortDBusServer" on the first call.
 *
 * Returns: the type of #PTZPortDBusServer
 */
PTZ_API GType ptz_port_dbus_server_get_type (void);

/**
 * ptz_port_dbus_server_new:
 * @object: the object whose properties are published, borrowed: it must
 *   outlive the server
 * @xml: an introspection document; its first interface is published
 * @name: the dotted name, such as "Port.Serial.Ser1"
 *
 * Publishes @object's properties under the bus name "com.korvi.PTZ.NAME"
 * at "/com/korvi/PTZ/NAME" with every "." of @name turned into "/".
 * What could not be published is logged.
 *
 * Returns: (transfer full): the server, also when nothing could be
 *   published
 */
PTZ_API PTZPortDBusServer *ptz_port_dbus_server_new (GObject *object, const gchar *xml,
                                                     const gchar *name);

/**
 * ptz_port_dbus_server_refuse_write:
 * @server: (nullable): the port's own server, or %NULL
 * @reason: why the port refused the value, for the bus caller
 *
 * Called by a published object's property setter when it refuses a
 * value written to it (unknown text, unsupported value, the device did
 * not take it).  When the write is a Set from the bus that @server is
 * applying in the calling thread, that Set is answered with the D-Bus
 * error org.freedesktop.DBus.Error.InvalidArgs carrying @reason;
 * otherwise nothing happens, so the setter may call it on every refusal
 * whoever wrote the value.  Only the first refusal of one Set is kept.
 * The setter still logs its own message.
 */
PTZ_API void ptz_port_dbus_server_refuse_write (PTZPortDBusServer *server, const gchar *reason);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortDBusServer, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_DBUS_SERVER_H */
