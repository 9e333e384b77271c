// PTZPort, the base of every port, and PTZPortDummy.
#include "ptz_port.h"

#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_port_failure.h"
#include "ptz_port_guard.h"

#include <cstdarg>

namespace {

// Kept apart from the public instance structure, whose layout drivers
// compile against.
struct PTZPortPrivate {
  GError *failure; /* owned: why the last slot that recorded one failed */
  GRecMutex calls; /* held by the thread inside a slot (ptz::PortCall) */
};

} // namespace

G_DEFINE_TYPE_WITH_PRIVATE (PTZPort, ptz_port, G_TYPE_OBJECT)

GQuark ptz_port_error_quark (void) { return g_quark_from_static_string ("ptz-port-error-quark"); }

GType ptz_port_error_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GEnumValue values[] = {
      { PTZ_PORT_ERROR_FAILED, "PTZ_PORT_ERROR_FAILED", "failed" },
      { PTZ_PORT_ERROR_NOT_OPEN, "PTZ_PORT_ERROR_NOT_OPEN", "not-open" },
      { PTZ_PORT_ERROR_REFUSED, "PTZ_PORT_ERROR_REFUSED", "refused" },
      { PTZ_PORT_ERROR_TIMED_OUT, "PTZ_PORT_ERROR_TIMED_OUT", "timed-out" },
      { PTZ_PORT_ERROR_CLOSED, "PTZ_PORT_ERROR_CLOSED", "closed" },
      { PTZ_PORT_ERROR_NOT_LOCKED, "PTZ_PORT_ERROR_NOT_LOCKED", "not-locked" },
      { PTZ_PORT_ERROR_AUTHENTICATION, "PTZ_PORT_ERROR_AUTHENTICATION", "authentication" },
      { PTZ_PORT_ERROR_IO, "PTZ_PORT_ERROR_IO", "io" },
      { PTZ_PORT_ERROR_PROTOCOL, "PTZ_PORT_ERROR_PROTOCOL", "protocol" },
      { 0, nullptr, nullptr },
    };
    g_once_init_leave (&type_id, g_enum_register_static ("PTZPortError", values));
  }
  return type_id;
}

namespace ptz {

void port_fail (PTZPort *port, PTZPortError code, const char *format, ...)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  auto *priv = static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port));
  va_list args;
  va_start (args, format);
  GError *failure = g_error_new_valist (PTZ_PORT_ERROR, code, format, args);
  va_end (args);
  g_clear_error (&priv->failure);
  priv->failure = failure;
}

void port_clear_failure (PTZPort *port)
{
  auto *priv = static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port));
  g_clear_error (&priv->failure);
}

void port_take_failure (PTZPort *port, const char *operation, GError **error)
{
  auto *priv = static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port));
  if (priv->failure != nullptr)
    g_propagate_error (error, g_steal_pointer (&priv->failure));
  else
    g_set_error (error, PTZ_PORT_ERROR, PTZ_PORT_ERROR_FAILED, "%s failed", operation);
}

PortCall::PortCall (PTZPort *port)
{
  if (!PTZ_IS_PORT (port))
    return;
  auto *priv = static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port));
  if (g_rec_mutex_trylock (&priv->calls)) {
    mutex_ = &priv->calls;
    return;
  }
  entered_ = false;
  static LimitedLog refusals;
  refusals.log (LOG_WARNING,
                "%s: call refused: another thread is inside this port (a port is driven by one "
                "thread at a time)",
                G_OBJECT_TYPE_NAME (port));
}

PortCall::~PortCall ()
{
  if (mutex_ != nullptr)
    g_rec_mutex_unlock (mutex_);
}

} // namespace ptz

namespace {

gboolean port_lock (PTZPort *port, gint lock_type, guint8 *, guint, guint *)
{
  port->lock_type = lock_type;
  port->locked = TRUE;
  return TRUE;
}

void port_unlock (PTZPort *port)
{
  port->locked = FALSE;
}

gint port_get_lock_type (PTZPort *port)
{
  return port->lock_type;
}

void port_config (PTZPort *, const PTZPortConfig *) {}

void port_set_status (PTZPort *port, gint status)
{
  port->status = status;
}

void port_set_open_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  port->open_callback = callback;
  port->open_callback_data = user_data;
}

void port_set_close_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  port->close_callback = callback;
  port->close_callback_data = user_data;
}

void port_clear_open_callback (PTZPort *port)
{
  port->open_callback = nullptr;
  port->open_callback_data = nullptr;
}

void port_clear_close_callback (PTZPort *port)
{
  port->close_callback = nullptr;
  port->close_callback_data = nullptr;
}

void port_notify_opened (PTZPort *port)
{
  if (port->open_callback)
    port->open_callback (port, port->open_callback_data);
}

void port_notify_closed (PTZPort *port)
{
  if (port->close_callback)
    port->close_callback (port, port->close_callback_data);
}

void port_finalize (GObject *object)
{
  PTZPort *port = PTZ_PORT (object);
  g_clear_pointer (&port->settings_group, g_free);
  ptz::port_clear_failure (port);
  g_rec_mutex_clear (&static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port))->calls);
  G_OBJECT_CLASS (ptz_port_parent_class)->finalize (object);
}

} // namespace

static void ptz_port_class_init (PTZPortClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = port_finalize;
  klass->lock = port_lock;
  klass->unlock = port_unlock;
  klass->get_lock_type = port_get_lock_type;
  klass->config = port_config;
  klass->set_status = port_set_status;
  klass->set_open_callback = port_set_open_callback;
  klass->set_close_callback = port_set_close_callback;
  klass->clear_open_callback = port_clear_open_callback;
  klass->clear_close_callback = port_clear_close_callback;
  klass->notify_opened = port_notify_opened;
  klass->notify_closed = port_notify_closed;
}

static void ptz_port_init (PTZPort *port)
{
  port->fd = -1;
  port->byte_stream = TRUE;
  g_rec_mutex_init (&static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port))->calls);
}

G_DEFINE_TYPE (PTZPortDummy, ptz_port_dummy, PTZ_TYPE_PORT)

namespace {

gint dummy_open (PTZPort *)
{
  return 1;
}

gint dummy_close (PTZPort *)
{
  return 0;
}

gint dummy_read (PTZPort *, guint8 *, guint size, guint, gint)
{
  return static_cast<gint> (size);
}

gint dummy_write (PTZPort *, const guint8 *, guint size, guint, gint)
{
  return static_cast<gint> (size);
}

} // namespace

static void ptz_port_dummy_class_init (PTZPortDummyClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);
  port_class->open = dummy_open;
  port_class->close = dummy_close;
  port_class->read = dummy_read;
  port_class->write = dummy_write;
}

static void ptz_port_dummy_init (PTZPortDummy *) {}

PTZPort *ptz_port_dummy_new (void)
{
  return PTZ_PORT (g_object_new (PTZ_TYPE_PORT_DUMMY, nullptr));
}

// Invoker functions.  Each checks the port, then the slot of its class, so
// a port whose class leaves a slot empty gets a critical warning naming it
// and the failure value instead of a call through NULL.

namespace {

// Destroy notifies of the callback data given to the _full setters, kept
// as object data so that replacing the data, clearing it or finalising the
// port releases it exactly once.
GQuark open_data_quark ()
{
  return g_quark_from_static_string ("ptz-port-open-callback-data");
}

GQuark close_data_quark ()
{
  return g_quark_from_static_string ("ptz-port-close-callback-data");
}

void keep_callback_data (PTZPort *port, GQuark quark, gpointer user_data, GDestroyNotify destroy)
{
  g_object_set_qdata_full (G_OBJECT (port), quark, destroy ? user_data : nullptr, destroy);
}

} // namespace

gint ptz_port_open (PTZPort *port)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->open != NULL, -1);
  return klass->open (port);
}

gint ptz_port_close (PTZPort *port)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->close != NULL, -1);
  return klass->close (port);
}

gint ptz_port_read (PTZPort *port, guint8 *buffer, guint size, guint request, gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->read != NULL, -1);
  return klass->read (port, buffer, size, request, timeout_ms);
}

GBytes *ptz_port_read_bytes (PTZPort *port, guint size, guint request, gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), NULL);
  g_return_val_if_fail (size <= G_MAXINT, NULL);
  // Zero-filled: a port may report bytes it never wrote (the dummy does).
  auto *buffer = static_cast<guint8 *> (g_try_malloc0 (size));
  if (buffer == nullptr && size > 0) {
    ptz::log (LOG_ERR, "%s: Cannot allocate %u bytes", G_STRFUNC, size);
    return nullptr;
  }
  const gint got = ptz_port_read (port, buffer, size, request, timeout_ms);
  if (got < 0) {
    g_free (buffer);
    return nullptr;
  }
  // A port never reports more than it was given room for; clamp anyway so
  // the bytes never cover memory the read did not fill.
  const gsize kept = MIN (static_cast<gsize> (got), static_cast<gsize> (size));
  return g_bytes_new_take (g_realloc (buffer, kept), kept);
}

gint ptz_port_write (PTZPort *port, const guint8 *buffer, guint size, guint request,
                     gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->write != NULL, -1);
  return klass->write (port, buffer, size, request, timeout_ms);
}

gint ptz_port_write_bytes (PTZPort *port, GBytes *bytes, guint request, gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  g_return_val_if_fail (bytes != NULL, -1);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *> (g_bytes_get_data (bytes, &size));
  g_return_val_if_fail (size <= G_MAXUINT, -1);
  return ptz_port_write (port, data, static_cast<guint> (size), request, timeout_ms);
}

gboolean ptz_port_lock (PTZPort *port, gint lock_type, guint8 *async_buf, guint async_size,
                        guint *async_len)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), FALSE);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->lock != NULL, FALSE);
  return klass->lock (port, lock_type, async_buf, async_size, async_len);
}

gboolean ptz_port_lock_bytes (PTZPort *port, gint lock_type, guint async_size,
                              GBytes **async_data)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), FALSE);
  if (async_data != nullptr)
    *async_data = nullptr;
  if (async_size == 0 || async_data == nullptr)
    return ptz_port_lock (port, lock_type, nullptr, 0, nullptr);
  auto *buffer = static_cast<guint8 *> (g_try_malloc0 (async_size));
  if (buffer == nullptr) {
    ptz::log (LOG_ERR, "%s: Cannot allocate %u bytes", G_STRFUNC, async_size);
    return FALSE;
  }
  guint len = 0;
  const gboolean locked = ptz_port_lock (port, lock_type, buffer, async_size, &len);
  const gsize kept = MIN (static_cast<gsize> (len), static_cast<gsize> (async_size));
  *async_data = g_bytes_new_take (g_realloc (buffer, kept), kept);
  return locked;
}

void ptz_port_unlock (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->unlock != NULL);
  klass->unlock (port);
}

gint ptz_port_get_lock_type (PTZPort *port)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), PTZ_PORT_LOCK_UNDEFINED);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->get_lock_type != NULL, PTZ_PORT_LOCK_UNDEFINED);
  return klass->get_lock_type (port);
}

void ptz_port_config (PTZPort *port, const PTZPortConfig *config)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  g_return_if_fail (config != NULL);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->config != NULL);
  klass->config (port, config);
}

void ptz_port_set_status (PTZPort *port, gint status)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->set_status != NULL);
  klass->set_status (port, status);
}

void ptz_port_set_open_callback_full (PTZPort *port, PTZPortCallback callback,
                                      gpointer user_data, GDestroyNotify destroy)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->set_open_callback != NULL);
  klass->set_open_callback (port, callback, user_data);
  keep_callback_data (port, open_data_quark (), user_data, destroy);
}

void ptz_port_set_open_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  ptz_port_set_open_callback_full (port, callback, user_data, nullptr);
}

void ptz_port_set_close_callback_full (PTZPort *port, PTZPortCallback callback,
                                       gpointer user_data, GDestroyNotify destroy)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->set_close_callback != NULL);
  klass->set_close_callback (port, callback, user_data);
  keep_callback_data (port, close_data_quark (), user_data, destroy);
}

void ptz_port_set_close_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  ptz_port_set_close_callback_full (port, callback, user_data, nullptr);
}

void ptz_port_clear_open_callback (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->clear_open_callback != NULL);
  klass->clear_open_callback (port);
  keep_callback_data (port, open_data_quark (), nullptr, nullptr);
}

void ptz_port_clear_close_callback (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->clear_close_callback != NULL);
  klass->clear_close_callback (port);
  keep_callback_data (port, close_data_quark (), nullptr, nullptr);
}

void ptz_port_notify_opened (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->notify_opened != NULL);
  klass->notify_opened (port);
}

void ptz_port_notify_closed (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->notify_closed != NULL);
  klass->notify_closed (port);
}
