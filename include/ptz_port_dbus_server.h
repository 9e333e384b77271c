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

struct _PTZPortDBusServer {
  GObject parent_instance;

  GObject *object;           /* borrowed: the published port */
  GDBusNodeInfo *node_info;  /* owned: the parsed interface description */
  guint registration_id;     /* 0 while not registered */
  guint owner_id;            /* 0 while no name was requested */
};

struct _PTZPortDBusServerClass {
  GObjectClass parent_class;

  /* borrowed from the library's own system-bus connection, which it keeps
   * across restarts of the bus: the connection in use, NULL while the
   * bus is unreachable.  Servers are published again on each new one. */
  GDBusConnection *connection;
};

PTZ_API GType ptz_port_dbus_server_get_type (void);

/* Publishes OBJECT's properties described by XML (an introspection
 * document; its first interface is used) under the bus name
 * "com.korvi.PTZ.NAME" at "/com/korvi/PTZ/NAME" with every "." of NAME
 * turned into "/".  The caller owns the returned reference; a server is
 * returned even when nothing could be published. */
PTZ_API PTZPortDBusServer *ptz_port_dbus_server_new (GObject *object, const gchar *xml,
                                                     const gchar *name);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortDBusServer, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_DBUS_SERVER_H */
