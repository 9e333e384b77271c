// PTZPortRemote: a port on a remote PTZ server over TCP, authenticated by
// an HMAC-SHA1 digest of the server's challenge.
#include "ptz_port_remote.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_paths.h"
#include "ptz_port_guard.h"
#include "ptz_port_protocol.h"
#include "ptz_port_protocol_private.h"
#include "ptz_port_remote_tls.h"
#include "ptz_properties.h"
#include "ptz_raii.h"
#include "ptz_port_failure.h"
#include "ptz_secret_file.h"
#include "ptzmirel_common.h"

// The TLS part of the port lives in private data, so that the instance
// structure stays as drivers know it.
typedef struct {
  ptz::RemoteTls *tls; /* owned */
} PTZPortRemotePrivate;

G_DEFINE_TYPE_WITH_PRIVATE (PTZPortRemote, ptz_port_remote, PTZ_TYPE_PORT)

namespace {

enum {
  PROP_0,
  PROP_PORT,
  PROP_SERVER_ADDR,
  PROP_AUTH_KEY,
  PROP_AUTO_CONF,
  PROP_TLS,
  PROP_TLS_CA_FILE,
  PROP_TLS_CERT_FILE,
  PROP_TLS_KEY_FILE,
  PROP_TLS_SERVER_NAME,
  N_PROPERTIES
};

GParamSpec *properties[N_PROPERTIES];

constexpr gint kDefaultTcpPort = 5555;
constexpr const char *kAutoConfService = "5555";
constexpr const char *kDefaultServerAddr = "0.0.0.0";
constexpr const char *kGroupPrefix = "RemotePort.R";

// The key can be written over the bus but never read back through it.
constexpr const char *kInterfaceXml
    = "<node>"
      "  <interface name='com.korvi.PTZ.Port.Remote'>"
      "    <property name='AuthKey' type='s' access='write'/>"
      "    <property name='Port' type='i' access='readwrite'/>"
      "    <property name='ServerAddr' type='s' access='readwrite'/>"
      "    <property name='AutoConf' type='b' access='readwrite'/>"
      "  </interface>"
      "</node>";

constexpr gint kConnectWaitMs = 1000;
constexpr gint kFailedConnectCostMs = 3000;
constexpr guint kAnswerRetries = 10;
constexpr gint kLockWriteTimeoutMs = 5000;
constexpr guint kLockAnswerRetries = 5;
constexpr size_t kAutoConfHostMax = 63;

// Report the next failed connect.  Shared by every remote port of the
// process; cleared by a failure, set again by any successful connect.
std::atomic<bool> report_connect_error{ true };

using AddrInfoPtr = std::unique_ptr<addrinfo, ptz::FreeWith<addrinfo, freeaddrinfo>>;

// Keys are wiped before their memory goes back to the allocator.
void free_key (gchar *key)
{
  if (key == nullptr)
    return;
  explicit_bzero (key, strlen (key));
  g_free (key);
}

// The fallback authentication key of the deployment: the key of the key
// file as every reader of key files takes it (ptz_secret_file.h), the
// first line without its line end.  A missing file means no key; a file
// that group or others have access to is not trusted.
gchar *read_fallback_key ()
{
  static constexpr const char *kFunction = "ptz_port_remote_read_fallback_key";
  const std::string path = ptz::fixed_path (ptz::FixedPath::AuthKeyFile);
  ptz::SecretFile file;
  switch (file.read (path)) {
  case ptz::SecretRead::Ok:
    break;
  case ptz::SecretRead::Missing:
    return g_strdup ("");
  case ptz::SecretRead::CannotOpen:
    ptz::log (LOG_WARNING, "%s: Cannot open authentication key file %s: %s", kFunction,
              path.c_str (), g_strerror (file.error_number ()));
    return g_strdup ("");
  case ptz::SecretRead::NotRegular:
    ptz::log (LOG_WARNING, "%s: Ignoring authentication key file %s: not a regular file",
              kFunction, path.c_str ());
    return g_strdup ("");
  case ptz::SecretRead::Exposed:
    ptz::log (LOG_WARNING,
              "%s: Ignoring authentication key file %s: readable by group or others",
              kFunction, path.c_str ());
    return g_strdup ("");
  case ptz::SecretRead::TooLarge:
    ptz::log (LOG_WARNING,
              "%s: Ignoring authentication key file %s: larger than %" G_GSIZE_FORMAT " bytes",
              kFunction, path.c_str (), ptz::kSecretFileMax);
    return g_strdup ("");
  case ptz::SecretRead::ReadFailed:
    ptz::log (LOG_WARNING, "%s: Cannot read authentication key file %s: %s", kFunction,
              path.c_str (), g_strerror (file.error_number ()));
    return g_strdup ("");
  case ptz::SecretRead::NoKey:
    ptz::log (LOG_WARNING, "%s: Ignoring authentication key file %s: holds no key", kFunction,
              path.c_str ());
    return g_strdup ("");
  case ptz::SecretRead::NotText:
    ptz::log (LOG_WARNING,
              "%s: Ignoring authentication key file %s: holds a NUL byte; the key is text",
              kFunction, path.c_str ());
    return g_strdup ("");
  }
  return g_strndup (file.key ().data (), file.key_size ());
}

// A key in the settings store is as secret as the key file: the first
// port of the process to take one from a settings file that group or
// others can read says so (the key is still used).
void warn_if_stored_key_exposed ()
{
  static std::atomic<bool> warned { false };
  const std::string path = ptz::fixed_path (ptz::FixedPath::SettingsFile);
  struct stat info {};
  if (stat (path.c_str (), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0)
    return;
  if (!warned.exchange (true))
    ptz::log (LOG_WARNING,
              "%s: settings file %s holds an authentication key and is readable by group or "
              "others",
              "ptz_port_remote_new", path.c_str ());
}

// Resolves HOST:SERVICE and makes a non-blocking socket for the first
// address.  WHAT ends the resolver and socket messages, FUNCTION names
// the caller in the descriptor-flag messages.
gint make_socket (const gchar *host, const gchar *service, gpointer *address,
                  socklen_t *address_length, const char *what, const char *function)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  if (getaddrinfo (host, service, &hints, &found) != 0 || found == nullptr) {
    ptz::log (LOG_ERR, "getaddrinfo() failed, unable to %s", what);
    return -1;
  }
  AddrInfoPtr results (found);

  // Close-on-exec, so that commands the process starts later do not
  // inherit the connection.
  ptz::UniqueFd fd (socket (found->ai_family, found->ai_socktype | SOCK_CLOEXEC,
                            found->ai_protocol));
  if (!fd.valid ()) {
    ptz::log (LOG_ERR, "socket() failed, unable to %s", what);
    return -1;
  }
  int flags = fcntl (fd.get (), F_GETFL);
  if (flags < 0) {
    ptz::log (LOG_ERR, "%s: Failed to get file descriptor flags.", function);
    return -1;
  }
  if (fcntl (fd.get (), F_SETFL, flags | O_NONBLOCK) < 0) {
    ptz::log (LOG_ERR, "%s: Failed to set file descriptor to O_NONBLOCK.", function);
    return -1;
  }

  *address_length = found->ai_addrlen;
  *address = g_memdup2 (found->ai_addr, found->ai_addrlen);
  return fd.release ();
}

void sleep_until (gint64 deadline_us)
{
  for (gint64 left = deadline_us - g_get_monotonic_time (); left > 0;
       left = deadline_us - g_get_monotonic_time ())
    g_usleep (static_cast<gulong> (left));
}

// Connects the non-blocking socket, giving the handshake at most one
// second and going on as soon as it completes.  A failed attempt costs
// three seconds in all, so that a driver that retries in a loop does not
// hammer a server that is down.
bool connect_within_a_second (gint fd, const sockaddr *address, socklen_t address_length)
{
  const gint64 start = g_get_monotonic_time ();
  bool connected = connect (fd, address, address_length) == 0;
  int cause = connected ? 0 : errno;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    cause = ETIMEDOUT;
    const gint64 deadline = start + kConnectWaitMs * G_GINT64_CONSTANT (1000);
    for (;;) {
      // Rounded up, so that the wait never ends before the deadline.
      const gint64 left_us = MAX (deadline - g_get_monotonic_time (), 0);
      pollfd wait{ fd, POLLOUT, 0 };
      int ready = poll (&wait, 1, static_cast<int> ((left_us + 999) / 1000));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready < 0)
        cause = errno;
      if (ready > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        connected = getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0
                    && (wait.revents & POLLOUT);
        cause = error != 0 ? error : ECONNREFUSED;
      }
      break;
    }
  }
  if (!connected) {
    sleep_until (start + kFailedConnectCostMs * G_GINT64_CONSTANT (1000));
    // The caller names the cause.
    errno = cause;
  }
  return connected;
}

PTZPortClass *port_class (PTZPort *port)
{
  return PTZ_PORT_GET_CLASS (port);
}

ptz::RemoteTls &tls_of (PTZPortRemote *self)
{
  return *static_cast<PTZPortRemotePrivate *> (ptz_port_remote_get_instance_private (self))->tls;
}

// The connection to the server as the protocol functions take it.
ptz::ServerLink link_of (PTZPort *port)
{
  return ptz::ServerLink { port->fd, tls_of (PTZ_PORT_REMOTE (port)).session () };
}

void set_status (PTZPort *port, gint status)
{
  port_class (port)->set_status (port, status);
}

// Makes the socket and connects it; the connected socket, or -1.
gint ptz_port_remote_open_tcp_socket (PTZPortRemote *self)
{
  static constexpr const char *kFunction = "ptz_port_remote_open_tcp_socket";
  gpointer raw_address = nullptr;
  socklen_t address_length = 0;
  gint fd = self->auto_conf
                ? ptz_port_remote_create_auto_conf_socket (&raw_address, &address_length)
                : ptz_port_remote_create_parameter_conf_socket (self->server_addr, self->port,
                                                                &raw_address, &address_length);
  if (fd == -1) {
    ptz::log (LOG_ERR, "%s:Error creating socket.", kFunction);
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_FAILED,
                    "%s: cannot resolve the server or make a socket for it", kFunction);
    return -1;
  }
  ptz::UniqueFd socket_fd (fd);
  ptz::GCharPtr address (static_cast<gchar *> (raw_address));

  int nodelay = 1;
  if (setsockopt (socket_fd.get (), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0)
    ptz::log (LOG_WARNING, "%s: Failed to setsockopt TCP_NODELAY", kFunction);

  if (!connect_within_a_second (socket_fd.get (),
                                reinterpret_cast<const sockaddr *> (address.get ()),
                                address_length)) {
    const int error = errno;
    if (report_connect_error.exchange (false))
      ptz::log (LOG_WARNING, "%s: Error calling connect", kFunction);
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_IO, "%s: cannot connect to the server: %s",
                    kFunction, g_strerror (error));
    return -1;
  }
  report_connect_error = true;
  return socket_fd.release ();
}

// Connect, link and configuration exchanges on the connected `fd`; the
// message status of the first step that failed, or 0.
gint handshake (PTZPortRemote *self)
{
  static constexpr const char *kFunction = "ptz_port_remote_open";
  PTZPort *port = PTZ_PORT (self);
  gint status = ptz::send_connect_req (link_of (port));
  if (status != MSG_STATUS_OK) {
    ptz::fail_with_status (port, kFunction, "sending the connect request", status);
    return status;
  }
  guint8 *raw_challenge = nullptr;
  guint challenge_length = 0;
  status
      = ptz::get_connect_resp (link_of (port), &raw_challenge, &challenge_length, kAnswerRetries);
  ptz::GCharPtr challenge (reinterpret_cast<gchar *> (raw_challenge));
  if (status != MSG_STATUS_OK) {
    ptz::fail_with_status (port, kFunction, "the connect answer", status);
    return status;
  }
  ptz::GCharPtr digest;
  guint digest_length = 0;
  if (challenge) {
    if (self->auth_key == nullptr || self->auth_key[0] == '\0') {
      ptz::log (LOG_ERR, "%s: No authentication key configured", "ptz_port_remote_open");
      ptz::port_fail (port, PTZ_PORT_ERROR_AUTHENTICATION,
                      "%s: the server asks for authentication and no key is configured", kFunction);
      return MSG_STATUS_AUTH_FAILED;
    }
    guint8 *raw_digest = nullptr;
    if (!create_digest (reinterpret_cast<const guint8 *> (self->auth_key),
                        static_cast<guint> (strlen (self->auth_key)), raw_challenge,
                        PTZ_PORT_CHALLENGE_SIZE, &raw_digest, &digest_length)) {
      ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "%s: cannot compute the digest", kFunction);
      return MSG_STATUS_FAILED;
    }
    digest.reset (reinterpret_cast<gchar *> (raw_digest));
  }
  status = ptz::send_link_req (link_of (port), digest ? digest_length : 0,
                               reinterpret_cast<const guint8 *> (digest.get ()));
  if (status != MSG_STATUS_OK) {
    ptz::fail_with_status (port, kFunction, "sending the link request", status);
    return status;
  }
  status = ptz::get_link_resp (link_of (port), kAnswerRetries);
  if (status != MSG_STATUS_OK) {
    ptz::fail_with_status (port, kFunction, "the link answer", status);
    return status;
  }
  status = ptz::send_config_req (link_of (port), self->config);
  if (status != MSG_STATUS_OK)
    ptz::fail_with_status (port, kFunction, "sending the configuration record", status);
  return status;
}

void ptz_port_remote_unlock (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return;
  port->lock_type = PTZ_PORT_LOCK_RELEASE;
  port->locked = FALSE;
  // A closed port (fd -1) sends nothing: send_lock_req refuses it.
  ptz::send_lock_req (link_of (port), PTZ_PORT_LOCK_RELEASE, kLockWriteTimeoutMs);
}

gboolean ptz_port_remote_lock (PTZPort *port, gint lock_type, guint8 *async_buf,
                               guint async_size, guint *async_len)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return FALSE;
  g_return_val_if_fail (PTZ_IS_PORT_REMOTE (port), FALSE);
  PTZPortRemote *self = PTZ_PORT_REMOTE (port);
  if (port->locked) {
    if (port->lock_type == lock_type)
      return TRUE;
    ptz::log (LOG_WARNING, "%s, Locking with different lock types!", "ptz_port_remote_lock");
  }
  const gint sent = ptz::send_lock_req (link_of (port), lock_type, kLockWriteTimeoutMs);
  const gint status = sent != MSG_STATUS_OK
                          ? sent
                          : ptz::get_lock_resp (link_of (port), lock_type, async_buf, async_size,
                                                async_len, &self->pending, kLockAnswerRetries,
                                                &port->last_was_config);
  if (status == MSG_STATUS_OK) {
    port->lock_type = lock_type;
    port->locked = TRUE;
    return TRUE;
  }
  ptz::fail_with_status (port, "ptz_port_remote_lock",
                         sent != MSG_STATUS_OK ? "sending the lock request" : ptz::kLockAnswerStep,
                         status);
  PTZ_LOG_LIMITED (LOG_WARNING, "%s: Failed to get lock", "ptz_port_remote_lock");
  port->locked = FALSE;
  self->pending = 0;
  port_class (port)->unlock (port);
  if (async_len)
    *async_len = 0;
  return FALSE;
}

void ptz_port_remote_config (PTZPort *port, const PTZPortConfig *config)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return;
  g_return_if_fail (PTZ_IS_PORT_REMOTE (port));
  PTZPortRemote *self = PTZ_PORT_REMOTE (port);
  if (self->config)
    ptz_port_config_deallocate (self->config);
  self->config = ptz_port_config_copy (config);
}

// Reconnects with the new setting when the port is open, or when its last
// open failed on authentication (so that a corrected key is tried at once).
void reopen (PTZPortRemote *self)
{
  PTZPort *port = PTZ_PORT (self);
  if (port->status == PTZ_PORT_STATUS_OK || port->status == PTZ_PORT_STATUS_AUTH_FAILED)
    port_class (port)->open (port);
}

void ptz_port_remote_set_property (GObject *object, guint property_id, const GValue *value,
                                   GParamSpec *pspec)
{
  PTZPortRemote *self = PTZ_PORT_REMOTE (object);
  switch (property_id) {
  case PROP_PORT: {
    gint tcp_port = g_value_get_int (value);
    if (tcp_port == self->port)
      return;
    self->port = tcp_port;
    reopen (self);
    break;
  }
  case PROP_SERVER_ADDR: {
    const gchar *host = g_value_get_string (value);
    if (host == nullptr || g_ascii_strcasecmp (host, self->server_addr) == 0)
      return;
    g_free (self->server_addr);
    self->server_addr = g_strdup (host);
    reopen (self);
    break;
  }
  case PROP_AUTH_KEY: {
    const gchar *key = g_value_get_string (value);
    if (key == nullptr) {
      ptz::log (LOG_ERR, "Key must not be NULL");
      return;
    }
    free_key (self->auth_key);
    self->auth_key = g_strdup (key);
    ptz::log (LOG_INFO, "%s, Authentication key changed. Reopening port.",
              "ptz_port_remote_set_property");
    reopen (self);
    break;
  }
  case PROP_AUTO_CONF:
    self->auto_conf = g_value_get_boolean (value);
    break;
  case PROP_TLS:
  case PROP_TLS_CA_FILE:
  case PROP_TLS_CERT_FILE:
  case PROP_TLS_KEY_FILE:
  case PROP_TLS_SERVER_NAME:
    tls_of (self).set (property_id - PROP_TLS, value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
    break;
  }
}

void ptz_port_remote_get_property (GObject *object, guint property_id, GValue *value,
                                   GParamSpec *pspec)
{
  PTZPortRemote *self = PTZ_PORT_REMOTE (object);
  switch (property_id) {
  case PROP_PORT:
    g_value_set_int (value, self->port);
    break;
  case PROP_SERVER_ADDR:
    g_value_set_string (value, self->server_addr);
    break;
  case PROP_AUTH_KEY:
    g_value_set_string (value, self->auth_key);
    break;
  case PROP_AUTO_CONF:
    g_value_set_boolean (value, self->auto_conf);
    break;
  case PROP_TLS:
  case PROP_TLS_CA_FILE:
  case PROP_TLS_CERT_FILE:
  case PROP_TLS_KEY_FILE:
  case PROP_TLS_SERVER_NAME:
    tls_of (self).get (property_id - PROP_TLS, value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
    break;
  }
}

void ptz_port_remote_dispose (GObject *object)
{
  PTZPortRemote *self = PTZ_PORT_REMOTE (object);
  g_clear_object (&self->dbus_server);
  G_OBJECT_CLASS (ptz_port_remote_parent_class)->dispose (object);
}

void ptz_port_remote_finalize (GObject *object)
{
  PTZPortRemote *self = PTZ_PORT_REMOTE (object);
  PTZPort *port = PTZ_PORT (object);
  if (port->fd != -1) {
    port_class (port)->close (port);
    port->fd = -1;
  }
  g_clear_pointer (&self->server_addr, g_free);
  g_clear_pointer (&self->auth_key, free_key);
  g_clear_pointer (&self->config, ptz_port_config_deallocate);
  auto *priv = static_cast<PTZPortRemotePrivate *> (ptz_port_remote_get_instance_private (self));
  delete priv->tls;
  priv->tls = nullptr;
  G_OBJECT_CLASS (ptz_port_remote_parent_class)->finalize (object);
}

// The TCP port of remote index INDEX: BASE plus the number in the group
// name, that is the index without its sign.  A sum that does not fit an
// int is handed on as a value the property refuses, never as a wrapped one.
gint tcp_port_for (gint index, gint base)
{
  const gint64 sum = static_cast<gint64> (base) + ABS (static_cast<gint64> (index));
  return static_cast<gint> (CLAMP (sum, G_MININT, G_MAXINT));
}

} // namespace

static void ptz_port_remote_class_init (PTZPortRemoteClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  PTZPortClass *parent = PTZ_PORT_CLASS (klass);

  object_class->set_property = ptz_port_remote_set_property;
  object_class->get_property = ptz_port_remote_get_property;
  object_class->dispose = ptz_port_remote_dispose;
  object_class->finalize = ptz_port_remote_finalize;

  parent->open = ptz_port_remote_open;
  parent->close = ptz_port_remote_close;
  parent->read = ptz_port_remote_read;
  parent->write = ptz_port_remote_write;
  parent->lock = ptz_port_remote_lock;
  parent->unlock = ptz_port_remote_unlock;
  parent->config = ptz_port_remote_config;

  // The names hold underscores, which GLib stores in canonical form, so
  // only nick and blurb are static.
  constexpr auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_NICK
                                                   | G_PARAM_STATIC_BLURB);
  properties[PROP_PORT] = g_param_spec_int ("port", "Port", "PTZ Port Remote Port", 1024, 65535,
                                            kDefaultTcpPort, flags);
  properties[PROP_SERVER_ADDR] = g_param_spec_string (
      "server_addr", "Server address", "Address of the remote PTZ server", kDefaultServerAddr,
      flags);
  properties[PROP_AUTH_KEY] = g_param_spec_string (
      "auth_key", "Authentication key", "The key to use for HMAC-SHA1 digest authentication",
      "", flags);
  properties[PROP_AUTO_CONF] = g_param_spec_boolean ("auto_conf", "Auto configure",
                                                     "Automatically set up remote ptz", TRUE,
                                                     flags);
  ptz::RemoteTls::install_properties (properties + PROP_TLS, flags);
  g_object_class_install_properties (object_class, N_PROPERTIES, properties);
}

static void ptz_port_remote_init (PTZPortRemote *self)
{
  PTZ_PORT (self)->fd = -1;
  self->port = kDefaultTcpPort;
  self->auto_conf = TRUE;
  self->server_addr = g_strdup (kDefaultServerAddr);
  self->auth_key = read_fallback_key ();
  self->config = nullptr;
  self->pending = 0;
  self->dbus_server = nullptr;
  auto *priv = static_cast<PTZPortRemotePrivate *> (ptz_port_remote_get_instance_private (self));
  priv->tls = new ptz::RemoteTls ();
}

PTZPort *ptz_port_remote_new (gint index)
{
  ptz::GCharPtr group (g_strdup_printf ("%s%d", kGroupPrefix, index));

  // A new port starts with the fallback key, which stays when the
  // settings store holds none for this port.
  auto *self = PTZ_PORT_REMOTE (g_object_new (PTZ_TYPE_PORT_REMOTE, nullptr));
  PTZPort *port = PTZ_PORT (self);

  gchar *stored_key = ptz_settings_get_custom_string (group.get (), "AuthenticationKey");
  if (stored_key != nullptr)
    warn_if_stored_key_exposed ();
  gchar *key = stored_key ? stored_key : g_strdup (self->auth_key);
  ptz::GCharPtr host (ptz_settings_get_custom_string (group.get (), "Host"));
  gboolean auto_conf = TRUE;
  if (!ptz_settings_get_custom_boolean (group.get (), "AutoConf", &auto_conf))
    auto_conf = TRUE;
  gint base = kDefaultTcpPort;
  if (!ptz_settings_get_custom_int (group.get (), "Port", &base))
    base = kDefaultTcpPort;

  // A TCP port outside the property's range is left out (the port keeps
  // 5555) with a log line instead of the object system's warning.
  ptz::PropertyBatch batch (G_OBJECT (self));
  batch.add_string ("auth_key", key);
  batch.add_boolean ("auto_conf", auto_conf);
  batch.add_string ("server_addr", host ? host.get () : kDefaultServerAddr);
  batch.add_int ("port", tcp_port_for (index, base));
  batch.apply ();
  free_key (key);
  tls_of (self).read_settings (group.get ());

  port->settings_group = group.release ();

  ptz::GCharPtr name (g_strdup_printf ("Port.Remote.R%d", index));
  self->dbus_server = ptz_port_dbus_server_new (G_OBJECT (self), kInterfaceXml, name.get ());
  return port;
}

gint ptz_port_remote_open (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_REMOTE (port), -1);
  PTZPortRemote *self = PTZ_PORT_REMOTE (port);
  if (port->fd != -1)
    port_class (port)->close (port);

  port->fd = ptz_port_remote_open_tcp_socket (self);
  gint status = MSG_STATUS_FAILED;
  if (port->fd != -1 && !tls_of (self).start (port->fd, self->auto_conf ? nullptr : self->server_addr))
    // A handshake that fails is the server refused as unverified (or
    // refusing this port); settings that make no session are this port's.
    ptz::port_fail (port,
                    tls_of (self).failure ().rfind ("TLS handshake", 0) == 0
                        ? PTZ_PORT_ERROR_AUTHENTICATION
                        : PTZ_PORT_ERROR_FAILED,
                    "%s: %s", "ptz_port_remote_open", tls_of (self).failure ().c_str ());
  else if (port->fd != -1)
    status = handshake (self);
  if (status != MSG_STATUS_OK) {
    tls_of (self).report_end ();
    port_class (port)->close (port);
    port->fd = -1;
    set_status (port, ptz_port_protocol_message_status_to_port_status (status));
    return -1;
  }
  port_class (port)->notify_opened (port);
  set_status (port, PTZ_PORT_STATUS_OK);
  return port->fd;
}

gint ptz_port_remote_close (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_REMOTE (port), -1);
  tls_of (PTZ_PORT_REMOTE (port)).stop ();
  gint result = close_fd (&port->fd);
  set_status (port, PTZ_PORT_STATUS_CLOSED);
  PTZ_PORT_REMOTE (port)->pending = 0;
  port_class (port)->notify_closed (port);
  return result;
}

gint ptz_port_remote_read (PTZPort *port, guint8 *buffer, guint size, guint, gint timeout_ms)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_REMOTE (port) && (buffer != NULL || size == 0), -1);
  if (size == 0)
    return 0;
  return ptz::read_from_server (port, "ptz_port_remote_read", buffer, size, timeout_ms,
                                &PTZ_PORT_REMOTE (port)->pending, &port->last_was_config,
                                tls_of (PTZ_PORT_REMOTE (port)).session ());
}

gint ptz_port_remote_write (PTZPort *port, const guint8 *buffer, guint size, guint,
                            gint timeout_ms)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_REMOTE (port) && (buffer != NULL || size == 0), -1);
  if (size == 0)
    return 0;
  const gint sent
      = ptz::send_serial_data (link_of (port), buffer, size, timeout_ms, MSG_SERIAL_DATA);
  if (sent < 0)
    ptz::fail_with_status (port, "ptz_port_remote_write", "sending the data", MSG_STATUS_FAILED);
  return sent;
}

gint ptz_port_remote_create_auto_conf_socket (gpointer *address, socklen_t *address_length)
{
  g_return_val_if_fail (address != NULL && address_length != NULL, -1);
  const std::string script = ptz::fixed_path (ptz::FixedPath::AutoConfScript);
  FILE *output = popen (script.c_str (), "re");
  if (output == nullptr) {
    ptz::log (LOG_ERR, "popen() failed, unable to set up auto config");
    return -1;
  }
  // The first 63 bytes of the output, exactly as printed, name the host.
  char host[kAutoConfHostMax + 1];
  size_t kept = 0;
  for (int c = fgetc (output); c != EOF && kept < kAutoConfHostMax; c = fgetc (output))
    host[kept++] = static_cast<char> (c);
  host[kept] = '\0';
  pclose (output);
  return make_socket (host, kAutoConfService, address, address_length, "set up auto config",
                      "ptz_port_remote_create_auto_conf_socket");
}

gint ptz_port_remote_create_parameter_conf_socket (const gchar *host, gint tcp_port,
                                                   gpointer *address, socklen_t *address_length)
{
  g_return_val_if_fail (host != NULL && address != NULL && address_length != NULL, -1);
  *address = nullptr;
  gchar service[6];
  g_snprintf (service, sizeof service, "%d", tcp_port);
  return make_socket (host, service, address, address_length, "set up client socket",
                      "ptz_port_remote_create_parameter_conf_socket");
}
