/* PTZPortTessel: digital pan, tilt and zoom through the video chip's
 * camera device ("/dev/cam" followed by the channel).  Read and write carry
 * a request code and a record instead of protocol bytes. */
#ifndef PTZ_PORT_TESSEL_H
#define PTZ_PORT_TESSEL_H

#include "ptz_port.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT_TESSEL (ptz_port_tessel_get_type ())
#define PTZ_PORT_TESSEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_TESSEL, PTZPortTessel))
#define PTZ_IS_PORT_TESSEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_TESSEL))

/**
 * PTZCamRequest:
 * @PTZ_CAM_GET_WINDOW: read: the first `size` bytes (at most 16) of a
 *   #PTZCamWindowStatus with the window in force
 * @PTZ_CAM_SET_WINDOW: write: a #PTZCamWindow, the first of a list; the
 *   size covers at least that first record
 * @PTZ_CAM_GET_DEFAULT_WINDOW: read: as %PTZ_CAM_GET_WINDOW, the default
 *   window
 * @PTZ_CAM_SET_IMAGE_FREEZE: write: one flag byte, 0 off, anything else on
 * @PTZ_CAM_SET_EFLIP: write: one flag byte, electronic flip
 * @PTZ_CAM_SET_VIDEO: write: one flag byte, video output
 *
 * The request codes of the camera-window port's `ptz_port_read()` and
 * `ptz_port_write()`.  Write codes 6 and 7 are accepted and do nothing.
 */
typedef enum {
  PTZ_CAM_GET_WINDOW = 0,
  PTZ_CAM_SET_WINDOW = 1,
  PTZ_CAM_GET_DEFAULT_WINDOW = 2,
  PTZ_CAM_SET_IMAGE_FREEZE = 3,
  PTZ_CAM_SET_EFLIP = 4,
  PTZ_CAM_SET_VIDEO = 5
} PTZCamRequest;

/**
 * PTZCamWindow:
 * @window: the crop window, four values for the device
 * @sub_box_flag: non-zero when this record is one sub box of a split
 *   output
 * @sub_box: the scaler sub box, four values for the device
 * @reserved: not read
 * @next: (nullable): the next record of a split output, borrowed; %NULL
 *   after the last
 *
 * One window of %PTZ_CAM_SET_WINDOW.  A split output is a list of 1, 2 or
 * 4 records linked by @next.  The values go to the device unchanged.
 */
typedef struct _PTZCamWindow PTZCamWindow;
struct _PTZCamWindow {
  guint32 window[4];
  guint32 sub_box_flag;
  guint32 sub_box[4];
  guint32 reserved;    /* not read */
  PTZCamWindow *next;  /* borrowed; NULL after the last */
};

/**
 * PTZCamWindowStatus:
 * @window: the four window values
 *
 * What a read delivers for %PTZ_CAM_GET_WINDOW and
 * %PTZ_CAM_GET_DEFAULT_WINDOW, 16 bytes.
 */
typedef struct {
  guint32 window[4];
} PTZCamWindowStatus;

/* The camera device's own structures, in its 32-bit words. */

/**
 * PTZCamDeviceWindow:
 * @enable: 1 when the port sets a window
 * @window: the crop window
 * @sub_box_flag: non-zero for a sub box of a split output
 * @sub_box: the scaler sub box
 *
 * The argument of the device's set-window and get-window requests,
 * 40 bytes.
 */
typedef struct {
  guint32 enable; /* 1 when the port sets a window */
  guint32 window[4];
  guint32 sub_box_flag;
  guint32 sub_box[4];
} PTZCamDeviceWindow;

/**
 * PTZCamSubBoxLayout:
 * @layout: columns and rows: 1 and 1 for one window, 1 and 2 for two,
 *   2 and 2 for four
 *
 * The argument of the device's scaler sub-box request, 8 bytes.
 */
typedef struct {
  guint32 layout[2];
} PTZCamSubBoxLayout;

/**
 * PTZCamDefaultSettings:
 * @words: the device's words; 5, 6, 8 and 9 hold the default window
 *   values
 *
 * The argument of the device's default-settings request, 148 bytes.
 */
typedef struct {
  guint32 words[37];
} PTZCamDefaultSettings;

/**
 * PTZPortTessel:
 * @device: the device file; property #PTZPortTessel:device
 * @layout_sent: whether the sub-box layout went to the device, once per
 *   port
 *
 * Digital pan, tilt and zoom through the video chip's camera device
 * ("/dev/cam" followed by the channel).  #PTZPort.byte_stream is %FALSE:
 * `ptz_port_read()` and `ptz_port_write()` carry a request code
 * (%PTZ_CAM_GET_WINDOW, %PTZ_CAM_SET_WINDOW, …) and the record it names.
 */
typedef struct _PTZPortTessel {
  PTZPort parent_instance;

  gchar *device;        /* owned; property "device" */
  gboolean layout_sent; /* the sub-box layout went to the device, once per port */
} PTZPortTessel;

/**
 * PTZPortTesselClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortTessel.
 */
typedef struct _PTZPortTesselClass {
  PTZPortClass parent_class;
} PTZPortTesselClass;

/**
 * PTZPortTessel:device:
 *
 * The camera device, "/dev/cam" followed by the channel.
 */

/**
 * ptz_port_tessel_get_type:
 *
 * Registers "PTZPortTessel" on the first call.
 *
 * Returns: the type of #PTZPortTessel
 */
PTZ_API GType ptz_port_tessel_get_type (void);

/**
 * ptz_port_tessel_new:
 * @channel: the camera channel, 0 or more
 *
 * A closed port of @channel's camera device, "/dev/cam" followed by
 * @channel.  A negative channel is a critical warning.
 *
 * Returns: (transfer full) (nullable) (type PTZPortTessel): the new port,
 *   or %NULL for a negative channel; release it with `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_tessel_new (gint channel);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortTessel, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_TESSEL_H */
