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

/**
 * PTZPortClient:
 * @port_index: the daemon's port; negative when none is selected
 * @config_record: (skip): the field `config` in C: the record of the last
 *   `ptz_port_config()`, borrowed from the caller until close
 * @connection: (nullable): the system bus connection, owned; %NULL when
 *   the bus was unreachable
 * @proxy: (nullable): the properties proxy of the daemon's object, owned
 * @proxy_created: %TRUE while @proxy exists
 * @pending: payload bytes of the current incoming message not read yet
 *
 * A port owned by the local port-manager daemon, reached over the Unix
 * socket `PTZPORT_PORTMANAGER_SOCKET` followed by the port index
 * (`/var/run/ptz/portmanagerdsocket1`).  `ptz_port_config()` asks the
 * daemon over the system bus to enable its PTZ server for the port
 * (property "PtzServerEnabled" of "com.korvi.PTZ.Port.P1.Manager") and
 * keeps the record, which `ptz_port_open()` sends after the connect
 * exchange.  Writes need a lock; data the server pushes is collected by
 * `ptz_port_read()` and, while a lock is awaited, by `ptz_port_lock()`.  The
 * client never runs the open and close callbacks.
 */
struct _PTZPortClient {
  PTZPort parent_instance;

  gint port_index;              /* the daemon's port; negative: none selected */
#ifndef __GI_SCANNER__
  const PTZPortConfig *config;  /* borrowed from the caller until close */
#else
  /* Bindings see the field under another name, so that config stays the
   * method of every port. */
  const PTZPortConfig *config_record;
#endif
  GDBusConnection *connection;  /* owned; NULL when the bus was unreachable */
  GDBusProxy *proxy;            /* owned; properties proxy of the daemon's object */
  gboolean proxy_created;       /* TRUE while proxy exists */
  guint pending;                /* payload bytes of the current incoming message not read yet */
};

/**
 * PTZPortClientClass:
 * @parent_class: the parent class
 * @new_proxy: creates the properties proxy of the daemon's object on
 *   #PTZPortClient.connection and stores it in #PTZPortClient.proxy
 * @proxy_call: calls a method on #PTZPortClient.proxy and returns the
 *   reply, %NULL on error
 * @init_dbus: connects to the system bus; `ptz_port_client_init_dbus()`
 * @free_proxy: drops #PTZPortClient.proxy
 *
 * The class of #PTZPortClient.  The bus slots can be replaced, for
 * example by a test that plays the daemon.
 */

/**
 * PTZPortClientClass::new_proxy:
 * @port: a client port
 * @flags: the proxy's flags
 * @info: (nullable): the interface description, or %NULL
 * @name: the daemon's bus name, `com.korvi.PTZ.Port.P<index>.Manager`
 * @object_path: the daemon's object path
 * @interface_name: the interface, "org.freedesktop.DBus.Properties"
 * @cancellable: (nullable): a cancellable, or %NULL
 * @error: where an error goes
 *
 * Creates the properties proxy of the daemon's object synchronously on
 * #PTZPortClient.connection and stores it in #PTZPortClient.proxy.
 *
 * Returns: %TRUE when a proxy was created
 */

/**
 * PTZPortClientClass::proxy_call:
 * @port: a client port
 * @method_name: the method, "Set"
 * @parameters: (nullable): the call's parameters
 * @flags: the call's flags
 * @timeout_ms: the call's time-out, -1 for the default
 * @cancellable: (nullable): a cancellable, or %NULL
 * @error: where an error goes
 *
 * Calls a method on #PTZPortClient.proxy synchronously.
 *
 * Returns: (transfer full) (nullable): the reply, or %NULL on error
 */

/**
 * PTZPortClientClass::free_proxy:
 * @port: a client port
 *
 * Drops #PTZPortClient.proxy and sets it to %NULL.
 */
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

/**
 * ptz_port_client_get_type:
 *
 * Registers "PTZPortClient" on the first call.
 *
 * Returns: the type of #PTZPortClient
 */
PTZ_API GType ptz_port_client_get_type (void);

/**
 * ptz_port_client_new:
 * @port_index: the daemon's port, 0 or more
 *
 * A closed client port for the daemon's port @port_index.  The index is
 * not checked here; a negative one fails at open.
 *
 * Returns: (transfer full) (type PTZPortClient): the new port; release it
 *   with `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_client_new (gint port_index);

/**
 * ptz_port_client_finalize: (skip)
 * @object: a client port
 *
 * The class's finalize: drops the proxy and the bus connection, then
 * chains up.  Exported for subclasses.
 */
PTZ_API void ptz_port_client_finalize (GObject *object);

/**
 * ptz_port_client_init_dbus: (skip)
 * @port: a client port
 *
 * The default #PTZPortClientClass.init_dbus: gets the system bus
 * connection, logging an error when it cannot.
 */
PTZ_API void ptz_port_client_init_dbus (PTZPortClient *port);

/* The client port's slots, exported for subclasses and for drivers that
 * call them by name.  Bindings reach them through ptz_port_open() and the
 * other invoker functions. */

/**
 * ptz_port_client_open: (skip)
 * @port: a client port
 *
 * The client port's open slot: see `ptz_port_open()`.
 *
 * Returns: the socket descriptor, or -1 on failure
 */
PTZ_API gint ptz_port_client_open (PTZPort *port);

/**
 * ptz_port_client_close: (skip)
 * @port: a client port
 *
 * The client port's close slot: see `ptz_port_close()`.
 *
 * Returns: 0 on success, negative when closing the socket failed
 */
PTZ_API gint ptz_port_client_close (PTZPort *port);

/**
 * ptz_port_client_read: (skip)
 * @port: a client port
 * @buffer: where the data goes
 * @size: the size of @buffer
 * @request: ignored
 * @timeout_ms: the longest wait for data
 *
 * The client port's read slot: see `ptz_port_read()`.
 *
 * Returns: the number of bytes read, 0 when none arrived, -1 on failure
 */
PTZ_API gint ptz_port_client_read (PTZPort *port, guint8 *buffer, guint size, guint request,
                                   gint timeout_ms);

/**
 * ptz_port_client_write: (skip)
 * @port: a client port
 * @buffer: the bytes
 * @size: the number of bytes
 * @request: ignored
 * @timeout_ms: the longest wait for the socket
 *
 * The client port's write slot, which sends a data message while the port
 * is locked: see `ptz_port_write()`.
 *
 * Returns: the number of bytes written, or -1 on failure
 */
PTZ_API gint ptz_port_client_write (PTZPort *port, const guint8 *buffer, guint size,
                                    guint request, gint timeout_ms);

/**
 * ptz_port_client_lock: (skip)
 * @port: a client port
 * @lock_type: the driver's lock type
 * @async_buf: (nullable): receives data pushed while waiting
 * @async_size: the size of @async_buf
 * @async_len: (nullable): bytes in @async_buf, on entry and on return
 *
 * The client port's lock slot, the lock handshake: see `ptz_port_lock()`.
 *
 * Returns: %TRUE when the daemon granted the lock
 */
PTZ_API gboolean ptz_port_client_lock (PTZPort *port, gint lock_type, guint8 *async_buf,
                                       guint async_size, guint *async_len);

/**
 * ptz_port_client_unlock: (skip)
 * @port: a client port
 *
 * The client port's unlock slot, which sends the release: see
 * `ptz_port_unlock()`.
 */
PTZ_API void ptz_port_client_unlock (PTZPort *port);

/**
 * ptz_port_client_config: (skip)
 * @base: a client port
 * @config: the record, borrowed until close
 *
 * The client port's config slot: see `ptz_port_config()`.
 */
PTZ_API void ptz_port_client_config (PTZPort *base, const PTZPortConfig *config);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortClient, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_CLIENT_H */
