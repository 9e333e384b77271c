/* Placeholder: declarations of this port kind arrive with its unit. */
#ifndef PTZ_PORT_TESSEL_H
#define PTZ_PORT_TESSEL_H

#include "ptz_port.h"

#endif /* PTZ_PORT_TESSEL_H */
