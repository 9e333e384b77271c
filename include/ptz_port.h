/* PTZPort: the port object every PTZ driver drives, its invoker
 * functions, and the dummy port. */
#ifndef PTZ_PORT_H
#define PTZ_PORT_H

#include <glib-object.h>

#include "ptz_port_config.h"
#include "ptz_port_export.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT (ptz_port_get_type ())
#define PTZ_PORT(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT, PTZPort))
#define PTZ_PORT_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), PTZ_TYPE_PORT, PTZPortClass))
#define PTZ_IS_PORT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT))
#define PTZ_IS_PORT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), PTZ_TYPE_PORT))
#define PTZ_PORT_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), PTZ_TYPE_PORT, PTZPortClass))

typedef struct _PTZPort PTZPort;
typedef struct _PTZPortClass PTZPortClass;

/**
 * PTZPortCallback:
 * @port: the port that opened or closed
 * @user_data: (closure): the data given with the callback
 *
 * A function a driver sets with `ptz_port_set_open_callback()` or
 * `ptz_port_set_close_callback()`; the port calls it from its own open or
 * close, in the caller's thread.
 */
typedef void (*PTZPortCallback) (PTZPort *port, gpointer user_data);

/**
 * PTZPortStatus:
 * @PTZ_PORT_STATUS_NONE: nothing reported yet
 * @PTZ_PORT_STATUS_OK: the last open succeeded
 * @PTZ_PORT_STATUS_CLOSED: the port was closed (client and remote ports)
 * @PTZ_PORT_STATUS_ERROR: the last open failed: no connection, an I/O
 *   failure, an unexpected answer or an unknown message status
 * @PTZ_PORT_STATUS_AUTH_FAILED: the server or this side rejected the
 *   authentication
 * @PTZ_PORT_STATUS_CONFIG_FAILED: the configuration record had no
 *   serialised form and was not sent
 * @PTZ_PORT_STATUS_6: counterpart of message status 4, with no meaning of
 *   its own
 * @PTZ_PORT_STATUS_7: counterpart of message status 5, with no meaning of
 *   its own
 *
 * The values a port stores in #PTZPort.status through
 * `ptz_port_set_status()`.  The library never reads them back; they tell
 * the driver how the last open or close went.
 */
typedef enum {
  PTZ_PORT_STATUS_NONE = 0,
  PTZ_PORT_STATUS_OK = 1,
  PTZ_PORT_STATUS_CLOSED = 2,
  PTZ_PORT_STATUS_ERROR = 3,
  PTZ_PORT_STATUS_AUTH_FAILED = 4,
  PTZ_PORT_STATUS_CONFIG_FAILED = 5,
  PTZ_PORT_STATUS_6 = 6,
  PTZ_PORT_STATUS_7 = 7
} PTZPortStatus;

/**
 * PTZPortLockType:
 * @PTZ_PORT_LOCK_UNDEFINED: the lock type of a port that was never
 *   locked; never a valid answer of a lock handshake
 * @PTZ_PORT_LOCK_RELEASE: the lock type an unlock sends
 *
 * The two lock types with a meaning of their own.  Every other non-zero
 * lock type is a lock kind of the driver's, stored, sent and compared for
 * equality; the functions take lock types as plain integers.
 */
typedef enum {
  PTZ_PORT_LOCK_UNDEFINED = 0,
  PTZ_PORT_LOCK_RELEASE = 3
} PTZPortLockType;

/**
 * PTZ_PORT_ERROR:
 *
 * The error domain of the port operations that report their failure as
 * a #GError; the codes are those of #PTZPortError.
 */
#define PTZ_PORT_ERROR (ptz_port_error_quark ())

/**
 * PTZPortError:
 * @PTZ_PORT_ERROR_FAILED: a failure with no more specific code
 * @PTZ_PORT_ERROR_NOT_OPEN: the port is not open
 * @PTZ_PORT_ERROR_REFUSED: a setting or record the port or its device
 *   does not take; the message names what the device kept
 * @PTZ_PORT_ERROR_TIMED_OUT: the peer or the device did not answer in time
 * @PTZ_PORT_ERROR_CLOSED: the peer closed the connection
 * @PTZ_PORT_ERROR_NOT_LOCKED: the operation needs a lock the port does
 *   not hold, or the peer refused the lock
 * @PTZ_PORT_ERROR_AUTHENTICATION: the server or this side rejected the
 *   authentication
 * @PTZ_PORT_ERROR_IO: a system call failed; the message carries its
 *   errno text
 * @PTZ_PORT_ERROR_PROTOCOL: the peer sent a message this port does not
 *   understand, or answered with a failure status
 *
 * The codes of the %PTZ_PORT_ERROR domain.
 */
typedef enum {
  PTZ_PORT_ERROR_FAILED,
  PTZ_PORT_ERROR_NOT_OPEN,
  PTZ_PORT_ERROR_REFUSED,
  PTZ_PORT_ERROR_TIMED_OUT,
  PTZ_PORT_ERROR_CLOSED,
  PTZ_PORT_ERROR_NOT_LOCKED,
  PTZ_PORT_ERROR_AUTHENTICATION,
  PTZ_PORT_ERROR_IO,
  PTZ_PORT_ERROR_PROTOCOL
} PTZPortError;

/**
 * ptz_port_error_quark:
 *
 * The quark of the %PTZ_PORT_ERROR domain.
 *
 * Returns: the error domain
 */
PTZ_API GQuark ptz_port_error_quark (void);

#define PTZ_TYPE_PORT_ERROR (ptz_port_error_get_type ())

/**
 * ptz_port_error_get_type:
 *
 * Registers "PTZPortError" as an enumeration type on the first call.
 *
 * Returns: the type of #PTZPortError
 */
PTZ_API GType ptz_port_error_get_type (void);

/**
 * PTZPort:
 * @locked: %TRUE while the port holds a lock obtained with `ptz_port_lock()`
 * @fd: descriptor of the open channel, -1 while closed or for ports that
 *   have none
 * @lock_type: the lock type of the last successful lock
 * @byte_stream: %TRUE for ports whose read and write move the raw bytes of
 *   a PTZ protocol; %FALSE for the optics and camera-window ports, whose
 *   read and write carry a request code and a record
 * @settings_group: (nullable): the group of the port's settings in the
 *   settings store ("Serial.Ser1", "RemotePort.R0"), owned by the port
 * @open_callback: (skip): run after a successful open
 * @open_callback_data: (skip): second argument of @open_callback
 * @close_callback: (skip): run when the port closes
 * @close_callback_data: (skip): second argument of @close_callback
 * @status: the last #PTZPortStatus stored with `ptz_port_set_status()`
 * @last_was_config: remote ports only: after a read or a lock wait,
 *   %TRUE when the last message consumed whole was a configuration request
 *
 * The port: the one object through which a PTZ driver reaches whatever
 * moves its camera.  Drivers may read the fields; only the port writes
 * them.
 *
 * A driver creates a port of one of the concrete kinds, then calls, in
 * this order: `ptz_port_config()`, `ptz_port_open()`, `ptz_port_lock()`,
 * `ptz_port_write()` and `ptz_port_read()`, `ptz_port_unlock()`,
 * `ptz_port_close()`, and releases its reference.  The
 * [overview](overview.html) describes the kinds of port, the locking
 * rules and the fixed paths.
 *
 * Like most GLib objects, a port is not thread safe: drive each port from
 * one thread at a time, best the one that created it, since writes to its
 * properties over the bus run in the main context that was that thread's
 * default when it was created and must not overlap the driver's own calls.
 * The [overview](overview.html#threads) lists the threads the library
 * starts, what guards the state they share and where each callback runs.
 */
struct _PTZPort {
  GObject parent_instance;

  gboolean locked;
  gint fd;                          /* -1 while closed */
  gint lock_type;
  gboolean byte_stream;
  gchar *settings_group;            /* owned */
  PTZPortCallback open_callback;
  gpointer open_callback_data;      /* borrowed */
  PTZPortCallback close_callback;
  gpointer close_callback_data;     /* borrowed */
  gint status;                      /* a PTZPortStatus */
  gboolean last_was_config;
};

/**
 * PTZPortClass:
 * @parent_class: the parent class
 * @open: opens the channel; see `ptz_port_open()`
 * @close: closes the channel; see `ptz_port_close()`
 * @read: reads bytes or a record; see `ptz_port_read()`
 * @write: writes bytes or a record; see `ptz_port_write()`
 * @lock: takes the port for the driver; see `ptz_port_lock()`
 * @unlock: releases the lock; see `ptz_port_unlock()`
 * @get_lock_type: the lock type in force; see `ptz_port_get_lock_type()`
 * @config: applies a configuration record; see `ptz_port_config()`
 * @set_status: stores a status; see `ptz_port_set_status()`
 * @set_open_callback: sets the open callback; see `ptz_port_set_open_callback()`
 * @set_close_callback: sets the close callback; see
 *   `ptz_port_set_close_callback()`
 * @reserved1: reserved, always %NULL
 * @clear_open_callback: removes the open callback; see
 *   `ptz_port_clear_open_callback()`
 * @clear_close_callback: removes the close callback; see
 *   `ptz_port_clear_close_callback()`
 * @reserved2: reserved, always %NULL
 * @notify_opened: runs the open callback; see `ptz_port_notify_opened()`
 * @notify_closed: runs the close callback; see `ptz_port_notify_closed()`
 * @reserved3: reserved, always %NULL
 *
 * The operation slots of a port.  The base class fills lock, unlock,
 * get_lock_type, config, set_status and the callback slots; every concrete
 * port fills open, close, read and write and may replace the others.
 * Call them through the invoker functions (`ptz_port_open()` and the
 * rest), or directly as `PTZ_PORT_GET_CLASS (port)->open (port)`.
 *
 * A port is driven by one thread at a time.  A call of open, close, read,
 * write, lock, unlock or config that comes from a second thread while
 * another thread is inside one of them fails at once and changes nothing:
 * it returns -1 (%FALSE from lock, nothing done by unlock and config) and
 * logs why.  The thread inside may call the port again, from a callback.
 */
struct _PTZPortClass {
  GObjectClass parent_class;

  gint (*open) (PTZPort *port);
  gint (*close) (PTZPort *port);
  gint (*read) (PTZPort *port, guint8 *buffer, guint size, guint request, gint timeout_ms);
  gint (*write) (PTZPort *port, const guint8 *buffer, guint size, guint request,
                 gint timeout_ms);
  gboolean (*lock) (PTZPort *port, gint lock_type, guint8 *async_buf, guint async_size,
                    guint *async_len);
  void (*unlock) (PTZPort *port);
  gint (*get_lock_type) (PTZPort *port);
  void (*config) (PTZPort *port, const PTZPortConfig *config);
  void (*set_status) (PTZPort *port, gint status);
  void (*set_open_callback) (PTZPort *port, PTZPortCallback callback, gpointer user_data);
  void (*set_close_callback) (PTZPort *port, PTZPortCallback callback, gpointer user_data);
  void (*reserved1) (void);
  void (*clear_open_callback) (PTZPort *port);
  void (*clear_close_callback) (PTZPort *port);
  void (*reserved2) (void);
  void (*notify_opened) (PTZPort *port);
  void (*notify_closed) (PTZPort *port);
  void (*reserved3) (void);
};

/**
 * ptz_port_get_type:
 *
 * Registers "PTZPort" on the first call, once even when several threads
 * call at the same time.
 *
 * Returns: the type of #PTZPort
 */
PTZ_API GType ptz_port_get_type (void);

/* Invoker functions: each checks its port, calls the slot of the port's
 * class and returns its result.  A NULL slot gives a critical warning and
 * the failure value. */

/**
 * ptz_port_open: (virtual open)
 * @port: a port
 *
 * Opens the port's channel: the device, the socket and its connection
 * exchange, or the bus proxy.  Client and remote ports send the record of
 * their last `ptz_port_config()` while opening and store a #PTZPortStatus;
 * a successful open runs the open callback.
 *
 * Returns: the channel descriptor for ports that have one (also stored
 *   in #PTZPort.fd), a port's own success value otherwise (the dummy port
 *   returns 1), or -1 on failure.  Bindings call `ptz_port_open_checked()`
 *   under this name.
 */
PTZ_API gint ptz_port_open (PTZPort *port);

/**
 * ptz_port_open_checked: (rename-to ptz_port_open)
 * @port: a port
 * @error: return location for a #GError in the %PTZ_PORT_ERROR domain
 *
 * Opens the port like `ptz_port_open()`, and says why it failed: the
 * errno text of the device or socket, "closed by the server", a refused
 * authentication (%PTZ_PORT_ERROR_AUTHENTICATION).  Bindings know this
 * function as `open`: `fd = port.open ()`, which raises on failure.
 *
 * Returns: what `ptz_port_open()` returns; on failure, with @error set,
 *   -1 (0 for the optics port, which has no descriptor)
 */
PTZ_API gint ptz_port_open_checked (PTZPort *port, GError **error);

/**
 * ptz_port_close: (virtual close)
 * @port: a port
 *
 * Closes the port's channel and sets #PTZPort.fd to -1; client and remote
 * ports store %PTZ_PORT_STATUS_CLOSED.  The close callback runs.
 *
 * Returns: 0 on success, negative when closing the descriptor failed
 */
PTZ_API gint ptz_port_close (PTZPort *port);

/**
 * ptz_port_read: (virtual read) (skip)
 * @port: a port
 * @buffer: (out caller-allocates) (array length=size): where the bytes
 *   or the record go
 * @size: the size of @buffer in bytes
 * @request: the request code of the optics and camera-window ports;
 *   byte-stream ports ignore it
 * @timeout_ms: how long to wait for data, in milliseconds; 0 does not wait
 *
 * Reads what has arrived, at most @size bytes, waiting at most
 * @timeout_ms for the first of them.  Byte-stream ports deliver protocol
 * bytes; the optics and camera-window ports fill the record that @request
 * names.
 *
 * Returns: the number of bytes placed in @buffer, 0 when nothing arrived
 *   in time, -1 on failure.  Bindings call `ptz_port_read_checked()` under
 *   this name.
 */
PTZ_API gint ptz_port_read (PTZPort *port, guint8 *buffer, guint size, guint request,
                            gint timeout_ms);

/**
 * ptz_port_read_bytes:
 * @port: a port
 * @size: the most bytes to read
 * @request: the request code, as for `ptz_port_read()`
 * @timeout_ms: how long to wait for data, in milliseconds; 0 does not wait
 *
 * Reads like `ptz_port_read()`, into a new zero-filled buffer of @size
 * bytes, returned as #GBytes holding what was read.
 *
 * Returns: (transfer full) (nullable): the bytes read, empty when nothing
 *   arrived in time, or %NULL on failure
 */
PTZ_API GBytes *ptz_port_read_bytes (PTZPort *port, guint size, guint request,
                                     gint timeout_ms);

/**
 * ptz_port_read_checked: (rename-to ptz_port_read)
 * @port: a port
 * @size: the most bytes to read
 * @request: the request code, as for `ptz_port_read()`
 * @timeout_ms: how long to wait for data, in milliseconds; 0 does not wait
 * @error: return location for a #GError in the %PTZ_PORT_ERROR domain
 *
 * Reads like `ptz_port_read_bytes()`, and says why a read failed: the
 * port is not open, "closed by the server", the errno text of the device.
 * Nothing arriving in time is no failure: the bytes are empty.  Bindings
 * know this function as `read`: `data = port.read (64, 0, 1000)`, which
 * raises on failure.
 *
 * Returns: (transfer full): the bytes read, empty when nothing arrived in
 *   time, or %NULL on failure with @error set
 */
PTZ_API GBytes *ptz_port_read_checked (PTZPort *port, guint size, guint request,
                                       gint timeout_ms, GError **error);

/**
 * ptz_port_write: (virtual write)
 * @port: a port
 * @buffer: (array length=size): the bytes or the record to write
 * @size: the number of bytes in @buffer
 * @request: the request code of the optics and camera-window ports;
 *   byte-stream ports ignore it
 * @timeout_ms: how long the write may wait for the channel, in
 *   milliseconds
 *
 * Writes @size bytes: protocol bytes to the head for byte-stream ports (a
 * data message for client and remote ports), or the record that @request
 * names for the optics and camera-window ports.  A client port writes
 * only while it holds a lock.
 *
 * Returns: the number of bytes written, or -1 on failure.  Bindings call
 *   `ptz_port_write_checked()` under this name.
 */
PTZ_API gint ptz_port_write (PTZPort *port, const guint8 *buffer, guint size, guint request,
                             gint timeout_ms);

/**
 * ptz_port_write_checked: (rename-to ptz_port_write)
 * @port: a port
 * @buffer: (array length=size): the bytes or the record to write
 * @size: the number of bytes in @buffer
 * @request: the request code, as for `ptz_port_write()`
 * @timeout_ms: how long the write may wait for the channel, in milliseconds
 * @error: return location for a #GError in the %PTZ_PORT_ERROR domain
 *
 * Writes like `ptz_port_write()`, and says why a write failed: the port
 * is not open or not locked (%PTZ_PORT_ERROR_NOT_LOCKED), the channel
 * took nothing in time, the errno text of the device.  Bindings know this
 * function as `write`: `count = port.write (data, 0, 1000)`, which raises
 * on failure.
 *
 * Returns: the number of bytes written, or -1 on failure with @error set
 */
PTZ_API gint ptz_port_write_checked (PTZPort *port, const guint8 *buffer, guint size,
                                     guint request, gint timeout_ms, GError **error);

/**
 * ptz_port_write_bytes:
 * @port: a port
 * @bytes: the bytes to write
 * @request: the request code, as for `ptz_port_write()`
 * @timeout_ms: how long the write may wait, in milliseconds
 *
 * Writes the contents of @bytes with `ptz_port_write()`.
 *
 * Returns: the number of bytes written, or -1 on failure (also when
 *   @bytes holds more than G_MAXUINT bytes)
 */
PTZ_API gint ptz_port_write_bytes (PTZPort *port, GBytes *bytes, guint request,
                                   gint timeout_ms);

/**
 * ptz_port_lock: (virtual lock) (skip)
 * @port: a port
 * @lock_type: a lock type of the driver's, neither %PTZ_PORT_LOCK_UNDEFINED
 *   nor %PTZ_PORT_LOCK_RELEASE
 * @async_buf: (nullable) (array length=async_size): receives data that
 *   arrives from the peer while the port waits for the lock answer
 * @async_size: the size of @async_buf
 * @async_len: (inout) (nullable): on entry the number of bytes already in
 *   @async_buf, on return the number of bytes in it
 *
 * Takes the port for this driver.  The base class only records
 * @lock_type and sets #PTZPort.locked; client and remote ports run the
 * lock handshake with their server, which may take seconds.  With
 * @async_buf %NULL, data arriving meanwhile is discarded.
 *
 * Bindings call `ptz_port_lock_checked()` under this name.
 *
 * Returns: %TRUE when the port is locked
 */
PTZ_API gboolean ptz_port_lock (PTZPort *port, gint lock_type, guint8 *async_buf,
                                guint async_size, guint *async_len);

/**
 * ptz_port_lock_bytes:
 * @port: a port
 * @lock_type: a lock type of the driver's, as for `ptz_port_lock()`
 * @async_size: the most bytes of peer data to keep while waiting; 0
 *   discards them
 * @async_data: (out) (transfer full) (optional) (nullable): the data that
 *   arrived while the port waited for the lock answer, %NULL when
 *   @async_size is 0
 *
 * Locks like `ptz_port_lock()`, with a new buffer of @async_size bytes
 * for the data that arrives meanwhile.
 *
 * Returns: %TRUE when the port is locked
 */
PTZ_API gboolean ptz_port_lock_bytes (PTZPort *port, gint lock_type, guint async_size,
                                      GBytes **async_data);

/**
 * ptz_port_lock_checked: (rename-to ptz_port_lock)
 * @port: a port
 * @lock_type: a lock type of the driver's, as for `ptz_port_lock()`
 * @async_size: the most bytes of peer data to keep while waiting; 0
 *   discards them
 * @async_data: (out) (transfer full) (optional) (nullable): the data that
 *   arrived while the port waited for the lock answer, %NULL when
 *   @async_size is 0
 * @error: return location for a #GError in the %PTZ_PORT_ERROR domain
 *
 * Locks like `ptz_port_lock_bytes()`, and says why the port is not
 * locked: the server refused the lock or holds it for another client
 * (%PTZ_PORT_ERROR_NOT_LOCKED), did not answer in time, or closed the
 * connection.  Bindings know this function as `lock`:
 * `locked, early = port.lock (1, 256)`, which raises on failure.
 *
 * Returns: %TRUE when the port is locked, %FALSE with @error set
 */
PTZ_API gboolean ptz_port_lock_checked (PTZPort *port, gint lock_type, guint async_size,
                                        GBytes **async_data, GError **error);

/**
 * ptz_port_unlock: (virtual unlock)
 * @port: a port
 *
 * Releases the lock: #PTZPort.locked becomes %FALSE.  Client and remote
 * ports send a release and store %PTZ_PORT_LOCK_RELEASE as the lock type;
 * the base class keeps the lock type.
 */
PTZ_API void ptz_port_unlock (PTZPort *port);

/**
 * ptz_port_get_lock_type: (virtual get_lock_type)
 * @port: a port
 *
 * The lock type of the port's last lock, or of its last unlock for the
 * ports with a lock handshake.
 *
 * Returns: the lock type, %PTZ_PORT_LOCK_UNDEFINED when never locked
 */
PTZ_API gint ptz_port_get_lock_type (PTZPort *port);

/**
 * ptz_port_config: (virtual config)
 * @port: a port
 * @config: (transfer none): the record to apply
 *
 * Applies a configuration record: serial ports take a serial record
 * (line settings, mode, resistors), coax ports a coax record; client and
 * remote ports keep it and send it while opening.  A record of another
 * type is refused with a log line.  The port never takes @config over:
 * the client port borrows it until it closes, the others copy what they
 * keep.  Bindings call `ptz_port_config_checked()` under this name.
 */
PTZ_API void ptz_port_config (PTZPort *port, const PTZPortConfig *config);

/**
 * ptz_port_config_checked: (rename-to ptz_port_config)
 * @port: a port
 * @config: (transfer none): the record to apply
 * @error: return location for a #GError in the %PTZ_PORT_ERROR domain
 *
 * Applies a configuration record like `ptz_port_config()`, and says
 * whether the port took it: a record the port or its device does not take
 * gives %PTZ_PORT_ERROR_REFUSED with a message naming what the device
 * kept.  A refused record changes nothing.  Bindings know this function
 * as `config`: `port.config (record)`, which raises on a refusal.
 *
 * The client port borrows @config until it closes, as with
 * `ptz_port_config()`; keep the record alive that long.
 *
 * Returns: %TRUE when the port took the record, %FALSE with @error set
 */
PTZ_API gboolean ptz_port_config_checked (PTZPort *port, const PTZPortConfig *config,
                                          GError **error);

/**
 * ptz_port_set_status: (virtual set_status)
 * @port: a port
 * @status: a #PTZPortStatus
 *
 * Stores @status in #PTZPort.status.  Ports call it from their open and
 * close; nothing in the library reads it.
 */
PTZ_API void ptz_port_set_status (PTZPort *port, gint status);

/**
 * ptz_port_set_open_callback: (skip)
 * @port: a port
 * @callback: (scope forever): run after every successful open
 * @user_data: (closure): the second argument of @callback
 *
 * Sets the open callback and its data, replacing any earlier one.
 */
PTZ_API void ptz_port_set_open_callback (PTZPort *port, PTZPortCallback callback,
                                         gpointer user_data);

/**
 * ptz_port_set_open_callback_full: (rename-to ptz_port_set_open_callback)
 * @port: a port
 * @callback: (scope notified) (closure user_data) (destroy destroy): run
 *   after every successful open
 * @user_data: the second argument of @callback
 * @destroy: (nullable): frees @user_data once the callback is replaced,
 *   cleared with `ptz_port_clear_open_callback()` or the port is finalised
 *
 * Sets the open callback as `ptz_port_set_open_callback()` does, and
 * releases @user_data with @destroy when it is no longer needed.
 */
PTZ_API void ptz_port_set_open_callback_full (PTZPort *port, PTZPortCallback callback,
                                              gpointer user_data, GDestroyNotify destroy);

/**
 * ptz_port_set_close_callback: (skip)
 * @port: a port
 * @callback: (scope forever): run when the port closes
 * @user_data: (closure): the second argument of @callback
 *
 * Sets the close callback and its data, replacing any earlier one.
 */
PTZ_API void ptz_port_set_close_callback (PTZPort *port, PTZPortCallback callback,
                                          gpointer user_data);

/**
 * ptz_port_set_close_callback_full: (rename-to ptz_port_set_close_callback)
 * @port: a port
 * @callback: (scope notified) (closure user_data) (destroy destroy): run
 *   when the port closes
 * @user_data: the second argument of @callback
 * @destroy: (nullable): frees @user_data once the callback is replaced,
 *   cleared with `ptz_port_clear_close_callback()` or the port is finalised
 *
 * Sets the close callback as `ptz_port_set_close_callback()` does, and
 * releases @user_data with @destroy when it is no longer needed.
 */
PTZ_API void ptz_port_set_close_callback_full (PTZPort *port, PTZPortCallback callback,
                                               gpointer user_data, GDestroyNotify destroy);

/**
 * ptz_port_clear_open_callback: (virtual clear_open_callback)
 * @port: a port
 *
 * Removes the open callback and its data; a later open calls nothing.
 */
PTZ_API void ptz_port_clear_open_callback (PTZPort *port);

/**
 * ptz_port_clear_close_callback: (virtual clear_close_callback)
 * @port: a port
 *
 * Removes the close callback and its data; a later close calls nothing.
 */
PTZ_API void ptz_port_clear_close_callback (PTZPort *port);

/**
 * ptz_port_notify_opened: (virtual notify_opened)
 * @port: a port
 *
 * Runs the open callback, if one is set.  Port implementations call it
 * after a successful open; drivers do not need it.
 */
PTZ_API void ptz_port_notify_opened (PTZPort *port);

/**
 * ptz_port_notify_closed: (virtual notify_closed)
 * @port: a port
 *
 * Runs the close callback, if one is set.  Port implementations call it
 * when they close; drivers do not need it.
 */
PTZ_API void ptz_port_notify_closed (PTZPort *port);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPort, g_object_unref)

/* PTZPortDummy: accepts every operation and moves no data. */
#define PTZ_TYPE_PORT_DUMMY (ptz_port_dummy_get_type ())
#define PTZ_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_DUMMY, PTZPortDummy))
#define PTZ_IS_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_DUMMY))

/**
 * PTZPortDummy:
 *
 * A port that accepts every operation and moves no data: open returns 1,
 * close 0, read and write return the size they are given and never touch
 * the buffer.  For trying a driver without a device.
 */
typedef struct _PTZPortDummy {
  PTZPort parent_instance;
} PTZPortDummy;

/**
 * PTZPortDummyClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortDummy.
 */
typedef struct _PTZPortDummyClass {
  PTZPortClass parent_class;
} PTZPortDummyClass;

/**
 * ptz_port_dummy_get_type:
 *
 * Registers "PTZPortDummy" on the first call.
 *
 * Returns: the type of #PTZPortDummy
 */
PTZ_API GType ptz_port_dummy_get_type (void);

/**
 * ptz_port_dummy_new:
 *
 * Creates a dummy port.
 *
 * Returns: (transfer full) (type PTZPortDummy): the new port; release it
 *   with `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_dummy_new (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortDummy, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_H */
