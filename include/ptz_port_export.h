/* Symbol visibility for the ptzport libraries. */
#ifndef PTZ_PORT_EXPORT_H
#define PTZ_PORT_EXPORT_H

#if defined(__GNUC__)
#define PTZ_API __attribute__ ((visibility ("default")))
#else
#define PTZ_API
#endif

#endif /* PTZ_PORT_EXPORT_H */
