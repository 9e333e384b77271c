/* Placeholder: declarations of this port kind arrive with its unit. */
#ifndef PTZ_PORT_IMAGE2D_H
#define PTZ_PORT_IMAGE2D_H

#include "ptz_port.h"

#endif /* PTZ_PORT_IMAGE2D_H */
