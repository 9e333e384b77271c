#include "ptzport_kinds.h"

#include "ptzport.h"
#include "ptzport_requests.h"

namespace ptzport {
namespace {

PTZPort *create_dummy (const Settings &, std::string &) { return ptz_port_dummy_new (); }

// The dummy open returns 1.
bool open_returned_positive (gint result) { return result > 0; }

PTZPort *create_optics (const Settings &settings, std::string &error)
{
  if (settings.index != 1) {
    error = "the optics port exists for channel 1 only";
    return nullptr;
  }
  return ptz_port_image2d_new (1);
}

PTZPort *create_window (const Settings &settings, std::string &error)
{
  if (settings.index < 0) {
    error = "the channel must be 0 or more";
    return nullptr;
  }
  PTZPort *port = ptz_port_tessel_new (settings.index);
  if (port && !settings.device.empty ())
    g_object_set (port, "device", settings.device.c_str (), nullptr);
  return port;
}

constexpr Kind kKinds[] = {
  { "dummy", "dummy", "accepts every operation and moves no data", kSerialConfig, 0, create_dummy,
    open_returned_positive, nullptr },
  { "optics", "optics", "the camera's optics service on the system bus (zoom, focus, iris)",
    kIndexOptional | kNamedRequests, 1, create_optics, open_returned_positive, &kOpticsRequests },
  { "window", "window [N]", "the camera-window device of video channel N (default 0)",
    kIndexOptional | kNamedRequests | kDeviceOption, 0, create_window, nullptr, &kWindowRequests },
};

} // namespace

std::span<const Kind> all_kinds () { return kKinds; }

const Kind *find_kind (const std::string &name)
{
  for (const Kind &kind : kKinds)
    if (name == kind.name)
      return &kind;
  return nullptr;
}

} // namespace ptzport
