/* A tour of the port object: a dummy port driven through every class
 * slot, and serial and coax configuration records serialised and read
 * back.  Built against the public headers only. */
#include <stdio.h>
#include <string.h>

#include <ptzport.h>

/* Treats user_data as a C string, so whoever registers this callback must pass one that lives as
   long as the registration. The literals used in main do. */
static void
on_opened (PTZPort *port, gpointer user_data)
{
  printf ("  open callback: port %p, data \"%s\"\n", (void *) port, (const char *) user_data);
}

static void
on_closed (PTZPort *port, gpointer user_data)
{
  printf ("  close callback: port %p, data \"%s\"\n", (void *) port, (const char *) user_data);
}

/* Expects an array of one-byte elements, since len counts elements and is used here as a byte
   count. */
static void
print_bytes (const char *label, const GArray *bytes)
{
  guint i;
  printf ("  %s (%u bytes):", label, bytes->len);
  /* The array's data is plain char, which may be signed. Without the cast, a byte of 0xFF could be
     widened to a negative int and print as ffffffff instead of ff. */
  for (i = 0; i < bytes->len; i++)
    printf (" %02x", (guint8) bytes->data[i]);
  printf ("\n");
}

/* Returns 0 when the second serialisation equals the first and 1 otherwise, so main can add up the
   results. A step that yields NULL ends the chain and counts as a failure. */
static int
round_trip (const char *label, const PTZPortConfig *config)
{
  GArray *bytes = ptz_port_config_serialize (config);
  PTZPortConfig *back = bytes ? ptz_port_config_deserialize (bytes) : NULL;
  GArray *again = back ? ptz_port_config_serialize (back) : NULL;
  /* A non-NULL again implies that bytes is non-NULL too. The lengths are compared first so that
     memcmp does not run past the shorter array. */
  int same = again && again->len == bytes->len && memcmp (again->data, bytes->data, bytes->len) == 0;

  printf ("%s record\n", label);
  if (bytes)
    print_bytes ("serialised", bytes);
  if (back)
    printf ("  read back: type %d, port_mode %s, baud_rate %d, data_bits %d, stop_bits %d, "
            "parity %s\n",
            back->type, back->port_mode ? back->port_mode : "(null)", back->baud_rate,
            back->data_bits, back->stop_bits, back->parity ? back->parity : "(null)");
  printf ("  serialised again: %s\n", same ? "identical" : "DIFFERENT");
  if (again)
    g_array_unref (again);
  ptz_port_config_deallocate (back);
  if (bytes)
    g_array_unref (bytes);
  return same ? 0 : 1;
}

int
main (void)
{
  PTZPort *port = ptz_port_dummy_new ();
  /* The seventh byte is the low byte of the sum of the five before it: 0x01 + 0x00 + 0x08 + 0x00 +
     0x20 = 0x29. The eighth is spare room for the read and is not written to the port. */
  guint8 buffer[8] = { 0xFF, 0x01, 0x00, 0x08, 0x00, 0x20, 0x29, 0 };
  PTZPortConfig serial, coax;
  int failures = 0;

  printf ("dummy port (%s): fd %d, byte_stream %d, status %d\n", G_OBJECT_TYPE_NAME (port),
          port->fd, port->byte_stream, port->status);
  ptz_port_set_open_callback (port, on_opened, "opened");
  ptz_port_set_close_callback (port, on_closed, "closed");

  /* Fields not set below stay zero or NULL. The record lives on main's stack and its strings are
     literals, so it can still be serialised after the port is released. */
  memset (&serial, 0, sizeof serial);
  serial.type = PTZ_PORT_CONFIG_SERIAL;
  serial.port_mode = "RS485";
  serial.baud_rate = 9600;
  serial.data_bits = 8;
  serial.stop_bits = 1;
  serial.parity = "None";
  serial.termination = TRUE;
  ptz_port_config (port, &serial);
  printf ("config: accepted (the dummy keeps nothing)\n");

  printf ("open -> %d\n", ptz_port_open (port));
  ptz_port_notify_opened (port);
  printf ("lock(1) -> %d, locked %d, get_lock_type %d\n", ptz_port_lock (port, 1, NULL, 0, NULL),
          port->locked, ptz_port_get_lock_type (port));
  printf ("write(7 bytes) -> %d\n", ptz_port_write (port, buffer, 7, 0, 1000));
  printf ("read(8 bytes) -> %d (buffer untouched: first byte 0x%02x)\n",
          ptz_port_read (port, buffer, sizeof buffer, 0, 1000), buffer[0]);
  ptz_port_unlock (port);
  printf ("unlock: locked %d, get_lock_type %d\n", port->locked, ptz_port_get_lock_type (port));
  ptz_port_set_status (port, PTZ_PORT_STATUS_OK);
  printf ("set_status(OK): status %d\n", port->status);
  printf ("close -> %d\n", ptz_port_close (port));
  ptz_port_notify_closed (port);
  ptz_port_clear_open_callback (port);
  ptz_port_clear_close_callback (port);
  /* With the callback cleared, this call should print no line. It has to come before the port is
     released. */
  ptz_port_notify_opened (port);
  printf ("callbacks cleared: notify runs nothing\n");
  g_object_unref (port);

  failures += round_trip ("serial", &serial);
  memset (&coax, 0, sizeof coax);
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = "coaxctrl";
  failures += round_trip ("coax", &coax);
  /* With no record at all, this passes only if serialising NULL yields bytes that can be read
     back. */
  failures += round_trip ("none", NULL);

  /* Only the three round trips decide the outcome; results of the port calls are printed but not
     checked. */
  printf (failures ? "demo: FAILED\n" : "demo: done\n");
  return failures ? 1 : 0;
}
