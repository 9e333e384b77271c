/* PTZPort: the port object every PTZ driver drives, and the dummy port. */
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

typedef void (*PTZPortCallback) (PTZPort *port, gpointer user_data);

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

/* Lock types: 0 is never a valid answer, 3 releases; every other value
 * is a lock kind of the driver's. */
enum {
  PTZ_PORT_LOCK_UNDEFINED = 0,
  PTZ_PORT_LOCK_RELEASE = 3
};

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

PTZ_API GType ptz_port_get_type (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPort, g_object_unref)

/* PTZPortDummy: accepts every operation and moves no data. */
#define PTZ_TYPE_PORT_DUMMY (ptz_port_dummy_get_type ())
#define PTZ_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_DUMMY, PTZPortDummy))
#define PTZ_IS_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_DUMMY))

typedef struct _PTZPortDummy {
  PTZPort parent_instance;
} PTZPortDummy;

typedef struct _PTZPortDummyClass {
  PTZPortClass parent_class;
} PTZPortDummyClass;

PTZ_API GType ptz_port_dummy_get_type (void);
PTZ_API PTZPort *ptz_port_dummy_new (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortDummy, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_H */
