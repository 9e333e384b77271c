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

/**
 * PTZPortRemote:
 * @port: the TCP port when not auto-configured; property #PTZPortRemote:port
 * @auto_conf: %TRUE when the auto-configuration script names the server;
 *   property #PTZPortRemote:auto-conf
 * @server_addr: the server's host; property #PTZPortRemote:server-addr
 * @auth_key: the authentication key, empty for none; property
 *   #PTZPortRemote:auth-key
 * @config_record: (skip): the field `config` in C: the port's own copy of
 *   the record of the last `ptz_port_config()`, sent at every open
 * @pending: payload bytes of the current incoming message not read yet
 * @dbus_server: the port's publication on the system bus, owned
 *
 * A port on a remote PTZ server, reached over TCP.  `ptz_port_remote_new()`
 * reads the group `RemotePort.R<index>` of the settings store (keys
 * `AuthenticationKey`, `Host`, `AutoConf`, `Port`); without a key it falls
 * back to the key file `PTZPORT_AUTH_KEY_FILE`.  `ptz_port_open()` connects,
 * answers the server's challenge with the HMAC-SHA1 digest of the key and
 * sends the stored record; the lock handshake and data messages follow the
 * client port's.  The port is published as
 * `com.korvi.PTZ.Port.Remote.R<index>` (interface
 * "com.korvi.PTZ.Port.Remote"): `Port`, `ServerAddr` and `AutoConf`
 * readable and writable, `AuthKey` write-only.  A write of the port, the
 * address or the key reopens a port that is open or whose last open failed
 * on authentication.  The key is never logged.
 *
 * With `TLS=yes` in its settings group (property #PTZPortRemote:tls) the
 * connection runs inside TLS 1.3: the server's certificate is verified
 * against `TLSCAFile` and must name `TLSServerName` (default: the server
 * address), and `TLSCertFile` with `TLSKeyFile` give the port a client
 * certificate.  The HMAC-SHA1 exchange runs unchanged inside the session.
 */
struct _PTZPortRemote {
  PTZPort parent_instance;

  gint port;                            /* TCP port when not auto-configured */
  gboolean auto_conf;                   /* TRUE: the server comes from the script */
  gchar *server_addr;                   /* owned */
  gchar *auth_key;                      /* owned; empty when there is no key */
#ifndef __GI_SCANNER__
  PTZPortConfig *config;                /* owned copy, sent at every open */
#else
  /* Bindings see the field under another name, so that config stays the
   * method of every port. */
  PTZPortConfig *config_record;
#endif
  guint pending;                        /* payload bytes of the current message not read */
  PTZPortDBusServer *dbus_server;       /* owned */
};

/**
 * PTZPortRemoteClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortRemote.
 */
struct _PTZPortRemoteClass {
  PTZPortClass parent_class;
};

/**
 * PTZPortRemote:port:
 *
 * The TCP port of the server when #PTZPortRemote:auto-conf is off,
 * 1024 to 65535; the port index is added to the settings value.
 */
/**
 * PTZPortRemote:server-addr:
 *
 * The server's host name or address when #PTZPortRemote:auto-conf is off.
 */
/**
 * PTZPortRemote:auth-key:
 *
 * The key of the HMAC-SHA1 challenge answer; empty for none.  Never
 * logged, and write-only on the bus.
 */
/**
 * PTZPortRemote:auto-conf:
 *
 * Whether the auto-configuration script (`PTZPORT_AUTOCONF_SCRIPT`) names
 * the server, on TCP port 5555.
 */
/**
 * PTZPortRemote:tls:
 *
 * Whether the connection runs inside TLS 1.3 (settings key `TLS`).  An
 * open with TLS and no #PTZPortRemote:tls-ca-file fails: the server is
 * always verified.  The TLS properties take effect at the next open.
 */
/**
 * PTZPortRemote:tls-ca-file:
 *
 * PEM file of the CA certificates the server's certificate must come
 * from (settings key `TLSCAFile`).
 */
/**
 * PTZPortRemote:tls-cert-file:
 *
 * PEM certificate chain the port shows the server, with
 * #PTZPortRemote:tls-key-file (settings key `TLSCertFile`); empty for none.
 */
/**
 * PTZPortRemote:tls-key-file:
 *
 * PEM private key of #PTZPortRemote:tls-cert-file (settings key
 * `TLSKeyFile`), read by the key-file rules: group and others must have
 * no access to it.
 */
/**
 * PTZPortRemote:tls-server-name:
 *
 * The name the server's certificate must hold (settings key
 * `TLSServerName`): an IP address, matched as one, or a DNS name, also
 * sent as the server name indication.  Empty: the server address, or
 * with #PTZPortRemote:auto-conf the address connected to.
 */

/**
 * ptz_port_remote_get_type:
 *
 * Registers "PTZPortRemote" on the first call.
 *
 * Returns: the type of #PTZPortRemote
 */
PTZ_API GType ptz_port_remote_get_type (void);

/**
 * ptz_port_remote_new:
 * @index: the remote index
 *
 * A closed remote port with its settings from `RemotePort.R<index>`,
 * published on the bus as `com.korvi.PTZ.Port.Remote.R<index>`.
 *
 * Returns: (transfer full) (type PTZPortRemote): the new port; release it
 *   with `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_remote_new (gint index);

/* The remote port's slots, exported for drivers that call them by name.
 * Bindings reach them through ptz_port_open() and the other invokers. */

/**
 * ptz_port_remote_open: (skip)
 * @port: a remote port
 *
 * The remote port's open slot: see `ptz_port_open()`.
 *
 * Returns: the socket descriptor, or -1 on failure
 */
PTZ_API gint ptz_port_remote_open (PTZPort *port);

/**
 * ptz_port_remote_close: (skip)
 * @port: a remote port
 *
 * The remote port's close slot: see `ptz_port_close()`.
 *
 * Returns: 0 on success, negative when closing the socket failed
 */
PTZ_API gint ptz_port_remote_close (PTZPort *port);

/**
 * ptz_port_remote_read: (skip)
 * @port: a remote port
 * @buffer: where the data goes
 * @size: the size of @buffer
 * @request: ignored
 * @timeout_ms: the longest wait for data
 *
 * The remote port's read slot: see `ptz_port_read()`.
 *
 * Returns: the number of bytes read, 0 when none arrived, -1 on failure
 */
PTZ_API gint ptz_port_remote_read (PTZPort *port, guint8 *buffer, guint size, guint request,
                                   gint timeout_ms);

/**
 * ptz_port_remote_write: (skip)
 * @port: a remote port
 * @buffer: the bytes
 * @size: the number of bytes
 * @request: ignored
 * @timeout_ms: the longest wait for the socket
 *
 * The remote port's write slot, one data message: see `ptz_port_write()`.
 *
 * Returns: the number of bytes written, or -1 on failure
 */
PTZ_API gint ptz_port_remote_write (PTZPort *port, const guint8 *buffer, guint size,
                                    guint request, gint timeout_ms);

/**
 * ptz_port_remote_create_auto_conf_socket: (skip)
 * @address: receives a new copy of the server's socket address; free it
 *   with `g_free()`
 * @address_length: receives the address's size
 *
 * A new non-blocking TCP socket, not connected, for the server that the
 * auto-configuration script names, on TCP port 5555.  C only: it hands
 * back a `struct sockaddr`.
 *
 * Returns: the socket, or -1 on failure
 */
PTZ_API gint ptz_port_remote_create_auto_conf_socket (gpointer *address,
                                                      socklen_t *address_length);

/**
 * ptz_port_remote_create_parameter_conf_socket: (skip)
 * @host: the server's host name or address
 * @tcp_port: the server's TCP port
 * @address: receives a new copy of the server's socket address; free it
 *   with `g_free()`
 * @address_length: receives the address's size
 *
 * A new non-blocking TCP socket, not connected, for @host and @tcp_port.
 * C only: it hands back a `struct sockaddr`.
 *
 * Returns: the socket, or -1 on failure
 */
PTZ_API gint ptz_port_remote_create_parameter_conf_socket (const gchar *host, gint tcp_port,
                                                           gpointer *address,
                                                           socklen_t *address_length);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortRemote, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_REMOTE_H */
