// PTZPortImage2d: each request becomes one property Set or Get (a few for
// the records) on the camera's image-control service.
#include "ptz_port_image2d.h"

#include <array>
#include <cstring>

#include "ptz_bus_link.h"
#include "ptz_log.h"
#include "ptz_port_failure.h"
#include "ptz_port_guard.h"
#include "ptz_raii.h"

G_DEFINE_TYPE (PTZPortImage2d, ptz_port_image2d, PTZ_TYPE_PORT)

namespace {

constexpr const char *kServiceName = "com.korvi.ImageControl";
constexpr const char *kObjectPath = "/com/korvi/ImageControl/0/0";
constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char *kStreamInterface = "com.korvi.ImageControlStream";
constexpr gint kCallTimeoutMs = 5000;

enum class Direction { None, Read, Write };

// What a request sends, or what it delivers into the caller's buffer.
enum class Value {
  None,
  Int32,        // a gint32 from or to the buffer, D-Bus int32
  One,          // int32 1; the buffer is not read
  Flag,         // int32 1 when the buffer's gint32 is not 0, else 0
  Text,         // D-Bus string: a NUL-terminated text / a new copy for the caller
  FocusState,   // focus-state code, D-Bus string of its text
  Capabilities, // PTZImage2dCapabilities from two int32 properties
  Int32OrZero,  // a gint32, 0 when the property cannot be read
  Optics,       // PTZImage2dOptics from five double properties
};

struct Request {
  Direction direction;
  const char *property;
  Value value;
};

constexpr std::array<Request, 28> kRequests = { {
    { Direction::Read, "Capabilities", Value::Capabilities },          // 0
    { Direction::Read, "CamBlockError", Value::Int32OrZero },          // 1
    { Direction::Write, "ZoomPosition", Value::Int32 },                // 2
    { Direction::Write, "ZoomSpeed", Value::Int32 },                   // 3
    { Direction::Write, "ZoomStop", Value::One },                      // 4
    { Direction::Read, "AutoFocus", Value::Int32 },                    // 5
    { Direction::Write, "AutoFocus", Value::Flag },                    // 6
    { Direction::Write, "FocusPosition", Value::Int32 },               // 7
    { Direction::Write, "FocusStop", Value::One },                     // 8
    { Direction::Write, "AFSensitivity", Value::Int32 },               // 9
    { Direction::Write, "AFSpeed", Value::Int32 },                     // 10
    { Direction::Write, "AFNearLimit", Value::Int32 },                 // 11
    { Direction::Write, "AFAdaptiveNearLimit", Value::Int32 },         // 12
    { Direction::Write, "AFFarLimit", Value::Int32 },                  // 13
    { Direction::Read, nullptr, Value::Optics },                       // 14
    { Direction::None, nullptr, Value::None },                         // 15
    { Direction::Read, "CustomFocusArea0", Value::Text },              // 16
    { Direction::Write, "CustomFocusArea0", Value::Text },             // 17
    { Direction::Read, "FocusState", Value::FocusState },              // 18
    { Direction::Write, "FocusState", Value::FocusState },             // 19
    { Direction::Write, "ResetOpticsMotorPos", Value::Int32 },         // 20
    { Direction::Write, "AutoIris", Value::Flag },                     // 21
    { Direction::Read, "AutoIris", Value::Int32 },                     // 22
    { Direction::Write, "ExposureValue", Value::Int32 },               // 23
    { Direction::Read, "ExposureValue", Value::Int32 },                // 24
    { Direction::Write, "ActualExposure", Value::Int32 },              // 25
    { Direction::Read, "ActualExposure", Value::Int32 },               // 26
    { Direction::Read, "IsDay", Value::Int32 },                        // 27
} };

static_assert (kRequests[PTZ_IMAGE2D_GET_IS_DAY].property != nullptr);
static_assert (kRequests[PTZ_IMAGE2D_SET_ZOOM_SPEED].direction == Direction::Write);

// The request with CODE in DIRECTION; nullptr when the code is no such request.
constexpr const Request *find_request (guint code, Direction direction)
{
  if (code >= kRequests.size () || kRequests[code].direction != direction)
    return nullptr;
  return &kRequests[code];
}

// Focus-state texts, indexed by code.
constexpr std::array<const char *, 3> kFocusStates
    = { "continuous", "custom_focus_area", "installation_focus" };

// The optics properties in the order of the fields of PTZImage2dOptics.
constexpr std::array<const char *, 5> kOpticsProperties
    = { "OpticsMaxMag", "OpticsWideHFoV", "OpticsWideVFoV", "OpticsTeleHFoV", "OpticsTeleVFoV" };

static_assert (sizeof (PTZImage2dCapabilities) == 8);
static_assert (sizeof (PTZImage2dOptics) == 20);
static_assert (sizeof (PTZImage2dOptics) == kOpticsProperties.size () * sizeof (gfloat));

// True, with a warning, when a request has no buffer or one of fewer than
// NEEDED bytes, so that a short buffer is never overrun.
bool buffer_missing (PTZPort *port, const char *function, const void *buffer, guint request)
{
  if (buffer != nullptr)
    return false;
  ptz::log (LOG_WARNING, "%s: No buffer for request %u", function, request);
  ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED, "%s: No buffer for request %u", function, request);
  return true;
}

bool buffer_short (PTZPort *port, const char *function, guint size, size_t needed, guint request)
{
  if (size >= needed)
    return false;
  ptz::log (LOG_WARNING, "%s: Buffer of %u bytes too small for request %u", function, size,
            request);
  ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED, "%s: Buffer of %u bytes too small for request %u",
                  function, size, request);
  return true;
}

gint32 load_int32 (const guint8 *buffer)
{
  gint32 value;
  memcpy (&value, buffer, sizeof value);
  return value;
}

void store_int32 (guint8 *buffer, gint32 value)
{
  memcpy (buffer, &value, sizeof value);
}

// Sets NAME to VALUE (consumed when floating).  Logs and returns false on
// a call error.
bool set_property (PTZPortImage2d *self, guint request, const char *name, GVariant *value)
{
  ptz::ErrorSlot error;
  ptz::GVariantPtr reply (g_dbus_proxy_call_sync (
      self->proxy, "Set", g_variant_new ("(ssv)", kStreamInterface, name, value),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out ()));
  if (reply)
    return true;
  if (request == PTZ_IMAGE2D_SET_ZOOM_SPEED)
    ptz::log (LOG_ERR, "Failed to set zoom speed (%s)\n", error.message ());
  else
    ptz::log (LOG_ERR, "Failed to set property %s (%s)\n", name, error.message ());
  ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_IO, "Failed to set property %s (%s)", name,
                  error.message ());
  return false;
}

// The value of NAME, which must be of TYPE.  Logs and returns nullptr on
// a call error or when the service answers with another type, so that a
// service of another version can never make the port misread a value.
ptz::GVariantPtr get_property (PTZPortImage2d *self, const char *name, const GVariantType *type)
{
  ptz::ErrorSlot error;
  ptz::GVariantPtr reply (g_dbus_proxy_call_sync (
      self->proxy, "Get", g_variant_new ("(ss)", kStreamInterface, name), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, error.out ()));
  if (!reply) {
    ptz::log (LOG_ERR, "Failed to get property %s (%s)\n", name, error.message ());
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_IO, "Failed to get property %s (%s)", name,
                    error.message ());
    return nullptr;
  }
  if (!g_variant_is_of_type (reply.get (), G_VARIANT_TYPE ("(v)"))) {
    ptz::log (LOG_ERR, "Failed to get property %s (%s)\n", name, "Reply of an unexpected type");
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_PROTOCOL, "Failed to get property %s (%s)",
                    name, "Reply of an unexpected type");
    return nullptr;
  }
  GVariant *inner = nullptr;
  g_variant_get (reply.get (), "(v)", &inner);
  ptz::GVariantPtr value (inner);
  if (!g_variant_is_of_type (value.get (), type)) {
    ptz::GCharPtr why (g_strdup_printf ("Value of type '%s' where '%.*s' was expected",
                                        g_variant_get_type_string (value.get ()),
                                        static_cast<int> (g_variant_type_get_string_length (type)),
                                        g_variant_type_peek_string (type)));
    ptz::log (LOG_ERR, "Failed to get property %s (%s)\n", name, why.get ());
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_PROTOCOL, "Failed to get property %s (%s)",
                    name, why.get ());
    return nullptr;
  }
  return value;
}

// Stores the int32 value of NAME in OUT; a failure leaves OUT untouched.
bool get_int32 (PTZPortImage2d *self, const char *name, gint32 *out)
{
  ptz::GVariantPtr value = get_property (self, name, G_VARIANT_TYPE_INT32);
  if (!value)
    return false;
  *out = g_variant_get_int32 (value.get ());
  return true;
}

// The service's proxy on CONNECTION; nullptr, logged, when it cannot be made.
GDBusProxy *new_proxy (GDBusConnection *connection)
{
  ptz::ErrorSlot error;
  GDBusProxy *proxy
      = g_dbus_proxy_new_sync (connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kServiceName,
                               kObjectPath, kPropertiesInterface, nullptr, error.out ());
  if (proxy == nullptr)
    ptz::log (LOG_ERR, "%s: %s", "Could not connect to the proxy", error.message ());
  return proxy;
}

// After a restart of the system bus the connection the port took, and the
// proxy made on it, are closed: once the library's link has a connection
// again, the port takes it and, when it was open, makes its proxy again on
// it.  While the bus is away the port keeps the closed ones, so its calls
// fail with their error and the next call tries again.
void follow_bus_restart (PTZPortImage2d *self)
{
  if (self->connection == nullptr || !g_dbus_connection_is_closed (self->connection))
    return;
  ptz::GObjectPtr<GDBusConnection> now (ptz::bus::connection ());
  if (!now || g_dbus_connection_is_closed (now.get ()))
    return;
  if (self->proxy != nullptr) {
    GDBusProxy *proxy = new_proxy (now.get ());
    if (proxy == nullptr)
      return;
    g_object_unref (self->proxy);
    self->proxy = proxy;
  }
  g_object_unref (self->connection);
  self->connection = now.release ();
}

// Takes the library's bus connection when the port has none; false,
// logged, while the bus is unreachable.
bool take_bus_connection (PTZPortImage2d *self)
{
  if (self->connection != nullptr)
    return true;
  ptz::ErrorSlot error;
  self->connection = ptz::bus::get (error.out ());
  if (self->connection == nullptr)
    ptz::log (LOG_ERR, "%s: %s", "Could not connect to the bus", error.message ());
  return self->connection != nullptr;
}

gint ptz_port_image2d_open (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  auto *self = PTZ_PORT_IMAGE2D (port);
  // A port made while the bus was away takes the connection the library
  // has made since; without one there is no proxy to make, and the port
  // does not open.
  if (!take_bus_connection (self)) {
    ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: cannot connect to the system bus", __func__);
    return 0;
  }
  follow_bus_restart (self);
  // Opening an open port keeps its proxy rather than leaking it.
  if (self->proxy != nullptr)
    return 1;
  self->proxy = new_proxy (self->connection);
  if (self->proxy == nullptr) {
    ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: cannot reach the image-control service",
                    __func__);
    return 0;
  }
  return 1;
}

gint ptz_port_image2d_close (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  g_clear_object (&PTZ_PORT_IMAGE2D (port)->proxy);
  return 0;
}

// The request with CODE in DIRECTION when the port can make its call;
// nullptr for a code that is no such request (silently) and on a port
// without a proxy (with a warning naming FUNCTION).
const Request *callable_request (PTZPortImage2d *self, guint code, Direction direction,
                                 const char *function)
{
  const Request *entry = find_request (code, direction);
  if (entry == nullptr) {
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_REFUSED, "%s: no such request: %u", function,
                    code);
    return nullptr;
  }
  follow_bus_restart (self);
  if (self->proxy == nullptr) {
    ptz::log (LOG_WARNING, "%s: Port is not open", function);
    ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_NOT_OPEN, "%s: the port is not open", function);
    return nullptr;
  }
  return entry;
}

gint write_request (PTZPort *port, const guint8 *buffer, guint size, guint request)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  auto *self = PTZ_PORT_IMAGE2D (port);
  const Request *entry
      = callable_request (self, request, Direction::Write, "ptz_port_image2d_write");
  if (entry == nullptr)
    return -1;

  GVariant *value = nullptr;
  switch (entry->value) {
  case Value::Int32:
  case Value::Flag: {
    if (buffer_missing (port, "ptz_port_image2d_write", buffer, request)
        || buffer_short (port, "ptz_port_image2d_write", size, sizeof (gint32), request))
      return -1;
    gint32 number = load_int32 (buffer);
    if (entry->value == Value::Flag)
      number = number != 0 ? 1 : 0;
    value = g_variant_new_int32 (number);
    break;
  }
  case Value::One:
    value = g_variant_new_int32 (1);
    break;
  case Value::Text: {
    if (buffer_missing (port, "ptz_port_image2d_write", buffer, request))
      return -1;
    const void *end = memchr (buffer, '\0', size);
    if (end == nullptr) {
      ptz::log (LOG_WARNING, "%s: Text of request %u does not end within %u bytes",
                "ptz_port_image2d_write", request, size);
      ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED,
                      "%s: Text of request %u does not end within %u bytes",
                      "ptz_port_image2d_write", request, size);
      return -1;
    }
    const auto *text = reinterpret_cast<const gchar *> (buffer);
    if (!g_utf8_validate (text, -1, nullptr)) {
      ptz::log (LOG_WARNING, "%s: Text of request %u is not UTF-8", "ptz_port_image2d_write",
                request);
      return -1;
    }
    value = g_variant_new_string (text);
    break;
  }
  case Value::FocusState: {
    // The code travels as the value of the buffer argument, as drivers pass it.
    const auto code = reinterpret_cast<gintptr> (buffer);
    if (code < 0 || code >= static_cast<gintptr> (kFocusStates.size ())) {
      ptz::log (LOG_WARNING, "%s: Invalid focus state code %" G_GINTPTR_FORMAT,
                "ptz_port_image2d_write", code);
      return -1;
    }
    value = g_variant_new_string (kFocusStates[static_cast<size_t> (code)]);
    break;
  }
  default:
    return -1;
  }
  if (!set_property (self, request, entry->property, value))
    return -1;
  return static_cast<gint> (size);
}

gint read_request (PTZPort *port, guint8 *buffer, guint size, guint request)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  auto *self = PTZ_PORT_IMAGE2D (port);
  const Request *entry = callable_request (self, request, Direction::Read, "ptz_port_image2d_read");
  if (entry == nullptr)
    return -1;
  // Every read code delivers into the buffer.
  if (buffer_missing (port, "ptz_port_image2d_read", buffer, request))
    return -1;
  const gint result = static_cast<gint> (size);

  switch (entry->value) {
  case Value::Int32:
  case Value::Int32OrZero: {
    if (buffer_short (port, "ptz_port_image2d_read", size, sizeof (gint32), request))
      return -1;
    // A failed Get fails the request, except where the value is then 0.
    gint32 value = 0;
    if (!get_int32 (self, entry->property, &value) && entry->value == Value::Int32)
      return -1;
    store_int32 (buffer, value);
    return result;
  }
  case Value::Capabilities: {
    if (buffer_short (port, "ptz_port_image2d_read", size, sizeof (PTZImage2dCapabilities),
                      request))
      return -1;
    // A field that cannot be read stays 0; without the capabilities the
    // extra ones are not asked for.
    PTZImage2dCapabilities record = { 0, 0 };
    if (get_int32 (self, entry->property, &record.capabilities))
      get_int32 (self, "ExtraCapabilities", &record.extra_capabilities);
    memcpy (buffer, &record, sizeof record);
    return result;
  }
  case Value::Optics: {
    // A short optics buffer is refused silently, before any call.
    if (size < sizeof (PTZImage2dOptics))
      return -1;
    std::array<gfloat, kOpticsProperties.size ()> fields = {};
    size_t delivered = 0;
    for (size_t i = 0; i < kOpticsProperties.size (); ++i) {
      ptz::GVariantPtr value = get_property (self, kOpticsProperties[i], G_VARIANT_TYPE_DOUBLE);
      if (!value)
        continue;
      fields[i] = static_cast<gfloat> (g_variant_get_double (value.get ()));
      ++delivered;
    }
    memcpy (buffer, fields.data (), sizeof (PTZImage2dOptics));
    return delivered == 0 ? -1 : result;
  }
  case Value::Text: {
    if (buffer_short (port, "ptz_port_image2d_read", size, sizeof (gchar *), request))
      return -1;
    ptz::GVariantPtr value = get_property (self, entry->property, G_VARIANT_TYPE_STRING);
    if (!value)
      return -1;
    gchar *copy = g_variant_dup_string (value.get (), nullptr);
    memcpy (buffer, &copy, sizeof copy);
    return result;
  }
  case Value::FocusState: {
    if (buffer_short (port, "ptz_port_image2d_read", size, sizeof (gint32), request))
      return -1;
    ptz::GVariantPtr value = get_property (self, entry->property, G_VARIANT_TYPE_STRING);
    if (!value)
      return -1;
    const gchar *text = g_variant_get_string (value.get (), nullptr);
    for (size_t code = 0; code < kFocusStates.size (); ++code) {
      if (strcmp (text, kFocusStates[code]) == 0) {
        store_int32 (buffer, static_cast<gint32> (code));
        return result;
      }
    }
    return -1;
  }
  default:
    return -1;
  }
}

void ptz_port_image2d_dispose (GObject *object)
{
  auto *self = PTZ_PORT_IMAGE2D (object);
  g_clear_object (&self->proxy);
  g_clear_object (&self->connection);
  G_OBJECT_CLASS (ptz_port_image2d_parent_class)->dispose (object);
}

// The slots: a request that fails without a cause of its own (a value
// the service does not hold, an unknown state name) is recorded as such.
gint ptz_port_image2d_write (PTZPort *port, const guint8 *buffer, guint size, guint request, gint)
{
  ptz::port_clear_failure (port);
  const gint result = write_request (port, buffer, size, request);
  if (result < 0 && !ptz::port_has_failure (port))
    ptz::port_fail (port, PTZ_PORT_ERROR_REFUSED, "%s: request %u was not carried out",
                    "ptz_port_image2d_write", request);
  return result;
}

gint ptz_port_image2d_read (PTZPort *port, guint8 *buffer, guint size, guint request, gint)
{
  ptz::port_clear_failure (port);
  const gint result = read_request (port, buffer, size, request);
  if (result < 0 && !ptz::port_has_failure (port))
    ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "%s: request %u delivered no value",
                    "ptz_port_image2d_read", request);
  return result;
}

} // namespace

static void ptz_port_image2d_class_init (PTZPortImage2dClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = ptz_port_image2d_dispose;
  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);
  port_class->open = ptz_port_image2d_open;
  port_class->close = ptz_port_image2d_close;
  port_class->read = ptz_port_image2d_read;
  port_class->write = ptz_port_image2d_write;
}

static void ptz_port_image2d_init (PTZPortImage2d *self)
{
  take_bus_connection (self);
  PTZ_PORT (self)->byte_stream = FALSE;
}

PTZPort *ptz_port_image2d_new (gint channel)
{
  g_return_val_if_fail (channel == 1, NULL);
  return PTZ_PORT (g_object_new (PTZ_TYPE_PORT_IMAGE2D, nullptr));
}
