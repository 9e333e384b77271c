// The camera device's driver requests, each built from its four parts
// (type, number, argument size, direction) with this processor's ioctl
// encoding, so that the same parts give the numbers of every target.
#pragma once

#include <linux/ioctl.h>

#include <array>
#include <cstddef>

#include "ptz_port_tessel.h"

namespace ptz::cam {

enum class Direction {
  ToDriver,   // the driver reads the argument
  FromDriver, // the driver writes the argument
};

struct Request {
  const char *name;
  unsigned type;
  unsigned number;
  unsigned size;
  Direction direction;
};

constexpr unsigned kType = '*';

constexpr Request CAM_IOC_SET_WINDOW
    = { "CAM_IOC_SET_WINDOW", kType, 0xAA, sizeof (PTZCamDeviceWindow), Direction::ToDriver };
constexpr Request CAM_IOC_GET_WINDOW
    = { "CAM_IOC_GET_WINDOW", kType, 0xAB, sizeof (PTZCamDeviceWindow), Direction::ToDriver };
constexpr Request CAM_IOC_SET_SCALER_SUB_BOXES = { "CAM_IOC_SET_SCALER_SUB_BOXES", kType, 0xAE,
                                                   sizeof (PTZCamSubBoxLayout),
                                                   Direction::ToDriver };
constexpr Request CAM_IOC_GET_DEFAULT_SETTINGS = { "CAM_IOC_GET_DEFAULT_SETTINGS", kType, 0x14,
                                                   sizeof (PTZCamDefaultSettings),
                                                   Direction::FromDriver };
// The three flag requests take the value itself, sized as a 32-bit word.
constexpr Request CAM_IOC_SET_IMAGE_FREEZE
    = { "CAM_IOC_SET_IMAGE_FREEZE", kType, 0x07, sizeof (guint32), Direction::ToDriver };
constexpr Request CAM_IOC_EFLIP
    = { "CAM_IOC_EFLIP", kType, 0xA4, sizeof (guint32), Direction::FromDriver };
constexpr Request CAM_IOC_SET_NO_VIDEO
    = { "CAM_IOC_SET_NO_VIDEO", kType, 0x05, sizeof (guint32), Direction::FromDriver };

constexpr std::array<const Request *, 7> kAllRequests
    = { &CAM_IOC_SET_WINDOW,           &CAM_IOC_GET_WINDOW,       &CAM_IOC_SET_SCALER_SUB_BOXES,
        &CAM_IOC_GET_DEFAULT_SETTINGS, &CAM_IOC_SET_IMAGE_FREEZE, &CAM_IOC_EFLIP,
        &CAM_IOC_SET_NO_VIDEO };

// The request number as this processor's ioctl expects it.
constexpr unsigned long number (const Request &request)
{
  return _IOC (request.direction == Direction::ToDriver ? _IOC_WRITE : _IOC_READ, request.type,
               request.number, request.size);
}

static_assert (sizeof (PTZCamDeviceWindow) == 40);
static_assert (sizeof (PTZCamSubBoxLayout) == 8);
static_assert (sizeof (PTZCamDefaultSettings) == 148);
static_assert (sizeof (PTZCamWindowStatus) == 16);
static_assert (offsetof (PTZCamWindow, next) == 40);

} // namespace ptz::cam
