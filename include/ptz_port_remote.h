/* Placeholder: declarations of this port kind arrive with its unit. */
#ifndef PTZ_PORT_REMOTE_H
#define PTZ_PORT_REMOTE_H

#include "ptz_port.h"

#endif /* PTZ_PORT_REMOTE_H */
