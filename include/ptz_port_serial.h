/* Placeholder: declarations of this port kind arrive with its unit. */
#ifndef PTZ_PORT_SERIAL_H
#define PTZ_PORT_SERIAL_H

#include "ptz_port.h"

#endif /* PTZ_PORT_SERIAL_H */
