/* ptzport: the port layer of the PTZ stack.  Include this one header. */
#ifndef PTZPORT_H
#define PTZPORT_H

#include "ptzmirel_common.h"
#include "ptz_port.h"
#include "ptz_port_config.h"
#include "ptz_port_protocol.h"
#include "ptz_port_dbus_server.h"
#include "ptz_port_client.h"
#include "ptz_port_remote.h"
#include "ptz_port_serial.h"
#include "ptz_port_coax.h"
#include "ptz_port_image2d.h"
#include "ptz_port_tessel.h"

#endif /* PTZPORT_H */
