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
  // The thread inside a slot (ptz::PortCall), named by the address of its
  // own marker, and how often it entered; NULL and 0 while none is.  The
  // owner is swapped atomically; the count is touched by the owner only.
  gpointer caller;
  // Two nested PortCall objects in one thread bring this to 2; the caller is released when the
  // outer one takes it back to 0.
  guint depth;
};

// Each thread's own address, which names it as a port's caller.
thread_local char caller_marker;

} // namespace

// GObject zero-fills the private structure, so a new port starts with no recorded failure and no
// caller, without any code in ptz_port_init.
G_DEFINE_TYPE_WITH_PRIVATE (PTZPort, ptz_port, G_TYPE_OBJECT)

GQuark ptz_port_error_quark (void) { return g_quark_from_static_string ("ptz-port-error-quark"); }

GType ptz_port_error_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    // Static because GLib refers to the table for as long as the type exists.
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

namespace {

// The record is swapped atomically: a port is driven by one thread at a
// time, but a bus write running a property setter in the bus thread must
// never free a cause that the driver's thread is taking.
GError **failure_slot (PTZPort *port)
{
  return &static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port))->failure;
}

// Takes ownership of FAILURE; NULL just empties the record. The exchange hands each old error to
// exactly one thread, so two threads replacing the record at once cannot free the same one.
void replace_failure (PTZPort *port, GError *failure)
{
  auto *old = static_cast<GError *> (g_atomic_pointer_exchange (failure_slot (port), failure));
  if (old != nullptr)
    g_error_free (old);
}

} // namespace

// Records why an operation failed, dropping any earlier cause, so the last call before the slot
// returns is the one reported. It does not make the operation fail: the slot still has to return
// its own failure value, except config, which has none.
void port_fail (PTZPort *port, PTZPortError code, const char *format, ...)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  va_list args;
  va_start (args, format);
  GError *failure = g_error_new_valist (PTZ_PORT_ERROR, code, format, args);
  va_end (args);
  replace_failure (port, failure);
}

// Looks without taking: the cause stays recorded for port_take_failure().
bool port_has_failure (PTZPort *port)
{
  return g_atomic_pointer_get (failure_slot (port)) != nullptr;
}

void port_clear_failure (PTZPort *port) { replace_failure (port, nullptr); }

// Moves the recorded cause into ERROR and leaves the record empty. A NULL ERROR is allowed, and
// the cause is then freed. When a slot failed without recording anything, a general message is
// made up from OPERATION, so a caller that passed an ERROR finds it set either way.
void port_take_failure (PTZPort *port, const char *operation, GError **error)
{
  auto *failure = static_cast<GError *> (g_atomic_pointer_exchange (failure_slot (port), nullptr));
  if (failure != nullptr)
    g_propagate_error (error, failure);
  else
    g_set_error (error, PTZ_PORT_ERROR, PTZ_PORT_ERROR_FAILED, "%s failed; the port gave no cause",
                 operation);
}

// Claims the port for the calling thread for as long as this object lives. The claim succeeds when
// the port is free or when this thread already holds it, so one slot may call another on the same
// port. Something that is not a port is not claimed at all.
PortCall::PortCall (PTZPort *port)
{
  if (!PTZ_IS_PORT (port))
    return;
  auto *priv = static_cast<PTZPortPrivate *> (ptz_port_get_instance_private (port));
  gpointer self = &caller_marker;
  // The plain comparison is enough for a nested entry: no other thread stores this thread's
  // marker, so a match cannot change meanwhile. Otherwise the exchange succeeds only from NULL,
  // and of two threads arriving together one gets the port.
  if (g_atomic_pointer_get (&priv->caller) == self
      || g_atomic_pointer_compare_and_exchange (&priv->caller, nullptr, self)) {
    ++priv->depth;
    inside_ = priv;
    return;
  }
  // inside_ is not set on this path, so the destructor of a refused call leaves the other thread's
  // claim and count alone. The limiter is static and thus shared by all ports.
  entered_ = false;
  static LimitedLog refusals;
  refusals.log (LOG_WARNING,
                "%s: call refused: another thread is inside this port (a port is driven by one "
                "thread at a time)",
                G_OBJECT_TYPE_NAME (port));
}

PortCall::~PortCall ()
{
  // The count reaches 0 before the caller is set to NULL. In the opposite order another thread
  // could enter and raise the count while this one was still lowering it.
  auto *priv = static_cast<PTZPortPrivate *> (inside_);
  if (priv != nullptr && --priv->depth == 0)
    g_atomic_pointer_set (&priv->caller, nullptr);
}

} // namespace ptz

namespace {

// Only records the lock and succeeds, even when the port is already locked. The early-data
// arguments are ignored and the length is not written, so a caller must set it to 0 beforehand, as
// lock_into_bytes() does.
gboolean port_lock (PTZPort *port, gint lock_type, guint8 *, guint, guint *)
{
  port->lock_type = lock_type;
  port->locked = TRUE;
  return TRUE;
}

// The lock type is kept, so port_get_lock_type() still gives the last one after an unlock.
void port_unlock (PTZPort *port)
{
  port->locked = FALSE;
}

gint port_get_lock_type (PTZPort *port)
{
  return port->lock_type;
}

// Ignores the configuration and records no failure, so for a class that keeps this default
// ptz_port_config_checked() reports success.
void port_config (PTZPort *, const PTZPortConfig *) {}

void port_set_status (PTZPort *port, gint status)
{
  port->status = status;
}

// Stores the pair without taking ownership of USER_DATA; its release is arranged by
// ptz_port_set_open_callback_full(). A NULL callback is accepted and turns the notification into a
// no-op.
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

// Forgets the data without freeing it: ptz_port_clear_open_callback() does that once this has
// returned.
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

// Runs the callback in the calling thread and returns when it is done.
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

// The parent's finalize comes last, after the port's own fields are released. GObject drops the
// object data there, which runs the destroy notifies stored by keep_callback_data().
void port_finalize (GObject *object)
{
  PTZPort *port = PTZ_PORT (object);
  g_clear_pointer (&port->settings_group, g_free);
  ptz::port_clear_failure (port);
  G_OBJECT_CLASS (ptz_port_parent_class)->finalize (object);
}

} // namespace

// Installs the defaults a derived class inherits. The open, close, read and write slots stay NULL,
// because the base has no device behind it; a class has to fill them before the matching invokers
// can work.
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
  // Descriptor 0 is a valid one, so the zero that GObject leaves in the field could not stand for
  // "not open".
  port->fd = -1;
  port->byte_stream = TRUE;
}

// A port without a device: it supplies the four slots the base leaves empty and inherits locking,
// configuration, status and callbacks.
G_DEFINE_TYPE (PTZPortDummy, ptz_port_dummy, PTZ_TYPE_PORT)

namespace {

// The 1 means success and is no descriptor: the fd field stays at -1.
gint dummy_open (PTZPort *)
{
  return 1;
}

gint dummy_close (PTZPort *)
{
  return 0;
}

// Claims that the whole buffer was filled but does not touch it, so a direct caller of
// ptz_port_read() finds its old contents there.
gint dummy_read (PTZPort *, guint8 *, guint size, guint, gint)
{
  return static_cast<gint> (size);
}

// Discards the data and reports all of it as written.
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

// The caller owns the new reference and drops it with g_object_unref().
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
  // Open and close data have a quark each, so replacing one leaves the other alone.
  return g_quark_from_static_string ("ptz-port-open-callback-data");
}

GQuark close_data_quark ()
{
  return g_quark_from_static_string ("ptz-port-close-callback-data");
}

void keep_callback_data (PTZPort *port, GQuark quark, gpointer user_data, GDestroyNotify destroy)
{
  // Storing under the same quark runs the destroy notify of the previous data. Without a notify
  // NULL is stored, which just drops the old entry, and the new data remains the caller's to free.
  // A notify given with NULL data is not kept and does not run.
  g_object_set_qdata_full (G_OBJECT (port), quark, destroy ? user_data : nullptr, destroy);
}

// A port whose class leaves SLOT empty cannot run it; the GError-taking
// callers learn that alongside the critical warning.
void missing_slot (PTZPort *port, const char *slot)
{
  ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "%s has no %s operation", G_OBJECT_TYPE_NAME (port),
                  slot);
}

} // namespace

gint ptz_port_open (PTZPort *port)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  // The cause has to be recorded before the check below, which logs the critical warning and
  // returns at once.
  if (klass->open == nullptr)
    missing_slot (port, "open");
  g_return_val_if_fail (klass->open != NULL, -1);
  return klass->open (port);
}

// Opens the port and explains a failure in ERROR. The slot's result is returned unchanged, so a
// caller that gets 0 has to look at ERROR to learn whether the port opened.
gint ptz_port_open_checked (PTZPort *port, GError **error)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  // By GLib's convention ERROR is NULL or points to NULL; an error already there would be lost
  // when a new one is stored.
  g_return_val_if_fail (error == nullptr || *error == nullptr, -1);
  // Without this, a cause left by an earlier unchecked call could be reported for this one, or
  // turn a result of 0 into a failure.
  ptz::port_clear_failure (port);
  // A result of 0 can be descriptor 0 or a failure, so it counts as a failure only if a cause was
  // recorded. A result of 3 leaves ERROR alone, and -1 sets it whether or not there is a cause.
  const gint result = ptz_port_open (port);
  // The optics port has no descriptor and opens with 1 or fails with 0.
  if (result < 0 || (result == 0 && ptz::port_has_failure (port)))
    ptz::port_take_failure (port, "open", error);
  return result;
}

gint ptz_port_close (PTZPort *port)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  // Unlike open, read, write and lock, an empty slot here records no cause; the critical warning
  // and the -1 are the only signs of it.
  g_return_val_if_fail (klass->close != NULL, -1);
  return klass->close (port);
}

// BUFFER must have room for SIZE bytes. REQUEST and the timeout go to the class untouched, and its
// result comes back as it is, negative for a failure.
gint ptz_port_read (PTZPort *port, guint8 *buffer, guint size, guint request, gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  if (klass->read == nullptr)
    missing_slot (port, "read");
  g_return_val_if_fail (klass->read != NULL, -1);
  return klass->read (port, buffer, size, request, timeout_ms);
}

namespace {

// ptz_port_read into a new zero-filled buffer of SIZE bytes.
GBytes *read_into_bytes (PTZPort *port, guint size, guint request, gint timeout_ms)
{
  // Zero-filled: a port may report bytes it never wrote (the dummy does).
  auto *buffer = static_cast<guint8 *> (g_try_malloc0 (size));
  // A size of 0 also yields NULL without being an error, so both conditions are needed; such a
  // read still goes to the port. The g_try_ variant returns NULL where g_malloc0 would end the
  // process.
  if (buffer == nullptr && size > 0) {
    ptz::log (LOG_ERR, "%s: Cannot allocate %u bytes", "ptz_port_read_bytes", size);
    ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "ptz_port_read_bytes: Cannot allocate %u bytes",
                    size);
    return nullptr;
  }
  // An unsuccessful read leaves its cause in the port's record, from which ptz_port_read_checked()
  // takes it.
  const gint got = ptz_port_read (port, buffer, size, request, timeout_ms);
  if (got < 0) {
    g_free (buffer);
    return nullptr;
  }
  // A port never reports more than it was given room for; clamp anyway so
  // the bytes never cover memory the read did not fill.
  const gsize kept = MIN (static_cast<gsize> (got), static_cast<gsize> (size));
  // Shrinks the buffer to what was read and gives it to the GBytes: 5 bytes read into 16 keep 5.
  // With 0 bytes g_realloc frees the buffer and returns NULL, which makes a valid empty GBytes.
  return g_bytes_new_take (g_realloc (buffer, kept), kept);
}

} // namespace

// Returns a new GBytes that the caller unrefs, or NULL on failure. A read that got nothing but did
// not fail gives an empty GBytes, not NULL.
GBytes *ptz_port_read_bytes (PTZPort *port, guint size, guint request, gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), NULL);
  // The read slot reports its count as a gint, so a larger size could not be told from a negative
  // failure value.
  g_return_val_if_fail (size <= G_MAXINT, NULL);
  return read_into_bytes (port, size, request, timeout_ms);
}

GBytes *ptz_port_read_checked (PTZPort *port, guint size, guint request, gint timeout_ms,
                               GError **error)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), NULL);
  g_return_val_if_fail (size <= G_MAXINT, NULL);
  g_return_val_if_fail (error == nullptr || *error == nullptr, NULL);
  ptz::port_clear_failure (port);
  GBytes *bytes = read_into_bytes (port, size, request, timeout_ms);
  // NULL is the one sign of failure here; an empty GBytes leaves ERROR unset.
  if (bytes == nullptr)
    ptz::port_take_failure (port, "read", error);
  return bytes;
}

// Makes a single call of the slot and does not repeat it for the remainder when fewer than SIZE
// bytes were written.
gint ptz_port_write (PTZPort *port, const guint8 *buffer, guint size, guint request,
                     gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  if (klass->write == nullptr)
    missing_slot (port, "write");
  g_return_val_if_fail (klass->write != NULL, -1);
  return klass->write (port, buffer, size, request, timeout_ms);
}

gint ptz_port_write_checked (PTZPort *port, const guint8 *buffer, guint size, guint request,
                             gint timeout_ms, GError **error)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  g_return_val_if_fail (error == nullptr || *error == nullptr, -1);
  ptz::port_clear_failure (port);
  const gint result = ptz_port_write (port, buffer, size, request, timeout_ms);
  // Only a negative result sets ERROR. A short count, say 3 of 8 bytes, is returned as a success,
  // so the caller compares it with SIZE.
  if (result < 0)
    ptz::port_take_failure (port, "write", error);
  return result;
}

// Borrows BYTES for the call; the caller keeps its reference.
gint ptz_port_write_bytes (PTZPort *port, GBytes *bytes, guint request, gint timeout_ms)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), -1);
  g_return_val_if_fail (bytes != NULL, -1);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *> (g_bytes_get_data (bytes, &size));
  // A gsize can be wider than a guint, and the cast below would then cut the size down silently:
  // 4294967297 would become 1.
  g_return_val_if_fail (size <= G_MAXUINT, -1);
  return ptz_port_write (port, data, static_cast<guint> (size), request, timeout_ms);
}

// The last three arguments receive data that arrives while locking. lock_into_bytes() passes NULL,
// 0 and NULL when none is wanted, so a class's lock slot has to accept that.
gboolean ptz_port_lock (PTZPort *port, gint lock_type, guint8 *async_buf, guint async_size,
                        guint *async_len)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), FALSE);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  if (klass->lock == nullptr)
    missing_slot (port, "lock");
  g_return_val_if_fail (klass->lock != NULL, FALSE);
  return klass->lock (port, lock_type, async_buf, async_size, async_len);
}

namespace {

// ptz_port_lock with a new buffer of ASYNC_SIZE bytes for early data.
gboolean lock_into_bytes (PTZPort *port, gint lock_type, guint async_size, GBytes **async_data)
{
  // Set before anything can fail, so the caller finds either NULL or a GBytes of its own there,
  // whatever the result.
  if (async_data != nullptr)
    *async_data = nullptr;
  if (async_size == 0 || async_data == nullptr)
    return ptz_port_lock (port, lock_type, nullptr, 0, nullptr);
  auto *buffer = static_cast<guint8 *> (g_try_malloc0 (async_size));
  // The port has not been called yet, so a failed allocation leaves its lock state as it was.
  if (buffer == nullptr) {
    ptz::log (LOG_ERR, "%s: Cannot allocate %u bytes", "ptz_port_lock_bytes", async_size);
    ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "ptz_port_lock_bytes: Cannot allocate %u bytes",
                    async_size);
    return FALSE;
  }
  // Stays 0 when the slot does not write it, as in the base class; the early data is then an empty
  // GBytes.
  guint len = 0;
  const gboolean locked = ptz_port_lock (port, lock_type, buffer, async_size, &len);
  // Limits the reported length to the buffer: 80 reported for 64 bytes gives 64. This runs even
  // when the lock failed, so the early data is handed over in that case too.
  const gsize kept = MIN (static_cast<gsize> (len), static_cast<gsize> (async_size));
  *async_data = g_bytes_new_take (g_realloc (buffer, kept), kept);
  return locked;
}

} // namespace

// The caller unrefs the early data even when the result is FALSE; ptz_port_lock_checked() drops it
// in that case.
gboolean ptz_port_lock_bytes (PTZPort *port, gint lock_type, guint async_size,
                              GBytes **async_data)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), FALSE);
  return lock_into_bytes (port, lock_type, async_size, async_data);
}

gboolean ptz_port_lock_checked (PTZPort *port, gint lock_type, guint async_size,
                                GBytes **async_data, GError **error)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), FALSE);
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);
  // Empties the record so that a failure is explained by what this lock attempt records and not by
  // an older cause.
  ptz::port_clear_failure (port);
  if (lock_into_bytes (port, lock_type, async_size, async_data))
    return TRUE;
  // Early data is no result of a lock that did not take.
  if (async_data != nullptr)
    g_clear_pointer (async_data, g_bytes_unref);
  ptz::port_take_failure (port, "lock", error);
  return FALSE;
}

// Calls the slot without looking at the locked field, so a class has to cope with an unlock of a
// port that is not locked.
void ptz_port_unlock (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->unlock != NULL);
  klass->unlock (port);
}

// PTZ_PORT_LOCK_UNDEFINED stands for an invalid port or an empty slot. With the base slots the
// answer is the last type locked, even after the unlock, so it does not tell whether the port is
// locked now.
gint ptz_port_get_lock_type (PTZPort *port)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), PTZ_PORT_LOCK_UNDEFINED);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->get_lock_type != NULL, PTZ_PORT_LOCK_UNDEFINED);
  return klass->get_lock_type (port);
}

// Gives no sign of a refusal; a caller that needs one uses ptz_port_config_checked().
void ptz_port_config (PTZPort *port, const PTZPortConfig *config)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  g_return_if_fail (config != NULL);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->config != NULL);
  klass->config (port, config);
}

gboolean ptz_port_config_checked (PTZPort *port, const PTZPortConfig *config, GError **error)
{
  g_return_val_if_fail (PTZ_IS_PORT (port), FALSE);
  g_return_val_if_fail (config != NULL, FALSE);
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_val_if_fail (klass->config != NULL, FALSE);
  // The slot returns nothing: a refusal is the cause it records.
  ptz::port_clear_failure (port);
  // The slot has to call port_fail() for a configuration it refuses; one that it ignores silently
  // is reported as applied.
  klass->config (port, config);
  if (!ptz::port_has_failure (port))
    return TRUE;
  ptz::port_take_failure (port, "config", error);
  return FALSE;
}

void ptz_port_set_status (PTZPort *port, gint status)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->set_status != NULL);
  klass->set_status (port, status);
}

// With DESTROY the port takes over USER_DATA and releases it when it is replaced or cleared or the
// port is finalised. If a check below fails, the data stays with the caller. Setting the same
// pointer again runs the earlier notify on it, so each call needs a reference of its own.
void ptz_port_set_open_callback_full (PTZPort *port, PTZPortCallback callback,
                                      gpointer user_data, GDestroyNotify destroy)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->set_open_callback != NULL);
  // The new pair is installed before the old data is released. In the opposite order the port
  // would for a moment hold a callback whose data is already freed.
  klass->set_open_callback (port, callback, user_data);
  keep_callback_data (port, open_data_quark (), user_data, destroy);
}

// USER_DATA stays the caller's and must outlive its use by the port. Data from an earlier _full
// call is released here.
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
  // Same order as for the open callback: the port stops pointing at the old data before its notify
  // runs.
  klass->set_close_callback (port, callback, user_data);
  keep_callback_data (port, close_data_quark (), user_data, destroy);
}

// As with the open variant, the port does not free USER_DATA, but it releases data that an earlier
// _full call left.
void ptz_port_set_close_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  ptz_port_set_close_callback_full (port, callback, user_data, nullptr);
}

void ptz_port_clear_open_callback (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->clear_open_callback != NULL);
  // The port forgets the callback first; storing NULL then runs the destroy notify, if one was
  // given.
  klass->clear_open_callback (port);
  keep_callback_data (port, open_data_quark (), nullptr, nullptr);
}

// Leaves the open callback and its data in place. Clearing twice is harmless, as the second call
// finds nothing to release.
void ptz_port_clear_close_callback (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->clear_close_callback != NULL);
  klass->clear_close_callback (port);
  keep_callback_data (port, close_data_quark (), nullptr, nullptr);
}

// ptz_port_open() does not call this itself, so a class or caller that wants the open callback run
// has to do so.
void ptz_port_notify_opened (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->notify_opened != NULL);
  klass->notify_opened (port);
}

// A close callback that clears or replaces itself while running has its data released at once if a
// destroy notify was given, so it must not use the data after that.
void ptz_port_notify_closed (PTZPort *port)
{
  g_return_if_fail (PTZ_IS_PORT (port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  g_return_if_fail (klass->notify_closed != NULL);
  klass->notify_closed (port);
}
