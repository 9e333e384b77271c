// The serial driver stand-in of serial_driver_stub.h for a program the
// test runs, loaded with LD_PRELOAD: its terminal calls and driver
// requests are answered as in the test process itself, with the stand-in's
// defaults (a UART driver with RS-485 support, starting with every RS-485
// flag clear).
#include "serial_driver_stub.h"
