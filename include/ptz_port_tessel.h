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

/* Request codes of read and write.
 *   PTZ_CAM_GET_WINDOW, PTZ_CAM_GET_DEFAULT_WINDOW (read): the first `size`
 *     bytes (at most 16) of a PTZCamWindowStatus.
 *   PTZ_CAM_SET_WINDOW (write): a PTZCamWindow, the first of a list; `size`
 *     covers at least that first record.
 *   PTZ_CAM_SET_IMAGE_FREEZE, PTZ_CAM_SET_EFLIP, PTZ_CAM_SET_VIDEO (write):
 *     one flag byte, 0 off, anything else on.
 * Write codes 6 and 7 are accepted and do nothing. */
enum {
  PTZ_CAM_GET_WINDOW = 0,
  PTZ_CAM_SET_WINDOW = 1,
  PTZ_CAM_GET_DEFAULT_WINDOW = 2,
  PTZ_CAM_SET_IMAGE_FREEZE = 3,
  PTZ_CAM_SET_EFLIP = 4,
  PTZ_CAM_SET_VIDEO = 5
};

/* One window of PTZ_CAM_SET_WINDOW.  A record whose sub_box_flag is not 0
 * is one sub box of a split output: then the list holds 1, 2 or 4 records
 * linked by `next`.  The values go to the device unchanged. */
typedef struct _PTZCamWindow PTZCamWindow;
struct _PTZCamWindow {
  guint32 window[4];
  guint32 sub_box_flag;
  guint32 sub_box[4];
  guint32 reserved;    /* not read */
  PTZCamWindow *next;  /* borrowed; NULL after the last */
};

/* What read delivers for PTZ_CAM_GET_WINDOW and PTZ_CAM_GET_DEFAULT_WINDOW:
 * the four window values, 16 bytes. */
typedef struct {
  guint32 window[4];
} PTZCamWindowStatus;

/* The camera device's own structures, in its 32-bit words. */

/* Argument of the device's set-window and get-window requests, 40 bytes. */
typedef struct {
  guint32 enable; /* 1 when the port sets a window */
  guint32 window[4];
  guint32 sub_box_flag;
  guint32 sub_box[4];
} PTZCamDeviceWindow;

/* Argument of the device's scaler sub-box request, 8 bytes: (1, 1) for one
 * window, (1, 2) for two, (2, 2) for four. */
typedef struct {
  guint32 layout[2];
} PTZCamSubBoxLayout;

/* Argument of the device's default-settings request, 148 bytes; words 5,
 * 6, 8 and 9 hold the default window values. */
typedef struct {
  guint32 words[37];
} PTZCamDefaultSettings;

typedef struct _PTZPortTessel {
  PTZPort parent_instance;

  gchar *device;        /* owned; property "device" */
  gboolean layout_sent; /* the sub-box layout went to the device, once per port */
} PTZPortTessel;

typedef struct _PTZPortTesselClass {
  PTZPortClass parent_class;
} PTZPortTesselClass;

PTZ_API GType ptz_port_tessel_get_type (void);
/* The port of CHANNEL's camera device, "/dev/cam" followed by CHANNEL. */
PTZ_API PTZPort *ptz_port_tessel_new (gint channel);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortTessel, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_TESSEL_H */
