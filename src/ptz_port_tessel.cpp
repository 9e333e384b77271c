// PTZPortTessel: each request becomes one or more requests of the camera
// device's driver: windows, sub-box layout, default settings and flags.
#include "ptz_port_tessel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "ptz_log.h"
#include "ptz_port_failure.h"
#include "ptz_port_guard.h"
#include "ptz_port_tessel_requests.h"

// Looks up each read or write request code in a constant table, checks the buffer size and then
// makes the matching ioctl calls on the descriptor that open stored in the port. Those calls share
// one helper that logs and records a failure, so the callers just return -1. The device path must
// be set before open, and requests that reach the driver need an open port; the two accept-only
// codes succeed without one. The object also remembers whether a sub-box layout has been sent.
G_DEFINE_TYPE (PTZPortTessel, ptz_port_tessel, PTZ_TYPE_PORT)

namespace {

enum { PROP_0, PROP_DEVICE, N_PROPERTIES };
GParamSpec *properties[N_PROPERTIES];

constexpr const char *kDevicePrefix = "/dev/cam";

enum class Direction { None, Read, Write };

enum class Action {
  None,
  GetWindow,
  SetWindow,
  GetDefaultWindow,
  Flag,         // sends 1 when the flag byte is on, 0 when off
  InvertedFlag, // sends 0 when the flag byte is on, 1 when off
  Accept,       // nothing to do
};

struct Code {
  Direction direction;
  Action action;
  // Null for Accept entries, so only the flag and read paths may dereference it; set_window names
  // its requests itself.
  const ptz::cam::Request *device_request;
  guint write_size; // bytes a write reads from the buffer: the least size it accepts
};

// The first window record is read whole; a flag is one byte.
constexpr guint kFirstRecord = sizeof (PTZCamWindow);

// The index is the request code, so the order of the entries is part of the interface. Each code
// works in one direction: reading code 1 is refused just as code 8 is.
constexpr std::array<Code, 8> kCodes = { {
    { Direction::Read, Action::GetWindow, &ptz::cam::CAM_IOC_GET_WINDOW, 0 },                  // 0
    { Direction::Write, Action::SetWindow, &ptz::cam::CAM_IOC_SET_WINDOW, kFirstRecord },      // 1
    { Direction::Read, Action::GetDefaultWindow, &ptz::cam::CAM_IOC_GET_DEFAULT_SETTINGS, 0 }, // 2
    { Direction::Write, Action::Flag, &ptz::cam::CAM_IOC_SET_IMAGE_FREEZE, 1 },                // 3
    { Direction::Write, Action::Flag, &ptz::cam::CAM_IOC_EFLIP, 1 },                           // 4
    { Direction::Write, Action::InvertedFlag, &ptz::cam::CAM_IOC_SET_NO_VIDEO, 1 },            // 5
    { Direction::Write, Action::Accept, nullptr, 0 },                                          // 6
    { Direction::Write, Action::Accept, nullptr, 0 },                                          // 7
} };

// The request with CODE in DIRECTION; nullptr when the code is no such request.
constexpr const Code *find_code (guint code, Direction direction)
{
  if (code >= kCodes.size () || kCodes[code].direction != direction)
    return nullptr;
  return &kCodes[code];
}

// Default-settings words that hold the four default window values.
constexpr std::array<size_t, 4> kDefaultWindowWords = { 5, 6, 8, 9 };

// At most this many records are looked at when counting a sub-box list.
constexpr size_t kMaxCountedRecords = 5;

// Issues REQUEST with ARGUMENT on the device of PORT; logs and records the
// failure with the request's name.  ARGUMENT is the address of the
// request's structure, or for the flag requests the value itself.
template <typename Argument>
bool device_request (PTZPort *port, const ptz::cam::Request &request, Argument argument)
{
  // With no open descriptor, fd is negative and ioctl fails with EBADF, so a closed port needs no
  // test of its own here.
  if (ioctl (port->fd, ptz::cam::number (request), argument) >= 0)
    return true;
  // Saved at once, because the logging below may change errno before the second message is built.
  const int error = errno;
  ptz::log (LOG_ERR, "%s: %s", request.name, g_strerror (error));
  ptz::port_fail (port, port->fd < 0 ? PTZ_PORT_ERROR_NOT_OPEN : PTZ_PORT_ERROR_IO, "%s: %s",
                  request.name, g_strerror (error));
  return false;
}

// Collects the whole chain, checks its length and only then talks to the driver, so a bad list
// changes nothing. The window requests go out one by one: if the third fails, the first two stay
// applied and the result is -1. The caller must have checked that the buffer holds a full first
// record.
gint set_window (PTZPortTessel *self, const guint8 *buffer, guint size)
{
  PTZCamWindow records[kMaxCountedRecords];
  memcpy (&records[0], buffer, sizeof records[0]);
  size_t count = 1;
  if (records[0].sub_box_flag != 0) {
    // A fifth record makes the list invalid, whatever follows it.
    while (count < kMaxCountedRecords && records[count - 1].next != nullptr) {
      // Only the first record lies within the checked buffer size; the others are read through the
      // caller's pointers, which must stay valid during this call.
      records[count] = *records[count - 1].next;
      ++count;
    }
    PTZCamSubBoxLayout layout;
    // The two layout values multiply to the record count, as in 2 times 2 for four records. Counts
    // 3 and 5 end in the default case, before any driver request.
    switch (count) {
    case 1:
      layout = { { 1, 1 } };
      break;
    case 2:
      layout = { { 1, 2 } };
      break;
    case 4:
      layout = { { 2, 2 } };
      break;
    default:
      ptz::log (LOG_ERR, "Invalid sub box configuration");
      ptz::port_fail (PTZ_PORT (self), PTZ_PORT_ERROR_REFUSED,
                      "Invalid sub box configuration: %" G_GSIZE_FORMAT " records", count);
      return -1;
    }
    if (!self->layout_sent) {
      if (!device_request (PTZ_PORT (self), ptz::cam::CAM_IOC_SET_SCALER_SUB_BOXES, &layout))
        return -1;
      // Set only after success, so a failed layout request is tried again by the next sub-box
      // command; once set, later commands skip it.
      self->layout_sent = TRUE;
    }
  }

  // One structure for the whole command: a record without sub box keeps
  // the sub-box words the previous record left.
  PTZCamDeviceWindow window = {};
  for (size_t i = 0; i < count; ++i) {
    const PTZCamWindow &record = records[i];
    window.enable = 1;
    memcpy (window.window, record.window, sizeof window.window);
    window.sub_box_flag = record.sub_box_flag;
    if (record.sub_box_flag != 0)
      memcpy (window.sub_box, record.sub_box, sizeof window.sub_box);
    if (!device_request (PTZ_PORT (self), ptz::cam::CAM_IOC_SET_WINDOW, &window))
      return -1;
  }
  return static_cast<gint> (size);
}

gint ptz_port_tessel_open (PTZPort *port)
{
  const ptz::PortCall one_thread (port);
  if (!one_thread.entered ())
    return -1;
  // Opening twice keeps the present descriptor; a second open would lose the first one.
  if (port->fd >= 0)
    return port->fd;
  const gchar *device = PTZ_PORT_TESSEL (port)->device;
  if (device == nullptr) {
    ptz::port_fail (port, PTZ_PORT_ERROR_FAILED, "%s: no device set", "ptz_port_tessel_open");
    return -1;
  }
  port->fd = open (device, O_RDWR);
  if (port->fd < 0)
    ptz::port_fail (port, PTZ_PORT_ERROR_IO, "%s: cannot open \"%s\": %s", "ptz_port_tessel_open",
                    device, g_strerror (errno));
  return port->fd;
}

gint ptz_port_tessel_close (PTZPort *self)
{
  const ptz::PortCall one_thread (self);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT (self), -1);
  if (self->fd < 0)
    return 0;
  close (self->fd);
  // Without this reset a later close or request would act on a number that the system may have
  // given to another file.
  self->fd = -1;
  return 0;
}

gint ptz_port_tessel_write (PTZPort *self, const guint8 *port_data, guint size, guint request,
                            gint)
{
  const ptz::PortCall one_thread (self);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT (self) && port_data != NULL, -1);
  const Code *code = find_code (request, Direction::Write);
  if (code == nullptr) {
    ptz::port_fail (self, PTZ_PORT_ERROR_REFUSED, "%s: no such request: %u", __func__, request);
    return -1;
  }
  // A minimum, not an exact length: codes 6 and 7 need 0 bytes and take any size.
  if (size < code->write_size) {
    ptz::log (LOG_WARNING, "%s: Buffer of %u bytes too small for request %u", __func__, size,
              request);
    ptz::port_fail (self, PTZ_PORT_ERROR_REFUSED, "%s: Buffer of %u bytes too small for request %u",
                    __func__, size, request);
    return -1;
  }
  switch (code->action) {
  case Action::SetWindow:
    return set_window (PTZ_PORT_TESSEL (self), port_data, size);
  case Action::Flag:
  case Action::InvertedFlag: {
    const bool on = port_data[0] != 0;
    // A first byte of 5 means on: code 3 then sends 1, while code 5 inverts it and sends 0.
    const bool value = code->action == Action::Flag ? on : !on;
    if (!device_request (self, *code->device_request, value ? 1ul : 0ul))
      return -1;
    return static_cast<gint> (size);
  }
  case Action::Accept:
    return static_cast<gint> (size);
  default:
    return -1;
  }
}

// Fills a 16-byte status record from the driver and copies its first size bytes out, so a caller
// asking for 8 gets the first 8. A size of 0 still queries the driver and returns 0.
gint ptz_port_tessel_read (PTZPort *self, guint8 *port_data, guint size, guint request, gint)
{
  const ptz::PortCall one_thread (self);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT (self) && port_data != NULL, -1);
  const Code *code = find_code (request, Direction::Read);
  if (code == nullptr) {
    ptz::port_fail (self, PTZ_PORT_ERROR_REFUSED, "%s: no such request: %u", __func__, request);
    return -1;
  }
  // Never let a caller believe more was delivered than the record holds.
  if (size > sizeof (PTZCamWindowStatus)) {
    ptz::log (LOG_WARNING, "%s: Buffer of %u bytes larger than the %zu bytes of request %u",
              __func__, size, sizeof (PTZCamWindowStatus), request);
    ptz::port_fail (self, PTZ_PORT_ERROR_REFUSED,
                    "%s: Buffer of %u bytes larger than the %zu bytes of request %u", __func__,
                    size, sizeof (PTZCamWindowStatus), request);
    return -1;
  }
  PTZCamWindowStatus status;
  if (code->action == Action::GetWindow) {
    PTZCamDeviceWindow window = {};
    if (!device_request (self, *code->device_request, &window))
      return -1;
    memcpy (status.window, window.window, sizeof status.window);
  } else {
    PTZCamDefaultSettings defaults = {};
    if (!device_request (self, *code->device_request, &defaults))
      return -1;
    // Words 5, 6, 8 and 9 become window values 0 to 3; word 7 is passed over.
    for (size_t i = 0; i < kDefaultWindowWords.size (); ++i)
      status.window[i] = defaults.words[kDefaultWindowWords[i]];
  }
  memcpy (port_data, &status, size);
  return static_cast<gint> (size);
}

void ptz_port_tessel_set_property (GObject *object, guint id, const GValue *value,
                                   GParamSpec *pspec)
{
  auto *self = PTZ_PORT_TESSEL (object);
  switch (id) {
  case PROP_DEVICE:
    g_free (self->device);
    // The port owns this copy. A new path takes effect at the next real open, as a descriptor
    // already open is kept.
    self->device = g_value_dup_string (value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    break;
  }
}

void ptz_port_tessel_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = PTZ_PORT_TESSEL (object);
  switch (id) {
  case PROP_DEVICE:
    g_value_set_string (value, self->device);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    break;
  }
}

void ptz_port_tessel_finalize (GObject *object)
{
  g_clear_pointer (&PTZ_PORT_TESSEL (object)->device, g_free);
  G_OBJECT_CLASS (ptz_port_tessel_parent_class)->finalize (object);
}

} // namespace

static void ptz_port_tessel_class_init (PTZPortTesselClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = ptz_port_tessel_set_property;
  object_class->get_property = ptz_port_tessel_get_property;
  object_class->finalize = ptz_port_tessel_finalize;

  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);
  port_class->open = ptz_port_tessel_open;
  port_class->close = ptz_port_tessel_close;
  port_class->read = ptz_port_tessel_read;
  port_class->write = ptz_port_tessel_write;

  properties[PROP_DEVICE]
      = g_param_spec_string ("device", "Device name", "PTZ Port Device name", "/dev/cam0",
                             static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPERTIES, properties);
}

static void ptz_port_tessel_init (PTZPortTessel *self)
{
  // The property's default text is not applied at construction, so a port created without a device
  // stays null here and open reports that none is set.
  self->device = nullptr;
  self->layout_sent = FALSE;
  PTZ_PORT (self)->byte_stream = FALSE;
}

// Builds the path from the channel, so 3 gives /dev/cam3, and returns a new port without opening
// it. A negative channel gives NULL.
PTZPort *ptz_port_tessel_new (gint channel)
{
  g_return_val_if_fail (channel >= 0, NULL);
  gchar *device = g_strdup_printf ("%s%d", kDevicePrefix, channel);
  auto *port = PTZ_PORT (g_object_new (PTZ_TYPE_PORT_TESSEL, "device", device, nullptr));
  g_free (device);
  return port;
}
