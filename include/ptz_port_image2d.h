/* PTZPortImage2d: zoom, focus, iris, exposure and optics status through
 * the camera's image-control service on the system D-Bus.  Read and write
 * carry a request code and a small record instead of protocol bytes. */
#ifndef PTZ_PORT_IMAGE2D_H
#define PTZ_PORT_IMAGE2D_H

#include <gio/gio.h>

#include "ptz_port.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT_IMAGE2D (ptz_port_image2d_get_type ())
#define PTZ_PORT_IMAGE2D(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_IMAGE2D, PTZPortImage2d))
#define PTZ_IS_PORT_IMAGE2D(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_IMAGE2D))

/* Request codes of read (Get) and write (Set).  Each code is one or the
 * other; 15 is no request at all.
 *
 * Buffers: the numeric codes take or give a gint32 at the start of the
 * buffer; GET_CAPABILITIES gives a PTZImage2dCapabilities, GET_OPTICS a
 * PTZImage2dOptics; GET_CUSTOM_FOCUS_AREA stores a newly allocated text
 * (free it with g_free) in a gchar * at the start of the buffer;
 * SET_CUSTOM_FOCUS_AREA takes a NUL-terminated UTF-8 text that ends within
 * `size` bytes; SET_FOCUS_STATE takes the focus-state code as the value of
 * the buffer argument itself (GINT_TO_POINTER (code)); ZOOM_STOP and
 * FOCUS_STOP do not look at the buffer.  A NULL buffer, or a size smaller
 * than what the code reads or stores, is refused with -1. */
enum {
  PTZ_IMAGE2D_GET_CAPABILITIES = 0,
  PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR = 1,
  PTZ_IMAGE2D_SET_ZOOM_POSITION = 2,
  PTZ_IMAGE2D_SET_ZOOM_SPEED = 3,
  PTZ_IMAGE2D_ZOOM_STOP = 4,
  PTZ_IMAGE2D_GET_AUTO_FOCUS = 5,
  PTZ_IMAGE2D_SET_AUTO_FOCUS = 6,
  PTZ_IMAGE2D_SET_FOCUS_POSITION = 7,
  PTZ_IMAGE2D_FOCUS_STOP = 8,
  PTZ_IMAGE2D_SET_AF_SENSITIVITY = 9,
  PTZ_IMAGE2D_SET_AF_SPEED = 10,
  PTZ_IMAGE2D_SET_AF_NEAR_LIMIT = 11,
  PTZ_IMAGE2D_SET_AF_ADAPTIVE_NEAR_LIMIT = 12,
  PTZ_IMAGE2D_SET_AF_FAR_LIMIT = 13,
  PTZ_IMAGE2D_GET_OPTICS = 14,
  PTZ_IMAGE2D_GET_CUSTOM_FOCUS_AREA = 16,
  PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA = 17,
  PTZ_IMAGE2D_GET_FOCUS_STATE = 18,
  PTZ_IMAGE2D_SET_FOCUS_STATE = 19,
  PTZ_IMAGE2D_RESET_OPTICS_MOTOR_POS = 20,
  PTZ_IMAGE2D_SET_AUTO_IRIS = 21,
  PTZ_IMAGE2D_GET_AUTO_IRIS = 22,
  PTZ_IMAGE2D_SET_EXPOSURE_VALUE = 23,
  PTZ_IMAGE2D_GET_EXPOSURE_VALUE = 24,
  PTZ_IMAGE2D_SET_ACTUAL_EXPOSURE = 25,
  PTZ_IMAGE2D_GET_ACTUAL_EXPOSURE = 26,
  PTZ_IMAGE2D_GET_IS_DAY = 27
};

/* Focus-state codes; on the bus they are the texts "continuous",
 * "custom_focus_area" and "installation_focus". */
enum {
  PTZ_IMAGE2D_FOCUS_STATE_CONTINUOUS = 0,
  PTZ_IMAGE2D_FOCUS_STATE_CUSTOM_FOCUS_AREA = 1,
  PTZ_IMAGE2D_FOCUS_STATE_INSTALLATION_FOCUS = 2
};

/* What PTZ_IMAGE2D_GET_CAPABILITIES delivers, 8 bytes.  The bits are the
 * service's; a field that could not be read is 0. */
typedef struct {
  gint32 capabilities;
  gint32 extra_capabilities;
} PTZImage2dCapabilities;

/* What PTZ_IMAGE2D_GET_OPTICS delivers, 20 bytes.  A field that could not
 * be read is 0.0. */
typedef struct {
  gfloat max_mag;
  gfloat wide_hfov;
  gfloat wide_vfov;
  gfloat tele_hfov;
  gfloat tele_vfov;
} PTZImage2dOptics;

typedef struct _PTZPortImage2d {
  PTZPort parent_instance;

  GDBusConnection *connection; /* owned reference; NULL when the bus was unreachable */
  GDBusProxy *proxy;           /* owned; NULL while closed */
} PTZPortImage2d;

typedef struct _PTZPortImage2dClass {
  PTZPortClass parent_class;
} PTZPortImage2dClass;

PTZ_API GType ptz_port_image2d_get_type (void);
/* CHANNEL must be 1: there is one optics port per camera. */
PTZ_API PTZPort *ptz_port_image2d_new (gint channel);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortImage2d, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_IMAGE2D_H */
