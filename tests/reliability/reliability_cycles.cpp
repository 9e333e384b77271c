// A thousand open/close cycles of each socket port kind against a real
// server, and of the serial port on a pseudo-terminal: afterwards the
// process holds exactly the descriptors it held before, and the heap has
// not grown beyond a small tolerance.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <functional>

#include "descriptors.h"
#include "path_test.h"
#include "ptz_port_client.h"
#include "ptz_port_remote.h"
#include "ptz_port_serial.h"

// Under AddressSanitizer the heap is the sanitizer's own and malloc's
// statistics say nothing; LeakSanitizer checks for leaks there instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PTZ_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PTZ_UNDER_ASAN 1
#endif
#ifdef PTZ_UNDER_ASAN
constexpr bool kHeapMeasurable = false;
#else
constexpr bool kHeapMeasurable = true;
#endif

namespace {

constexpr int kWarmUpCycles = 50;
constexpr int kCycles = 1000;
// Heap growth allowed over the measured cycles: GLib keeps a few caches
// that settle late; a leak of even 16 bytes a cycle exceeds it.
constexpr size_t kHeapTolerance = 12 * 1024;

size_t heap_in_use ()
{
  return mallinfo2 ().uordblks;
}

struct CycleFigures {
  size_t descriptors_before = 0;
  size_t descriptors_after = 0;
  size_t heap_before = 0;
  size_t heap_after = 0;
  int failures = 0;
};

// Runs CYCLE (which returns whether the cycle worked) for the warm-up and
// then for the measured cycles, and prints the figures.
CycleFigures run_cycles (const char *kind, ptztest::SyslogCapture &syslog,
                         const std::function<bool ()> &cycle)
{
  CycleFigures figures;
  // The capture is emptied after every cycle, so that the lines a port
  // logs while opening do not pile up in the heap being measured.
  for (int i = 0; i < kWarmUpCycles; i++) {
    figures.failures += cycle () ? 0 : 1;
    syslog.clear ();
  }
  figures.descriptors_before = ptztest::open_descriptors ();
  figures.heap_before = heap_in_use ();
  for (int i = 0; i < kCycles; i++) {
    figures.failures += cycle () ? 0 : 1;
    syslog.clear ();
  }
  figures.descriptors_after = ptztest::open_descriptors ();
  figures.heap_after = heap_in_use ();
  const long growth =
      static_cast<long> (figures.heap_after) - static_cast<long> (figures.heap_before);
  printf ("reliability: %s port: %d open/close cycles, %d failed, descriptors %zu before and "
          "%zu after (%ld leaked), heap %+ld bytes\n",
          kind, kCycles, figures.failures, figures.descriptors_before, figures.descriptors_after,
          static_cast<long> (figures.descriptors_after)
              - static_cast<long> (figures.descriptors_before),
          growth);
  return figures;
}

void expect_no_leak (const CycleFigures &figures)
{
  EXPECT_EQ (figures.failures, 0);
  EXPECT_EQ (figures.descriptors_after, figures.descriptors_before);
  if (kHeapMeasurable) {
    EXPECT_LE (figures.heap_after, figures.heap_before + kHeapTolerance)
        << "heap grew from " << figures.heap_before << " to " << figures.heap_after;
  }
}

class CycleTest : public ptztest::PathTest {
protected:
  // Runs 1000 cycles of open, a command, close on PORT and checks them.
  void cycle_port (const char *kind, PTZPort *port, bool lock)
  {
    PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
    const CycleFigures figures = run_cycles (kind, syslog, [&] {
      const bool opened = klass->open (port) >= 0;
      const bool locked = opened && (!lock || klass->lock (port, 1, nullptr, 0, nullptr));
      const bool written = locked && klass->write (port, kCommand, sizeof kCommand, 0, 1000)
                                         == static_cast<gint> (sizeof kCommand);
      if (lock && locked)
        klass->unlock (port);
      return klass->close (port) == 0 && written;
    });
    expect_no_leak (figures);
    const size_t expected = sizeof kCommand * (kWarmUpCycles + kCycles);
    EXPECT_EQ (device.device_receive (expected, 5000).size (), expected);
  }

  static constexpr guint8 kCommand[] = { 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01 };
};

TEST_F (CycleTest, ClientPortOpenCloseLeavesNoDescriptorOrMemory)
{
  ASSERT_NO_FATAL_FAILURE (start_unix_server ({}, "listening on unix socket " + dir.file ("pm0")));
  PTZPort *port = ptz_port_client_new (0);
  cycle_port ("client", port, true);
  g_object_unref (port);
}

TEST_F (CycleTest, RemotePortOpenCloseLeavesNoDescriptorOrMemory)
{
  ASSERT_NO_FATAL_FAILURE (start_tcp_server ("cycle-key"));
  PTZPort *port = ptz_port_remote_new (0);
  aim_remote (port, tcp_port, "cycle-key");
  cycle_port ("remote", port, true);
  g_object_unref (port);
}

TEST_F (CycleTest, SerialPortOpenCloseLeavesNoDescriptorOrMemory)
{
  ptztest::ScopedEnv no_setup ("PTZPORT_SERIAL_SETUP", dir.file ("no-setup"));
  PTZPort *port = ptz_port_serial_new (1);
  ASSERT_NE (port, nullptr);
  g_object_set (port, "device", device.slave_path ().c_str (), nullptr);
  // The constructor records the port's settings in the parameter store;
  // the store's writer holds a file open while it works, which would be
  // counted against the cycles.
  ptz_parhand_sync (10);
  cycle_port ("serial", port, false);
  g_object_unref (port);
}

} // namespace
