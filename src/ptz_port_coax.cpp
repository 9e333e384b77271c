// PTZPortCoax: raw PTZ bytes over the coax control device, in the single
// coax control mode.
#include "ptz_port_coax.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ptz_log.h"
#include "ptz_port_failure.h"
#include "ptz_port_guard.h"

// Drives a coax control device as a port type. Open makes the device non-blocking, and read and
// write then move raw bytes through the descriptor in the base port's fd, which is -1 after a
// failed open or a close. A read with a time limit waits in poll and gathers bytes over several
// rounds, each judged by read_round. The mode arrives by configuration record or by the port_mode
// property, which a bus Set also ends in, and both routes meet in store_mode. The device path has
// to be set before open.
G_DEFINE_TYPE (PTZPortCoax, ptz_port_coax, PTZ_TYPE_PORT)

GType ptz_port_coax_mode_get_type (void)
{
  static gsize type_id = 0;
  // The first caller registers the type while other threads wait here until the id is stored, so
  // the name is registered once.
  if (g_once_init_enter (&type_id)) {
    // GLib keeps a pointer to this table rather than a copy, so it must be static, and the zeroed
    // entry marks its end.
    static const GEnumValue values[] = {
      { PTZ_PORT_COAX_MODE_COAXCTRL, "coaxctrl", "coaxctrl-nice-name" },
      { 0, nullptr, nullptr },
    };
    g_once_init_leave (&type_id, g_enum_register_static ("CoaxPTZPortMode", values));
  }
  return type_id;
}

namespace {

// GObject reserves property id 0, so PROP_0 only holds the place and properties[0] stays NULL.
enum { PROP_0, PROP_DEVICE, PROP_PORT_MODE, N_PROPERTIES };
GParamSpec *properties[N_PROPERTIES];

constexpr const char *kDefaultDevice = "/dev/coax0";
constexpr const char *kDefaultMode = "coaxctrl";
constexpr const char *kBusNameFormat = "Port.CoaxPTZControl.Ch%d";
// PortMode is write-only, so the server sends no change signals for it. The server finds the
// GObject property by passing this name through CamelCase2uscore, so the two names have to change
// together.
constexpr const char *kIntrospection = "<node>"
                                       "  <interface name=\"com.korvi.PTZ.Port.Coax\">"
                                       "    <property name=\"PortMode\" type=\"s\" access=\"write\"/>"
                                       "  </interface>"
                                       "</node>";

constexpr const char *kNotOpen = "%s: The port is not open";

using ptz::text_or_null;

// The mode named NAME, or -1 when the coax mode enumeration lacks it.
gint mode_by_name (const gchar *name)
{
  if (name == nullptr)
    return -1;
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (PTZ_TYPE_PORT_COAX_MODE));
  // The match is on the value name ("coaxctrl"), not on the nick ("coaxctrl-nice-name").
  const GEnumValue *value = g_enum_get_value_by_name (klass, name);
  // store_mode takes a negative result as "no such mode", so the values of the enumeration must
  // not be negative.
  const gint mode = value ? value->value : -1;
  g_type_class_unref (klass);
  return mode;
}

// Stores the mode named NAME in the port.  A name that the enumeration
// lacks is logged for FUNCTION and leaves the mode as it was.
void store_mode (PTZPortCoax *self, const gchar *name, const char *function)
{
  const gint mode = mode_by_name (name);
  if (mode < 0) {
    ptz::log (LOG_ERR, "%s: Port mode '%s' is not valid", function, text_or_null (name));
    // A Set from the bus is answered with the refusal.
    const std::string reason = std::string ("port mode \"") + text_or_null (name) + "\" is not valid";
    // While ptz_port_coax_new sets the first properties there is no server yet, and refuse_write
    // returns at once on NULL. It also keeps the reason only on the thread that is applying a bus
    // Set, so a bad mode given from another thread does not answer the bus caller.
    ptz_port_dbus_server_refuse_write (self->dbus_server, reason.c_str ());
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_REFUSED, "%s: %s", function, reason.c_str ());
    return;
  }
  self->port_mode = mode;
}

// Gives NULL for a value outside the enumeration. The name is a literal in the static table, so it
// outlives the class reference and must not be freed.
const gchar *mode_name (gint mode)
{
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (PTZ_TYPE_PORT_COAX_MODE));
  const GEnumValue *value = g_enum_get_value (klass, mode);
  g_type_class_unref (klass);
  return value ? value->value_name : nullptr;
}

gint64 elapsed_ms (const timespec &start)
{
  timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and then corrects the seconds: from 10.9 s to 12.1 s gives
  // 2 * 1000 + (-800) = 1200 ms.
  return gint64 (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Returns the descriptor, or -1 with nothing left open by this call. The do block runs once: a
// failed step breaks out to the shared clean-up below it, while success returns from inside.
gint ptz_port_coax_open (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  static constexpr const char *function = "ptz_port_coax_open";
  PTZPortCoax *self = PTZ_PORT_COAX (port);
  const char *device = text_or_null (self->device);
  do {
    if (self->port_mode != PTZ_PORT_COAX_MODE_COAXCTRL) {
      ptz::log (LOG_ERR, "%s: Open called with incorrect port mode.", function);
      ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED, "%s: the port mode is not coaxctrl", function);
      break;
    }
    // Without a device path nothing is opened and errno says nothing, which is why the failure
    // branch tests self->device before it uses the saved error.
    port->fd = self->device ? open (self->device, O_RDWR | O_NOCTTY) : -1;
    if (port->fd < 0) {
      // Saved first, since the logging calls may change errno.
      const int error = errno;
      ptz::log (LOG_ERR, "%s: Open device \"%s\" failed.", function, device);
      if (self->device)
        ptz::log_cause (LOG_ERR, function, "open", error);
      if (self->device)
        ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: cannot open \"%s\": %s", function, device,
                        g_strerror (error));
      else
        ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "%s: no device set", function);
      break;
    }
    // F_SETFL replaces the status flags as a whole, so the present ones are fetched and O_NONBLOCK
    // is added to them.
    const int flags = fcntl (port->fd, F_GETFL);
    if (flags == -1) {
      const int error = errno;
      ptz::log (LOG_ERR, "%s: Get file status flags for device \"%s\" failed.", function, device);
      ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: fcntl on \"%s\": %s", function, device,
                      g_strerror (error));
      break;
    }
    // Reading depends on this: with no data waiting, read then fails with EAGAIN instead of
    // blocking the caller beyond its timeout.
    if (fcntl (port->fd, F_SETFL, flags | O_NONBLOCK) == -1) {
      const int error = errno;
      ptz::log (LOG_ERR, "%s: Set file status flags for device \"%s\" failed.", function, device);
      ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: fcntl on \"%s\": %s", function, device,
                      g_strerror (error));
      break;
    }
    // Called only once the descriptor is stored and non-blocking, so the hook finds a port that is
    // ready for use.
    PTZ_PORT_GET_CLASS (port)->notify_opened (port);
    return port->fd;
  } while (false);

  ptz::log (LOG_ERR, "%s: No luck trying to open \"%s\"", function, device);
  // The descriptor is valid here when open worked but one of the fcntl steps failed.
  if (port->fd >= 0) {
    close (port->fd);
    port->fd = -1;
  }
  return -1;
}

gint ptz_port_coax_close (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  PTZPortCoax *self = PTZ_PORT_COAX (port);
  const int result = close (port->fd);
  if (result != 0) {
    const int error = errno;
    ptz::log (LOG_ERR, "%s: Close(fd=%d) failed: %s", "ptz_port_coax_close", port->fd,
              g_strerror (error));
  }
  // The descriptor is given up even when close fails. Linux frees the number early, so a second
  // close could hit a file that another thread has opened since.
  port->fd = -1;
  self->active = FALSE;
  PTZ_PORT_GET_CLASS (port)->notify_closed (port);
  return result;
}

gint ptz_port_coax_write (PTZPort *port, const guint8 *buffer, guint size, guint, gint)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  // One attempt without a retry. The descriptor is non-blocking, so fewer than size bytes may be
  // taken, and the caller learns from the count what is left to send. A device that can take
  // nothing now gives EAGAIN, which is reported as an I/O error.
  const gint written = static_cast<gint> (write (port->fd, buffer, size));
  if (written < 0) {
    // On a closed port write has already failed on the descriptor -1; this test only picks the
    // matching error code.
    if (port->fd < 0)
      ptz::port_fail (port, PTZ_PORT_ERROR_NOT_OPEN, "%s: the port is not open",
                      "ptz_port_coax_write");
    else
      ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: %s", "ptz_port_coax_write", g_strerror (errno));
  }
  return written;
}

// Outcome of one read of the device.
enum class Round { Bytes, Nothing, Failed };

// Reads up to WANTED bytes at AT and logs what fails.  READABLE says that
// a wait found the device readable: finding nothing then means that
// another reader took the data, which is worth a notice.
Round read_round (PTZPort *port, guint8 *at, guint wanted, bool readable, ssize_t *count)
{
  // The messages carry the name of the method that was called, not that of this helper.
  static constexpr const char *function = "ptz_port_coax_read";
  *count = read (port->fd, at, wanted);
  if (*count > 0)
    return Round::Bytes;
  // WANTED is at least 1, because the caller turns away size 0 and stops once the buffer is full.
  // A count of 0 therefore means end of file.
  if (*count == 0) {
    ptz::log (LOG_WARNING, "%s: reading port returned 0. The port is probably closed.", function);
    ptz::port_fail (port, PTZ_PORT_ERROR_CLOSED, "%s: the device is closed (end of file)",
                    function);
    return Round::Failed;
  }
  const int error = errno;
  if (error == EAGAIN) {
    if (readable)
      ptz::log (LOG_INFO,
                "%s: No data available. Seems like someone else is reading from the port.",
                function);
    return Round::Nothing;
  }
  // A signal came before any data. Counting this as an empty round lets the timed loop go on with
  // the time that is left.
  if (error == EINTR)
    return Round::Nothing;
  ptz::log (LOG_WARNING, "%s: reading port failed, errno=%d", function, error);
  ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: %s", function, g_strerror (error));
  return Round::Failed;
}

// Returns the number of bytes stored, 0 when none came, or -1 on failure. A timeout of 0 tries
// once, a positive one gathers bytes until the buffer is full or the time is up, and a negative
// one returns 0 without reading.
gint ptz_port_coax_read (PTZPort *port, guint8 *buffer, guint size, guint, gint timeout_ms)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  static constexpr const char *function = "ptz_port_coax_read";
  const int fd = port->fd;
  if (fd < 0) {
    ptz::log (LOG_WARNING, kNotOpen, function);
    ptz::port_fail (port, PTZ_PORT_ERROR_NOT_OPEN, "%s: the port is not open", function);
    return -1;
  }
  if (size == 0)
    return 0;

  if (timeout_ms == 0) {
    ssize_t count = 0;
    switch (read_round (port, buffer, size, false, &count)) {
    case Round::Bytes:
      return static_cast<gint> (count);
    case Round::Nothing:
      return 0;
    case Round::Failed:
      return -1;
    }
  }
  if (timeout_ms < 0)
    return 0;

  timespec start;
  clock_gettime (CLOCK_MONOTONIC, &start);
  guint got = 0;
  gint64 remaining = timeout_ms;
  for (;;) {
    // poll rather than select: a descriptor numbered 1024 or above does
    // not fit an fd_set.
    pollfd watch = { fd, POLLIN, 0 };
    // remaining lies between 1 and timeout_ms here, so the cast loses nothing and poll never gets
    // a negative timeout, which would mean waiting without end.
    const int ready = poll (&watch, 1, static_cast<int> (remaining));
    // An interrupted wait is no failure: ready is -1, the two branches below are passed over and
    // the time left is worked out again.
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      ptz::log (LOG_ERR, "%s: select returned error =%d", function, error);
      ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: poll: %s", function, g_strerror (error));
      return -1;
    }
    // poll reports a bad descriptor in revents with a positive result and does not set errno, so
    // EBADF is named by hand.
    if (ready > 0 && (watch.revents & POLLNVAL)) {
      ptz::log (LOG_ERR, "%s: select returned error =%d", function, EBADF);
      ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: poll: %s", function, g_strerror (EBADF));
      return -1;
    }
    if (ready > 0) {
      // Hang-up and error conditions are read too, so that the read
      // reports them.
      ssize_t count = 0;
      switch (read_round (port, buffer + got, size - got, true, &count)) {
      case Round::Bytes:
        got += static_cast<guint> (count);
        break;
      case Round::Nothing:
        break;
      case Round::Failed:
        return -1;
      }
    }
    // Measured from the start of the call, so time spent reading or in interrupted waits counts
    // too. With size 10 and a timeout of 100, 4 bytes after 30 ms leave 70 ms for the other 6; if
    // none follow, the result is 4.
    remaining = timeout_ms - elapsed_ms (start);
    if (got >= size || remaining < 1)
      return static_cast<gint> (got);
  }
}

void ptz_port_coax_config (PTZPort *port, const PTZPortConfig *config)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return;
  PTZPort *self = port;
  if (self == NULL)
    g_assertion_message_expr (G_LOG_DOMAIN, __FILE__, __LINE__, "ptz_port_coax_config",
                              "self != NULL");
  if (config == nullptr || config->type != PTZ_PORT_CONFIG_COAX) {
    ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED, "%s: the port takes coax records only",
                    "ptz_port_coax_config");
    return;
  }
  // Only the mode number is kept, so the record and its text stay the caller's.
  store_mode (PTZ_PORT_COAX (port), config->port_mode, "ptz_port_coax_config");
}

void ptz_port_coax_set_property (GObject *object, guint property_id, const GValue *value,
                                 GParamSpec *pspec)
{
  PTZPortCoax *self = PTZ_PORT_COAX (object);
  switch (property_id) {
  case PROP_DEVICE:
    // g_free accepts the NULL of a port that has no path yet. A new path leaves an open descriptor
    // alone and counts from the next open.
    g_free (self->device);
    self->device = g_value_dup_string (value);
    break;
  case PROP_PORT_MODE:
    store_mode (self, g_value_get_string (value), "ptz_port_coax_set_property");
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
  }
}

void ptz_port_coax_get_property (GObject *object, guint property_id, GValue *value,
                                 GParamSpec *pspec)
{
  PTZPortCoax *self = PTZ_PORT_COAX (object);
  switch (property_id) {
  case PROP_DEVICE:
    g_value_set_string (value, self->device);
    break;
  case PROP_PORT_MODE:
    g_value_set_string (value, mode_name (self->port_mode));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
  }
}

} // namespace

void ptz_port_coax_dispose (GObject *object)
{
  PTZPortCoax *self = PTZ_PORT_COAX (object);
  // GObject may run dispose more than once, so the pool is tested for and its pointer cleared.
  if (self->thread_pool != nullptr) {
    // Queued tasks still run; this waits for all of them.
    g_thread_pool_free (self->thread_pool, FALSE, TRUE);
    self->thread_pool = nullptr;
  }
  // The server holds a plain pointer to this port and disconnects its notify handler from it when
  // disposed, so it is released while the port still exists. The pool goes first, so its last
  // tasks run before this reference is dropped.
  g_clear_object (&self->dbus_server);
  G_OBJECT_CLASS (ptz_port_coax_parent_class)->dispose (object);
}

void ptz_port_coax_finalize (GObject *object)
{
  PTZPortCoax *self = PTZ_PORT_COAX (object);
  g_clear_pointer (&self->device, g_free);
  G_OBJECT_CLASS (ptz_port_coax_parent_class)->finalize (object);
}

static void ptz_port_coax_class_init (PTZPortCoaxClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);

  object_class->set_property = ptz_port_coax_set_property;
  object_class->get_property = ptz_port_coax_get_property;
  object_class->dispose = ptz_port_coax_dispose;
  object_class->finalize = ptz_port_coax_finalize;

  // notify_opened and notify_closed, which open and close call through the class, are not set here
  // and come from the parent class.
  port_class->open = ptz_port_coax_open;
  port_class->close = ptz_port_coax_close;
  port_class->read = ptz_port_coax_read;
  port_class->write = ptz_port_coax_write;
  port_class->config = ptz_port_coax_config;

  // Without G_PARAM_CONSTRUCT a default is only advertised and never applied, so ptz_port_coax_new
  // passes both values itself.
  properties[PROP_DEVICE]
      = g_param_spec_string ("device", "Device name", "PTZ Port Device name", kDefaultDevice,
                             GParamFlags (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  // An underscore makes no canonical name, so the name is copied.
  properties[PROP_PORT_MODE] = g_param_spec_string (
      "port_mode", "Port mode", "Coax PTZ Control Port mode", kDefaultMode,
      GParamFlags (G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB));
  g_object_class_install_properties (object_class, N_PROPERTIES, properties);
}

static void ptz_port_coax_init (PTZPortCoax *self)
{
  // Set directly, so a port created without the port_mode property can still pass the mode check
  // in open. Its device stays NULL until someone sets it.
  self->port_mode = PTZ_PORT_COAX_MODE_COAXCTRL;
  self->active = FALSE;
  self->thread_pool = nullptr;
}

PTZPort *ptz_port_coax_new (gint channel)
{
  auto *self = PTZ_PORT_COAX (g_object_new (PTZ_TYPE_PORT_COAX, "device", kDefaultDevice,
                                            "port_mode", kDefaultMode, nullptr));
  // Channel 2 gives "Port.CoaxPTZControl.Ch2". The server builds the bus name from it and, with
  // the dots turned into slashes, the object path; it works on copies, so the text is freed right
  // after.
  gchar *name = g_strdup_printf (kBusNameFormat, channel);
  PTZPortDBusServer *server = ptz_port_dbus_server_new (G_OBJECT (self), kIntrospection, name);
  g_free (name);

  self->channel = channel;
  self->dbus_server = server;
  PTZPort *port = PTZ_PORT (self);
  // The field owns its text: the old string is freed before the pointer is replaced, and the new
  // one is heap memory so that it can be freed the same way.
  g_free (port->settings_group);
  port->settings_group = g_strdup ("");
  return port;
}
