/* A first PTZ driver: ask the Pelco-D head at address 1 where it points.
 *
 *   ptzport-tutorial [DEVICE]
 *
 * It drives serial port 1 of the camera; DEVICE replaces the port's
 * configured device, for example the terminal of ptz-head-sim. */
#include <stdio.h>

#include <ptzport.h>

static void
on_opened (PTZPort *port, gpointer user_data)
{
  printf ("%s opened on descriptor %d\n", (const char *) user_data, port->fd);
}

int
main (int argc, char **argv)
{
  static const guint8 query_pan[7] = { 0xFF, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52 };
  guint8 answer[7];
  gint got = 0;
  int status = 1;

  /* 1. Create the port.  Its settings come from the settings store, and
   *    the constructor publishes them on the system bus. */
  PTZPort *port = ptz_port_serial_new (1);
  if (port == NULL)
    return 1;
  if (argc > 1)
    g_object_set (port, "device", argv[1], NULL);
  ptz_port_set_open_callback (port, on_opened, "serial port 1");

  /* 2. Configure the line: RS-485, 9600 baud, 8N1.  The record stays
   *    ours; the port copies what it keeps. */
  PTZPortConfig config = { 0 };
  config.type = PTZ_PORT_CONFIG_SERIAL;
  config.port_mode = "RS485";
  config.baud_rate = 9600;
  config.data_bits = 8;
  config.stop_bits = 1;
  config.parity = "None";
  ptz_port_config (port, &config);

  /* 3. Open: the descriptor, or -1. */
  if (ptz_port_open (port) < 0) {
    fprintf (stderr, "cannot open the port\n");
    g_object_unref (port);
    return 1;
  }

  /* 4. Lock the port for this driver, with a lock type of our own. */
  if (ptz_port_lock (port, 1, NULL, 0, NULL)) {
    /* 5. Write the query, waiting at most one second. */
    if (ptz_port_write (port, query_pan, sizeof query_pan, 0, 1000) == (gint) sizeof query_pan) {
      /* 6. Read the seven bytes of the answer; each read returns what
       *    has arrived, 0 after a second without data, -1 on failure. */
      while (got < (gint) sizeof answer) {
        gint count = ptz_port_read (port, answer + got, sizeof answer - got, 0, 1000);
        if (count <= 0)
          break;
        got += count;
      }
    }
    /* 7. Unlock. */
    ptz_port_unlock (port);
  }

  if (got == (gint) sizeof answer && answer[3] == 0x59) {
    printf ("pan position: %.2f degrees\n", (answer[4] << 8 | answer[5]) / 100.0);
    status = 0;
  } else {
    fprintf (stderr, "no answer from the head\n");
  }

  /* 8. Close, and release our reference. */
  ptz_port_close (port);
  g_object_unref (port);
  return status;
}
