/* Drives the dummy port and the record operations from C, through the
 * umbrella header, as a C driver would. */
#include <stdio.h>
#include <string.h>

#include "ptzport.h"

/* Takes one dummy port through a session three times: through its class's function table, through
   the public functions and through the forms that report a GError. A failed check is printed and
   counted but does not stop the run, and the count decides the exit status. The parts depend on
   their order, because they share the port, the serial settings and the open counter. */
static int failures;

/* The do-while wrapper makes the macro a single statement that works under an if without braces.
   The condition is evaluated once, so calls with side effects can be checked directly. */
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                          \
    }                                                                      \
  } while (0)

static int opened;

static void
on_open (PTZPort *port, gpointer data)
{
  (void) port;
  *(int *) data += 1;
}

int
main (void)
{
  PTZPort *port = ptz_port_dummy_new ();
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  guint8 buffer[16] = { 0 };
  PTZPortConfig serial;
  GArray *bytes;
  PTZPortConfig *back;

  CHECK (PTZ_IS_PORT (port));
  CHECK (port->fd == -1 && port->byte_stream && port->status == PTZ_PORT_STATUS_NONE);
  klass->set_open_callback (port, on_open, &opened);
  CHECK (klass->open (port) == 1);
  klass->notify_opened (port);
  /* The counter must be 1 after open and notify together, so the callback may run in only one of
     them. */
  CHECK (opened == 1);
  CHECK (klass->write (port, buffer, sizeof buffer, 0, 100) == (gint) sizeof buffer);
  CHECK (klass->read (port, buffer, 4, 0, 100) == 4);
  CHECK (klass->lock (port, 2, NULL, 0, NULL));
  CHECK (klass->get_lock_type (port) == 2 && port->locked);
  klass->unlock (port);
  /* Unlocking clears the locked state but keeps the last lock type, here 2. */
  CHECK (!port->locked && klass->get_lock_type (port) == 2);
  klass->set_status (port, PTZ_PORT_STATUS_OK);
  CHECK (port->status == PTZ_PORT_STATUS_OK);

  memset (&serial, 0, sizeof serial);
  serial.type = PTZ_PORT_CONFIG_SERIAL;
  serial.port_mode = "RS232";
  serial.parity = "Even";
  serial.baud_rate = 115200;
  serial.data_bits = 8;
  serial.stop_bits = 2;
  klass->config (port, &serial);
  bytes = ptz_port_config_serialize (&serial);
  back = ptz_port_config_deserialize (bytes);
  /* The null test comes first, so a failed deserialize is counted instead of crashing in the
     comparisons. */
  CHECK (back != NULL && back->baud_rate == 115200 && strcmp (back->parity, "Even") == 0);
  ptz_port_config_deallocate (back);
  g_array_unref (bytes);

  CHECK (klass->close (port) == 0);

  /* The invoker functions, from C. */
  ptz_port_set_open_callback (port, on_open, &opened);
  CHECK (ptz_port_open (port) == 1);
  ptz_port_notify_opened (port);
  /* The counter carries on from 1, the first part's result. */
  CHECK (opened == 2);
  CHECK (ptz_port_lock (port, 5, NULL, 0, NULL) && ptz_port_get_lock_type (port) == 5);
  CHECK (ptz_port_write (port, buffer, sizeof buffer, 0, 100) == (gint) sizeof buffer);
  CHECK (ptz_port_read (port, buffer, 4, 0, 100) == 4);
  ptz_port_unlock (port);
  ptz_port_config (port, &serial);
  ptz_port_clear_open_callback (port);
  CHECK (ptz_port_close (port) == 0);

  /* The GError-taking forms, from C: plain values on success. */
  {
    GError *error = NULL;
    GBytes *data = NULL;
    GBytes *early = NULL;
    CHECK (ptz_port_open_checked (port, &error) == 1 && error == NULL);
    CHECK (ptz_port_config_checked (port, &serial, &error) && error == NULL);
    CHECK (ptz_port_write_checked (port, buffer, sizeof buffer, 0, 100, &error)
           == (gint)sizeof buffer);
    data = ptz_port_read_checked (port, 4, 0, 100, &error);
    CHECK (data != NULL && g_bytes_get_size (data) == 4 && error == NULL);
    CHECK (ptz_port_lock_checked (port, 6, 8, &early, &error) && early != NULL && error == NULL);
    CHECK (PTZ_PORT_ERROR != 0 && G_TYPE_IS_ENUM (PTZ_TYPE_PORT_ERROR));
    /* g_clear_pointer does nothing on null, so the release also works when a check above failed. */
    g_clear_pointer (&data, g_bytes_unref);
    g_clear_pointer (&early, g_bytes_unref);
    CHECK (ptz_port_close (port) == 0);
  }
  g_object_unref (port);
  if (failures == 0)
    printf ("C ABI: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
