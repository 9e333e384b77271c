/* PTZPortClient: a port owned by the local port-manager daemon, reached
 * over a Unix-domain stream socket.  Configuring it asks the daemon, over
 * the system bus, to enable its PTZ server for the port. */
#ifndef PTZ_PORT_CLIENT_H
#define PTZ_PORT_CLIENT_H

#include <gio/gio.h>

#include "ptz_port.h"
#include "ptz_port_export.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT_CLIENT (ptz_port_client_get_type ())
#define PTZ_PORT_CLIENT(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_CLIENT, PTZPortClient))
#define PTZ_PORT_CLIENT_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), PTZ_TYPE_PORT_CLIENT, PTZPortClientClass))
#define PTZ_IS_PORT_CLIENT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_CLIENT))
#define PTZ_IS_PORT_CLIENT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), PTZ_TYPE_PORT_CLIENT))
#define PTZ_PORT_CLIENT_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), PTZ_TYPE_PORT_CLIENT, PTZPortClientClass))

typedef struct _PTZPortClient PTZPortClient;
typedef struct _PTZPortClientClass PTZPortClientClass;

struct _PTZPortClient {
  PTZPort parent_instance;

  gint port_index;              /* the daemon's port; negative: none selected */
  const PTZPortConfig *config;  /* borrowed from the caller until close */
  GDBusConnection *connection;  /* owned; NULL when the bus was unreachable */
  GDBusProxy *proxy;            /* owned; properties proxy of the daemon's object */
  gboolean proxy_created;       /* TRUE while proxy exists */
  guint pending;                /* payload bytes of the current incoming message not read yet */
};

struct _PTZPortClientClass {
  PTZPortClass parent_class;

  gboolean (*new_proxy) (PTZPortClient *port, GDBusProxyFlags flags, GDBusInterfaceInfo *info,
                         const gchar *name, const gchar *object_path,
                         const gchar *interface_name, GCancellable *cancellable,
                         GError **error);
  GVariant *(*proxy_call) (PTZPortClient *port, const gchar *method_name, GVariant *parameters,
                           GDBusCallFlags flags, gint timeout_ms, GCancellable *cancellable,
                           GError **error);
  void (*init_dbus) (PTZPortClient *port);
  void (*free_proxy) (PTZPortClient *port);
};

PTZ_API GType ptz_port_client_get_type (void);
PTZ_API PTZPort *ptz_port_client_new (gint port_index);
PTZ_API void ptz_port_client_finalize (GObject *object);
PTZ_API void ptz_port_client_init_dbus (PTZPortClient *port);

PTZ_API gint ptz_port_client_open (PTZPort *port);
PTZ_API gint ptz_port_client_close (PTZPort *port);
PTZ_API gint ptz_port_client_read (PTZPort *port, guint8 *buffer, guint size, guint request,
                                   gint timeout_ms);
PTZ_API gint ptz_port_client_write (PTZPort *port, const guint8 *buffer, guint size,
                                    guint request, gint timeout_ms);
PTZ_API gboolean ptz_port_client_lock (PTZPort *port, gint lock_type, guint8 *async_buf,
                                       guint async_size, guint *async_len);
PTZ_API void ptz_port_client_unlock (PTZPort *port);
PTZ_API void ptz_port_client_config (PTZPort *base, const PTZPortConfig *config);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortClient, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_CLIENT_H */
