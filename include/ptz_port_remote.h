/* PTZPortRemote: a port on a remote PTZ server, reached over TCP with the
 * message protocol and an HMAC-SHA1 challenge/response.  Its server and
 * key come from the settings store, the auto-configuration script or its
 * properties, and are published on the system bus. */
#ifndef PTZ_PORT_REMOTE_H
#define PTZ_PORT_REMOTE_H

#include <sys/socket.h>

#include "ptz_port.h"
#include "ptz_port_dbus_server.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT_REMOTE (ptz_port_remote_get_type ())
#define PTZ_PORT_REMOTE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_REMOTE, PTZPortRemote))
#define PTZ_PORT_REMOTE_CLASS(klass)                                                      \
  (G_TYPE_CHECK_CLASS_CAST ((klass), PTZ_TYPE_PORT_REMOTE, PTZPortRemoteClass))
#define PTZ_IS_PORT_REMOTE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_REMOTE))
#define PTZ_IS_PORT_REMOTE_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), PTZ_TYPE_PORT_REMOTE))
#define PTZ_PORT_REMOTE_GET_CLASS(obj)                                                    \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), PTZ_TYPE_PORT_REMOTE, PTZPortRemoteClass))

typedef struct _PTZPortRemote PTZPortRemote;
typedef struct _PTZPortRemoteClass PTZPortRemoteClass;

struct _PTZPortRemote {
  PTZPort parent_instance;

  gint port;                            /* TCP port when not auto-configured */
  gboolean auto_conf;                   /* TRUE: the server comes from the script */
  gchar *server_addr;                   /* owned */
  gchar *auth_key;                      /* owned; empty when there is no key */
  PTZPortConfig *config;                /* owned copy, sent at every open */
  guint pending;                        /* payload bytes of the current message not read */
  PTZPortDBusServer *dbus_server;       /* owned */
};

struct _PTZPortRemoteClass {
  PTZPortClass parent_class;
};

PTZ_API GType ptz_port_remote_get_type (void);

/* A remote port for remote index INDEX: settings from "RemotePort.R<INDEX>",
 * published on the bus as "Port.Remote.R<INDEX>".  The caller owns it. */
PTZ_API PTZPort *ptz_port_remote_new (gint index);

PTZ_API gint ptz_port_remote_open (PTZPort *port);
PTZ_API gint ptz_port_remote_close (PTZPort *port);
PTZ_API gint ptz_port_remote_read (PTZPort *port, guint8 *buffer, guint size, guint request,
                                   gint timeout_ms);
PTZ_API gint ptz_port_remote_write (PTZPort *port, const guint8 *buffer, guint size,
                                    guint request, gint timeout_ms);

/* A new non-blocking TCP socket, not connected, for the server that the
 * auto-configuration script names (TCP port 5555), or for HOST and
 * TCP_PORT.  A new copy of the server's address goes to ADDRESS (free it
 * with g_free) and its size to ADDRESS_LENGTH; -1 on failure. */
PTZ_API gint ptz_port_remote_create_auto_conf_socket (gpointer *address,
                                                      socklen_t *address_length);
PTZ_API gint ptz_port_remote_create_parameter_conf_socket (const gchar *host, gint tcp_port,
                                                           gpointer *address,
                                                           socklen_t *address_length);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortRemote, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_REMOTE_H */
