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

/**
 * PTZImage2dRequest:
 * @PTZ_IMAGE2D_GET_CAPABILITIES: read: a #PTZImage2dCapabilities
 * @PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR: read: the camera block's error code
 * @PTZ_IMAGE2D_SET_ZOOM_POSITION: write: the zoom position
 * @PTZ_IMAGE2D_SET_ZOOM_SPEED: write: the zoom speed
 * @PTZ_IMAGE2D_ZOOM_STOP: write: stop zooming; the buffer is not read
 * @PTZ_IMAGE2D_GET_AUTO_FOCUS: read: whether auto focus is on
 * @PTZ_IMAGE2D_SET_AUTO_FOCUS: write: auto focus on or off
 * @PTZ_IMAGE2D_SET_FOCUS_POSITION: write: the focus position
 * @PTZ_IMAGE2D_FOCUS_STOP: write: stop focusing; the buffer is not read
 * @PTZ_IMAGE2D_SET_AF_SENSITIVITY: write: the auto-focus sensitivity
 * @PTZ_IMAGE2D_SET_AF_SPEED: write: the auto-focus speed
 * @PTZ_IMAGE2D_SET_AF_NEAR_LIMIT: write: the auto-focus near limit
 * @PTZ_IMAGE2D_SET_AF_ADAPTIVE_NEAR_LIMIT: write: the adaptive near limit
 * @PTZ_IMAGE2D_SET_AF_FAR_LIMIT: write: the auto-focus far limit
 * @PTZ_IMAGE2D_GET_OPTICS: read: a #PTZImage2dOptics
 * @PTZ_IMAGE2D_GET_CUSTOM_FOCUS_AREA: read: a new text in a `gchar *` at
 *   the start of the buffer; free it with `g_free()`
 * @PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA: write: a NUL-terminated UTF-8 text
 *   that ends within the size
 * @PTZ_IMAGE2D_GET_FOCUS_STATE: read: a #PTZImage2dFocusState
 * @PTZ_IMAGE2D_SET_FOCUS_STATE: write: a #PTZImage2dFocusState given as
 *   the value of the buffer argument itself (`GINT_TO_POINTER (code)`)
 * @PTZ_IMAGE2D_RESET_OPTICS_MOTOR_POS: write: reset the motor positions
 * @PTZ_IMAGE2D_SET_AUTO_IRIS: write: auto iris on or off
 * @PTZ_IMAGE2D_GET_AUTO_IRIS: read: whether auto iris is on
 * @PTZ_IMAGE2D_SET_EXPOSURE_VALUE: write: the exposure value
 * @PTZ_IMAGE2D_GET_EXPOSURE_VALUE: read: the exposure value
 * @PTZ_IMAGE2D_SET_ACTUAL_EXPOSURE: write: the actual exposure
 * @PTZ_IMAGE2D_GET_ACTUAL_EXPOSURE: read: the actual exposure
 * @PTZ_IMAGE2D_GET_IS_DAY: read: whether the camera sees day light
 *
 * The request codes of the optics port's `ptz_port_read()` (the GET codes)
 * and `ptz_port_write()` (the SET codes and the stops); 15 is no request at
 * all.  Unless stated otherwise a code takes or gives a #gint32 at the
 * start of the buffer.  A %NULL buffer, a size smaller than what the code
 * reads or stores, or a code of the other direction is refused with -1.
 */
typedef enum {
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
} PTZImage2dRequest;

/**
 * PTZImage2dFocusState:
 * @PTZ_IMAGE2D_FOCUS_STATE_CONTINUOUS: continuous focus ("continuous")
 * @PTZ_IMAGE2D_FOCUS_STATE_CUSTOM_FOCUS_AREA: focus on the custom area
 *   ("custom_focus_area")
 * @PTZ_IMAGE2D_FOCUS_STATE_INSTALLATION_FOCUS: the installation focus
 *   ("installation_focus")
 *
 * The focus-state codes of %PTZ_IMAGE2D_GET_FOCUS_STATE and
 * %PTZ_IMAGE2D_SET_FOCUS_STATE; on the bus they are the texts in brackets.
 */
typedef enum {
  PTZ_IMAGE2D_FOCUS_STATE_CONTINUOUS = 0,
  PTZ_IMAGE2D_FOCUS_STATE_CUSTOM_FOCUS_AREA = 1,
  PTZ_IMAGE2D_FOCUS_STATE_INSTALLATION_FOCUS = 2
} PTZImage2dFocusState;

/**
 * PTZImage2dCapabilities:
 * @capabilities: the service's capability bits
 * @extra_capabilities: the service's further capability bits
 *
 * What %PTZ_IMAGE2D_GET_CAPABILITIES delivers, 8 bytes.  A field that
 * could not be read is 0.
 */
typedef struct {
  gint32 capabilities;
  gint32 extra_capabilities;
} PTZImage2dCapabilities;

/**
 * PTZImage2dOptics:
 * @max_mag: the largest magnification
 * @wide_hfov: the horizontal field of view at the wide end, in degrees
 * @wide_vfov: the vertical field of view at the wide end, in degrees
 * @tele_hfov: the horizontal field of view at the tele end, in degrees
 * @tele_vfov: the vertical field of view at the tele end, in degrees
 *
 * What %PTZ_IMAGE2D_GET_OPTICS delivers, 20 bytes.  A field that could
 * not be read is 0.0.
 */
typedef struct {
  gfloat max_mag;
  gfloat wide_hfov;
  gfloat wide_vfov;
  gfloat tele_hfov;
  gfloat tele_vfov;
} PTZImage2dOptics;

/**
 * PTZPortImage2d:
 * @connection: (nullable): the system bus connection, owned; %NULL while
 *   the bus has been unreachable since the port was made
 * @proxy: (nullable): the proxy of the image-control service, owned;
 *   %NULL while closed
 *
 * Zoom, focus, iris, exposure and optics status through the camera's
 * image-control service ("com.korvi.ImageControl") on the system bus.
 * #PTZPort.byte_stream is %FALSE: `ptz_port_read()` gets and
 * `ptz_port_write()` sets the value that a request code names
 * (%PTZ_IMAGE2D_GET_OPTICS, %PTZ_IMAGE2D_SET_ZOOM_POSITION, …), in the
 * record or number the code states; a request of the wrong direction, a
 * %NULL buffer or a buffer too small for the code is refused with -1.
 * Open makes the service's proxy, close drops it.  A port made while the
 * bus was unreachable does not open (0, logged) until the library has
 * reached the bus again; the next open then takes that connection.  After
 * a restart of the system bus, the next open or request takes the
 * library's new connection and makes the proxy again; while the bus is
 * away requests fail.
 */
typedef struct _PTZPortImage2d {
  PTZPort parent_instance;

  GDBusConnection *connection; /* owned reference; NULL while the bus is unreachable */
  GDBusProxy *proxy;           /* owned; NULL while closed */
} PTZPortImage2d;

/**
 * PTZPortImage2dClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortImage2d.
 */
typedef struct _PTZPortImage2dClass {
  PTZPortClass parent_class;
} PTZPortImage2dClass;

/**
 * ptz_port_image2d_get_type:
 *
 * Registers "PTZPortImage2d" on the first call.
 *
 * Returns: the type of #PTZPortImage2d
 */
PTZ_API GType ptz_port_image2d_get_type (void);

/**
 * ptz_port_image2d_new:
 * @channel: 1: there is one optics port per camera
 *
 * A closed optics port.  Another channel is a critical warning.
 *
 * Returns: (transfer full) (nullable) (type PTZPortImage2d): the new
 *   port, or %NULL for a channel other than 1; release it with
 *   `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_image2d_new (gint channel);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortImage2d, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_IMAGE2D_H */
