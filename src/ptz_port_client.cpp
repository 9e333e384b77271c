// PTZPortClient: a port owned by the local port-manager daemon.
#include "ptz_port_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ptz_bus_link.h"
#include "ptz_log.h"
#include "ptz_port_protocol_private.h"
#include "ptz_paths.h"
#include "ptz_port_guard.h"
#include "ptz_port_protocol.h"
#include "ptz_raii.h"

#include "ptz_port_failure.h"

// Gives the port operations (open, close, read, write, lock, unlock, config) by talking to the
// port manager over a Unix socket, and asks it over D-Bus to enable its server. Config comes
// first: it makes the proxy if needed, sets the property and keeps the record that open then sends
// after its connect request. Write requires a lock, while lock and write each try one close and
// open when their first send fails. The port's fd, lock state and pending count are shared by
// these calls, and the PortCall guard at the head of each operation has to let the same thread in
// again, because they call one another.
G_DEFINE_TYPE (PTZPortClient, ptz_port_client, PTZ_TYPE_PORT)

namespace {

// Limits the sending of a lock or release request. Writes use the caller's timeout instead. A lock
// that has to reopen sends its request twice, each time with this limit.
constexpr gint kSendTimeoutMs = 1000;
constexpr guint kConnectAnswerRetries = 40;
constexpr guint kLockAnswerRetries = 30;
constexpr gsize kSocketPathSize = 4096;

// The proxy is made on the standard properties interface because its Set method is what config
// calls. The manager interface and the property name travel as arguments of that call.
constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char *kManagerInterface = "com.korvi.PTZ.Port.Manager";
constexpr const char *kEnabledProperty = "PtzServerEnabled";

// Shared by every client port of the process: whether the next failed
// reopen is reported.  Re-armed by any successful reopen.
gboolean report_bad_config = TRUE;

// The COM port number the daemon's port index stands for.
gint com_port_number (gint port_index)
{
  // Index 0 is reported as COM 2 and index 1 as COM 3. Any other index gives -1, which is used in
  // a log text and not to choose a device.
  switch (port_index) {
  case 0:
    return 2;
  case 1:
    return 3;
  default:
    return -1;
  }
}

// Returns a connected non-blocking socket that the caller owns, or -1. The path is the fixed
// prefix followed by the index, so index 1 gives the prefix with "1" at its end.
gint ptz_port_client_open_unix_socket (gint port_index)
{
  static const char *const self = "ptz_port_client_open_unix_socket";

  char path[kSocketPathSize];
  const std::string prefix = ptz::fixed_path (ptz::FixedPath::PortManagerSocket);
  const int needed = g_snprintf (path, sizeof path, "%s%d", prefix.c_str (), port_index);
  // g_snprintf returns the length the whole text needs, without the terminating zero. A result of
  // 4095 just fits the 4096 bytes, while 4096 already means a cut path, which could name another
  // socket.
  if (needed < 0 || static_cast<gsize> (needed) >= sizeof path) {
    ptz::log (LOG_ERR, "%s: Listen_socket_path too short(truncated).", self);
    errno = ENAMETOOLONG;
    return -1;
  }

  // UniqueFd closes the socket on each early return below. SOCK_CLOEXEC keeps a program started by
  // this process from inheriting the socket and holding the connection open.
  ptz::UniqueFd fd (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid ()) {
    ptz::log (LOG_ERR, "%s: Could not open client socket!", self);
    return -1;
  }
  const int flags = fcntl (fd.get (), F_GETFL);
  if (flags < 0) {
    ptz::log (LOG_ERR, "%s: Failed to get client socket flags.", self);
    return -1;
  }
  if (fcntl (fd.get (), F_SETFL, flags | O_NONBLOCK) < 0) {
    ptz::log (LOG_ERR, "%s: Failed to set client socket to O_NONBLOCK", self);
    return -1;
  }

  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const gsize path_length = static_cast<gsize> (needed);
  // sun_path is far smaller than the buffer above, 108 bytes on Linux, so a path that passed the
  // first check can still fail here. The comparison leaves room for the terminating zero that the
  // copy takes along.
  if (path_length >= sizeof address.sun_path) {
    ptz::log (LOG_ERR, "%s: Server_addr.sun_path too short(truncated).", self);
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy (address.sun_path, path, path_length + 1);

  // Non-blocking: a refused or still pending connection is a failure.
  if (connect (fd.get (), reinterpret_cast<const sockaddr *> (&address), sizeof address) != 0) {
    // Logging may change errno, so the value is saved first and put back before the return. Open
    // reads it to build the message it records on the port.
    const int error_number = errno;
    ptz::log (LOG_ERR, "%s: errno=%d, %s", self, error_number, strerror (error_number));
    ptz::log (LOG_ERR, "%s: Unable to connect to port_manager '%s'.", self, path);
    errno = error_number;
    return -1;
  }
  // Gives up ownership, so the destructor does not close the socket that is being returned.
  return fd.release ();
}

// Closes and opens the port through its class, so overrides in a subclass are used, and returns
// TRUE when the open succeeded. The old connection is gone even when this fails.
gboolean ptz_port_client_reopen (PTZPort *port)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  klass->close (port);
  if (klass->open (port) != -1) {
    report_bad_config = TRUE;
    return TRUE;
  }
  // One warning covers a run of failures. If port 0 fails, COM 2 is logged; if port 1 then fails,
  // nothing is logged until some reopen has succeeded.
  if (report_bad_config) {
    ptz::log (LOG_WARNING, "COM Port %d not correctly configured",
              com_port_number (PTZ_PORT_CLIENT (port)->port_index));
    report_bad_config = FALSE;
  }
  return FALSE;
}

gboolean client_new_proxy (PTZPortClient *self, GDBusProxyFlags flags, GDBusInterfaceInfo *info,
                           const gchar *name, const gchar *object_path,
                           const gchar *interface_name, GCancellable *cancellable,
                           GError **error)
{
  // Without a bus connection there is nothing to make a proxy on; say so
  // through the error instead of handing GIO a NULL connection.
  if (self->connection == nullptr) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                         "Not connected to the system bus");
    return FALSE;
  }
  // This blocks until the proxy is made or fails. On failure GIO returns NULL and fills in the
  // error, so the proxy field is null exactly when FALSE is returned.
  self->proxy = g_dbus_proxy_new_sync (self->connection, flags, info, name, object_path,
                                       interface_name, cancellable, error);
  return self->proxy != nullptr;
}

GVariant *client_proxy_call (PTZPortClient *self, const gchar *method_name, GVariant *parameters,
                             GDBusCallFlags flags, gint timeout_ms, GCancellable *cancellable,
                             GError **error)
{
  if (self->proxy == nullptr) {
    // g_dbus_proxy_call_sync would consume a floating parameters variant, so this path has to do
    // the same or the variant would leak. If the caller holds a full reference, the added one is
    // dropped again and the caller's stays.
    if (parameters != nullptr)
      g_variant_unref (g_variant_ref_sink (parameters));
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "No proxy");
    return nullptr;
  }
  return g_dbus_proxy_call_sync (self->proxy, method_name, parameters, flags, timeout_ms,
                                 cancellable, error);
}

void client_free_proxy (PTZPortClient *self)
{
  g_clear_object (&self->proxy);
}

// Close and finalize both let go of the proxy that config made.
void drop_proxy (PTZPortClient *self)
{
  // The flag is set from the result of new_proxy, so free_proxy runs once for each proxy config
  // made, and a second call does nothing.
  if (self->proxy_created) {
    PTZ_PORT_CLIENT_GET_CLASS (self)->free_proxy (self);
    self->proxy_created = FALSE;
  }
}

// After a restart of the system bus the connection the port took, and the
// proxy made on it, are closed: the port takes the library's connection
// once the library has a live one again, and makes its proxy again.  While
// the library is still between connections the port keeps the closed one,
// so the next config looks again (a port left without any connection would
// never look again).  A port that had no connection from the start takes
// the library's as soon as there is one.
void follow_bus_restart (PTZPortClient *self)
{
  if (self->connection != nullptr && !g_dbus_connection_is_closed (self->connection))
    return;
  // The smart pointer holds this reference, so the early return below drops it. On success release
  // hands it to the port, which gives it up in finalize or at the next change of connection.
  ptz::GObjectPtr<GDBusConnection> now (ptz::bus::connection ());
  if (!now || g_dbus_connection_is_closed (now.get ()))
    return;
  drop_proxy (self);
  g_clear_object (&self->connection);
  self->connection = now.release ();
}

} // namespace

void ptz_port_client_init_dbus (PTZPortClient *port)
{
  port->proxy = nullptr;
  ptz::ErrorSlot error;
  // A failure here is logged and leaves the connection null. The port can still be used: config
  // looks for a connection again, and the socket does not depend on the bus.
  port->connection = ptz::bus::get (error.out ());
  if (port->connection == nullptr)
    ptz::log (LOG_ERR, "%s: Could not connect to the bus (%s)", "ptz_port_client_init_dbus",
              error.message ());
}

void ptz_port_client_config (PTZPort *base, const PTZPortConfig *config)
{
  const ptz::PortCall one_thread (base);
  if (!one_thread.entered ())
    return;
  g_return_if_fail (PTZ_IS_PORT (base));
  g_return_if_fail (config != NULL);
  static const char *const self_name = "ptz_port_client_config";
  PTZPortClient *self = PTZ_PORT_CLIENT (base);
  PTZPortClientClass *klass = PTZ_PORT_CLIENT_GET_CLASS (self);

  // Both names carry the daemon's port index, not the COM number: index 0 gives P0 in the bus name
  // and in the object path, although that port is logged as COM 2.
  ptz::GCharPtr bus_name (g_strdup_printf ("com.korvi.PTZ.Port.P%d.Manager", self->port_index));
  ptz::GCharPtr object_path (g_strdup_printf ("/com/korvi/PTZ/Port/P%d/Manager", self->port_index));

  // This has to come before the null check below. When it drops a proxy made on a closed
  // connection, that check then makes a new one on the live connection.
  follow_bus_restart (self);
  if (self->proxy == nullptr) {
    ptz::ErrorSlot error;
    self->proxy_created
        = klass->new_proxy (self, G_DBUS_PROXY_FLAGS_NONE, nullptr, bus_name.get (),
                            object_path.get (), kPropertiesInterface, nullptr, error.out ());
    if (error)
      ptz::log (LOG_ERR, "%s: No connection to the proxy (%s)", self_name, error.message ());
    // Without a proxy the server cannot be enabled, but the record is still kept so that a later
    // open can send it.
    if (!self->proxy_created) {
      self->config = config;
      return;
    }
  }

  // Set takes the interface, the property and the value as a variant, hence "(ssv)". The timeout
  // of -1 selects the proxy's default. A failed call is logged and does not stop the record from
  // being kept.
  ptz::ErrorSlot error;
  ptz::GVariantPtr reply (klass->proxy_call (
      self, "Set",
      g_variant_new ("(ssv)", kManagerInterface, kEnabledProperty, g_variant_new_boolean (TRUE)),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out ()));
  if (error)
    ptz::log (LOG_ERR, "%s: Failed to enable PTZServer (%s)", self_name, error.message ());
  // The pointer is stored, not a copy, so the record has to stay alive until open has sent it or
  // the field is replaced.
  self->config = config;
}

gint ptz_port_client_open (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  static const char *const self_name = "ptz_port_client_open";
  PTZPortClient *self = PTZ_PORT_CLIENT (port);
  gint status;

  // A negative index means that no COM port is selected. Open then fails, read and write return 0,
  // and close leaves the descriptor and the record alone.
  if (self->port_index < 0) {
    ptz::log (LOG_WARNING, "%s: no COM Port selected", self_name);
    ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "%s: no COM Port selected", self_name);
    status = MSG_STATUS_FAILED;
    close_fd (&port->fd);
  } else {
    port->fd = ptz_port_client_open_unix_socket (self->port_index);
    if (port->fd < 0) {
      // Taken before the log call, which may overwrite errno.
      const int error = errno;
      ptz::log (LOG_WARNING, "%s: Failed to open_socket", self_name);
      ptz::port_fail (port, PTZ_PORT_ERROR_IO,
                      "%s: cannot connect to the port manager of port %d: %s", self_name,
                      self->port_index, g_strerror (error));
      status = MSG_STATUS_FAILED;
      close_fd (&port->fd);
    } else {
      // The daemon reads the configuration before it answers the connect
      // request; no link exchange happens here, so a challenge fails.
      const char *step = "sending the connect request";
      status = send_connect_req (port->fd);
      // A step runs only if the one before it succeeded, so on failure the step text still names
      // the exchange that went wrong.
      if (status == MSG_STATUS_OK) {
        step = "sending the configuration record";
        status = send_config_req (port->fd, self->config);
      }
      if (status == MSG_STATUS_OK) {
        step = "the connect answer";
        status = get_connect_resp (port->fd, nullptr, nullptr, kConnectAnswerRetries);
      }
      if (status != MSG_STATUS_OK) {
        ptz::fail_with_status (port, self_name, step, status);
        close_fd (&port->fd);
      }
    }
  }

  // Both successful and failed opens reach this line, so the port status follows the outcome of
  // the last attempt. The return value is the descriptor, and reopen counts anything but -1 as
  // success, so the failure branches rely on close_fd to leave -1 there.
  PTZ_PORT_GET_CLASS (port)->set_status (port,
                                         ptz_port_protocol_message_status_to_port_status (status));
  return port->fd;
}

gint ptz_port_client_close (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  PTZPortClient *self = PTZ_PORT_CLIENT (port);
  gint result = 0;

  // The proxy goes away with the connection to the daemon, so the next config makes a new one. The
  // bus connection itself is kept until finalize.
  drop_proxy (self);
  if (self->port_index >= 0) {
    result = close_fd (&port->fd);
    self->config = nullptr;
  }
  // The count belongs to the stream that was just closed. Carried over, it would make read
  // misjudge the data of the next connection.
  self->pending = 0;
  PTZ_PORT_GET_CLASS (port)->set_status (port, PTZ_PORT_STATUS_CLOSED);
  return result;
}

gboolean ptz_port_client_lock (PTZPort *port, gint lock_type, guint8 *async_buf,
                               guint async_size, guint *async_len)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return FALSE;
  static const char *const self_name = "ptz_port_client_lock";
  if (port == nullptr) {
    ptz::log (LOG_ERR, "%s: Port does not exist", self_name);
    return FALSE;
  }
  PTZPortClient *self = PTZ_PORT_CLIENT (port);

  // A lock of the same type that is already held succeeds without any exchange with the daemon,
  // and async_buf and async_len are left untouched. A different type is logged and then requested
  // like a new lock.
  if (port->locked) {
    if (port->lock_type == lock_type)
      return TRUE;
    ptz::log (LOG_WARNING, "%s, Locking with different lock types!", self_name);
  }

  // A failed send may mean that the daemon has dropped the connection, so the port is reopened
  // once and the request sent again. There is no third attempt.
  bool sent = send_lock_req (port->fd, lock_type, kSendTimeoutMs) == MSG_STATUS_OK;
  if (!sent && ptz_port_client_reopen (port))
    sent = send_lock_req (port->fd, lock_type, kSendTimeoutMs) == MSG_STATUS_OK;
  if (!sent) {
    // A failed reopen has recorded its own cause.
    if (port->fd >= 0)
      ptz::fail_with_status (port, self_name, "sending the lock request", MSG_STATUS_FAILED);
  } else {
    // The lock answer can come with serial data, which goes to the caller's async buffer. The
    // pending count filled in here is the same one that read later passes to read_from_server.
    const gint status = get_lock_resp (port->fd, lock_type, async_buf, async_size, async_len,
                                       &self->pending, kLockAnswerRetries, nullptr);
    if (status == MSG_STATUS_OK) {
      port->lock_type = lock_type;
      port->locked = TRUE;
      return TRUE;
    }
    ptz::fail_with_status (port, self_name, ptz::kLockAnswerStep, status);
  }

  // Reached when the request could not be sent or the answer was not OK. The release sent by
  // unlock covers the case where the daemon did take the request, and a zero async_len tells the
  // caller that no bytes came with it.
  port->locked = FALSE;
  self->pending = 0;
  PTZ_PORT_GET_CLASS (port)->unlock (port);
  if (async_len != nullptr)
    *async_len = 0;
  return FALSE;
}

void ptz_port_client_unlock (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return;
  if (port == nullptr) {
    ptz::log (LOG_ERR, "%s: Port does not exist", "ptz_port_client_unlock");
    return;
  }
  // The local state is cleared before the release is sent, and the result of the send is ignored.
  // The port therefore counts as unlocked here even if the daemon never receives the message.
  port->lock_type = PTZ_PORT_LOCK_RELEASE;
  port->locked = FALSE;
  send_lock_req (port->fd, PTZ_PORT_LOCK_RELEASE, kSendTimeoutMs);
}

gint ptz_port_client_read (PTZPort *port, guint8 *buffer, guint size, guint, gint timeout_ms)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  PTZPortClient *self = PTZ_PORT_CLIENT (port);
  if (self->port_index < 0) {
    ptz::log (LOG_WARNING, "read: no COM Port selected");
    return 0;
  }
  // An empty read returns 0 at once, without touching the socket or waiting for the timeout.
  if (size == 0)
    return 0;
  return ptz::read_from_server (port, "ptz_port_client_read", buffer, size, timeout_ms,
                               &self->pending, nullptr);
}

gint ptz_port_client_write (PTZPort *port, const guint8 *buffer, guint size, guint,
                            gint timeout_ms)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  PTZPortClient *self = PTZ_PORT_CLIENT (port);
  if (self->port_index < 0) {
    ptz::log (LOG_WARNING, "write: no COM Port selected");
    return 0;
  }
  if (size == 0)
    return 0;
  // The lock is checked before the size limit and before anything is sent, so a write without a
  // lock leaves the connection as it was.
  if (!port->locked) {
    ptz::log (LOG_ERR, "%s: The port is not locked", "ptz_port_client_write");
    ptz::port_fail (port, PTZ_PORT_ERROR_NOT_LOCKED, "%s: the port is not locked",
                    "ptz_port_client_write");
    return -1;
  }
  // One data message carries at most 65535 bytes: its length field has 16
  // bits, and a longer write would put a wrong length on the wire.
  if (size > PTZ_PORT_MSG_MAX_PAYLOAD) {
    ptz::log (LOG_ERR, "%s: %u bytes exceed the largest data message (%u bytes)",
              "ptz_port_client_write", size, static_cast<guint> (PTZ_PORT_MSG_MAX_PAYLOAD));
    ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED,
                    "%s: %u bytes exceed the largest data message (%u bytes)",
                    "ptz_port_client_write", size, static_cast<guint> (PTZ_PORT_MSG_MAX_PAYLOAD));
    return -1;
  }
  // Anything but a full send counts as a failure. If 4 of 10 bytes went out, the port is reopened
  // and all 10 are sent again from the start, since the new connection cannot continue a message
  // cut off on the old one.
  if (send_serial_data (port->fd, buffer, size, timeout_ms, MSG_SERIAL_DATA)
      == static_cast<gint> (size))
    return static_cast<gint> (size);
  // A failed reopen has recorded its own cause.
  if (!ptz_port_client_reopen (port))
    return -1;
  const gint sent = send_serial_data (port->fd, buffer, size, timeout_ms, MSG_SERIAL_DATA);
  // Only a negative result is recorded as an error. A short second send is returned as it is, so
  // callers have to compare the result with size.
  if (sent < 0)
    ptz::fail_with_status (port, "ptz_port_client_write", "sending the data", MSG_STATUS_FAILED);
  return sent;
}

void ptz_port_client_finalize (GObject *object)
{
  PTZPortClient *self = PTZ_PORT_CLIENT (object);
  // The proxy is released through the class while the object is still whole. The parent's finalize
  // comes last, because the instance must not be used after it.
  drop_proxy (self);
  g_clear_object (&self->connection);
  G_OBJECT_CLASS (ptz_port_client_parent_class)->finalize (object);
}

static void ptz_port_client_class_init (PTZPortClientClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);
  G_OBJECT_CLASS (klass)->finalize = ptz_port_client_finalize;
  port_class->open = ptz_port_client_open;
  port_class->close = ptz_port_client_close;
  port_class->read = ptz_port_client_read;
  port_class->write = ptz_port_client_write;
  port_class->lock = ptz_port_client_lock;
  port_class->unlock = ptz_port_client_unlock;
  port_class->config = ptz_port_client_config;
  // Config and drop_proxy reach these D-Bus steps through the class, so a subclass can replace the
  // proxy handling without touching the socket code.
  klass->new_proxy = client_new_proxy;
  klass->proxy_call = client_proxy_call;
  klass->init_dbus = ptz_port_client_init_dbus;
  klass->free_proxy = client_free_proxy;
}

static void ptz_port_client_init (PTZPortClient *self)
{
  self->config = nullptr;
  self->connection = nullptr;
  self->proxy_created = FALSE;
  self->pending = 0;
  // While an instance init runs, GObject points the instance at the class of that init's own type.
  // This therefore calls the slot of PTZPortClient's class, even when a subclass is being created.
  PTZ_PORT_CLIENT_GET_CLASS (self)->init_dbus (self);
}

PTZPort *ptz_port_client_new (gint port_index)
{
  PTZPortClient *self = PTZ_PORT_CLIENT (g_object_new (PTZ_TYPE_PORT_CLIENT, nullptr));
  // The index is set after g_object_new, so the init code above runs while the field is still zero
  // and must not depend on it. No socket is opened here; that waits for open.
  self->port_index = port_index;
  self->pending = 0;
  return PTZ_PORT (self);
}
