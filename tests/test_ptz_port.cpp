// The base port's slots and the dummy port.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <latch>
#include <syslog.h>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "glib_log_capture.h"
#include "ptzport.h"
#include "private_bus.h"
#include "ptz_log.h"
#include "ptz_port.h"
#include "ptz_port_coax.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// Each callback appends the port it was given and its own number: 1 for open, 2 for close, 3 for
// the callback that should have been replaced. Both callbacks can share one log, so the vector
// also keeps the order in which they ran.
struct CallbackLog {
  std::vector<std::pair<PTZPort *, int>> calls;
};

// The port hands back the pointer given at registration, so the log must outlive the registration
// or be cleared from the port first.
void record_open (PTZPort *port, gpointer data)
{
  static_cast<CallbackLog *> (data)->calls.push_back ({ port, 1 });
}

void record_close (PTZPort *port, gpointer data)
{
  static_cast<CallbackLog *> (data)->calls.push_back ({ port, 2 });
}

void record_other (PTZPort *port, gpointer data)
{
  static_cast<CallbackLog *> (data)->calls.push_back ({ port, 3 });
}

// Calls through klass reach the slots of the dummy's class directly, without the checks the
// ptz_port_ invokers make first. The fixture holds the only reference it creates and drops it in
// TearDown, so a test must not unref the port itself.
class DummyPort : public ::testing::Test {
protected:
  void SetUp () override
  {
    port = ptz_port_dummy_new ();
    klass = PTZ_PORT_GET_CLASS (port);
  }
  void TearDown () override { g_object_unref (port); }
  PTZPort *port = nullptr;
  PTZPortClass *klass = nullptr;
};

TEST_F (DummyPort, StartsClosedWithBaseDefaults)
{
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (port), "PTZPortDummy");
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT_DUMMY), PTZ_TYPE_PORT);
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT), G_TYPE_OBJECT);
  // The base type must stay instantiable: other tests here create a bare PTZPort with g_object_new
  // to reach its empty slots.
  EXPECT_FALSE (G_TYPE_IS_ABSTRACT (PTZ_TYPE_PORT));
  // Closed is -1 and not 0, because 0 is a valid descriptor.
  EXPECT_EQ (port->fd, -1);
  EXPECT_TRUE (port->byte_stream);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_NONE);
  EXPECT_EQ (port->lock_type, PTZ_PORT_LOCK_UNDEFINED);
  EXPECT_FALSE (port->locked);
  EXPECT_FALSE (port->last_was_config);
  EXPECT_EQ (port->settings_group, nullptr);
  EXPECT_EQ (klass->reserved1, nullptr);
  EXPECT_EQ (klass->reserved2, nullptr);
  EXPECT_EQ (klass->reserved3, nullptr);
}

TEST_F (DummyPort, MovesNoDataAndReportsSizes)
{
  guint8 buffer[100];
  // A pattern other than zero shows whether read touched the buffer; on a zeroed one, a read that
  // cleared it would go unnoticed.
  memset (buffer, 0xA5, sizeof buffer);
  EXPECT_EQ (klass->open (port), 1);
  // The result is the requested size, 100, although no byte was stored, so with the dummy a count
  // is no evidence of data.
  EXPECT_EQ (klass->read (port, buffer, 100, 0, 1000), 100);
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0xA5);
  // write echoes its length in the same way: 0 gives 0 and 7 gives 7.
  EXPECT_EQ (klass->write (port, buffer, 0, 0, 0), 0);
  EXPECT_EQ (klass->write (port, buffer, 7, 0, 0), 7);
  EXPECT_EQ (klass->close (port), 0);
}

TEST_F (DummyPort, LockBookkeeping)
{
  EXPECT_TRUE (klass->lock (port, 1, nullptr, 0, nullptr));
  // A second lock without an unlock between succeeds and replaces the type, 1 becoming 2.
  EXPECT_TRUE (klass->lock (port, 2, nullptr, 0, nullptr));
  EXPECT_TRUE (port->locked);
  EXPECT_EQ (klass->get_lock_type (port), 2);
  klass->unlock (port);
  // Unlock clears only the flag. The type stays at 2, so the type alone does not tell whether a
  // lock is held.
  EXPECT_FALSE (port->locked);
  EXPECT_EQ (klass->get_lock_type (port), 2);
}

TEST_F (DummyPort, StatusAndConfigDefaults)
{
  klass->set_status (port, PTZ_PORT_STATUS_AUTH_FAILED);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_AUTH_FAILED);
  PTZPortConfig config {};
  config.type = PTZ_PORT_CONFIG_SERIAL;
  klass->config (port, &config);
  // The slot itself accepts NULL; only the ptz_port_config invoker rejects it with a critical.
  // Neither call may reset the status set above.
  klass->config (port, nullptr);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_AUTH_FAILED);
}

TEST_F (DummyPort, CallbacksRunReplaceAndClear)
{
  CallbackLog first, second;
  // No callback is set yet, so both notifications must return without calling anything.
  klass->notify_opened (port);
  klass->notify_closed (port);

  klass->set_open_callback (port, record_other, &first);
  // A port keeps one open callback. Setting another replaces function and data together, so first
  // stays empty although it was registered.
  klass->set_open_callback (port, record_open, &second);
  klass->set_close_callback (port, record_close, &second);
  klass->notify_opened (port);
  klass->notify_closed (port);
  EXPECT_TRUE (first.calls.empty ());
  ASSERT_EQ (second.calls.size (), 2u);
  EXPECT_EQ (second.calls[0], std::make_pair (port, 1));
  EXPECT_EQ (second.calls[1], std::make_pair (port, 2));

  // Clearing has to reset the data along with the function, or the port would go on holding a
  // pointer to a log that may be gone. The size staying at 2 shows that notifying is again without
  // effect.
  klass->clear_open_callback (port);
  klass->notify_opened (port);
  EXPECT_EQ (port->open_callback, nullptr);
  EXPECT_EQ (port->open_callback_data, nullptr);
  EXPECT_EQ (second.calls.size (), 2u);
  klass->clear_close_callback (port);
  klass->notify_closed (port);
  EXPECT_EQ (second.calls.size (), 2u);
  EXPECT_EQ (port->close_callback_data, nullptr);
}

// Every type function of the libraries registers its type once, under its
// class name and with its parent, even when the first calls come from
// several threads at once: the ports and the bus server by G_DEFINE_TYPE,
// the record as a boxed type, the enumerations by hand with g_once.
TEST (PortType, EveryTypeRegistersOnceUnderItsNameUnderConcurrentFirstCalls)
{
  // The names are those registered with GType, which need not follow the function's name:
  // ptz_port_coax_mode_get_type registers CoaxPTZPortMode. A new type needs a row with its direct
  // parent.
  const struct {
    GType (*get_type) ();
    const char *name;
    const char *parent;
  } types[] = {
    { ptz_port_get_type, "PTZPort", "GObject" },
    { ptz_port_dummy_get_type, "PTZPortDummy", "PTZPort" },
    { ptz_port_client_get_type, "PTZPortClient", "PTZPort" },
    { ptz_port_remote_get_type, "PTZPortRemote", "PTZPort" },
    { ptz_port_serial_get_type, "PTZPortSerial", "PTZPort" },
    { ptz_port_coax_get_type, "PTZPortCoax", "PTZPort" },
    { ptz_port_image2d_get_type, "PTZPortImage2d", "PTZPort" },
    { ptz_port_tessel_get_type, "PTZPortTessel", "PTZPort" },
    { ptz_port_dbus_server_get_type, "PTZPortDBusServer", "GObject" },
    { ptz_port_config_get_type, "PTZPortConfig", "GBoxed" },
    { ptz_port_coax_mode_get_type, "CoaxPTZPortMode", "GEnum" },
    { ptz_parity_get_type, "PTZParity", "GEnum" },
    { ptz_port_mode_get_type, "PTZPortMode", "GEnum" },
    { ptz_port_error_get_type, "PTZPortError", "GEnum" },
  };
  constexpr size_t kThreads = 8;
  constexpr size_t kTypes = G_N_ELEMENTS (types);
  // Both dimensions get their full size before a thread starts. Each thread then writes only its
  // own row and nothing reallocates, so no lock is needed.
  std::vector<std::vector<GType>> seen (kThreads, std::vector<GType> (kTypes));
  // The latch opens when all 8 threads have arrived. Without it the first thread could register
  // everything before the last one had started, and no call would race.
  std::latch start (kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back ([&, t] {
      start.arrive_and_wait ();
      // each thread in another order, so that every function has a first
      // caller racing others
      for (size_t k = 0; k < kTypes; ++k) {
        // With 14 types, thread 3 starts at index 3 and at k = 11 wraps round to (3 + 11) % 14 =
        // 0.
        const size_t i = (t + k) % kTypes;
        seen[t][i] = types[i].get_type ();
      }
    });
  // Joining comes before seen is read, as it makes the threads' writes visible here.
  for (auto &thread : threads)
    thread.join ();
  for (size_t i = 0; i < kTypes; ++i) {
    const GType type = seen[0][i];
    // An invalid type ends the test, because the name and parent lookups below need a registered
    // one.
    ASSERT_NE (type, G_TYPE_INVALID) << types[i].name;
    for (size_t t = 1; t < kThreads; ++t)
      EXPECT_EQ (seen[t][i], type) << types[i].name;
    EXPECT_STREQ (g_type_name (type), types[i].name);
    // The lookup by name must lead back to the same type, which ties the name to this one
    // registration.
    EXPECT_EQ (g_type_from_name (types[i].name), type);
    EXPECT_STREQ (g_type_name (g_type_parent (type)), types[i].parent) << types[i].name;
  }
}

// The settings group a port owns goes with it: the heap holds a group of
// a megabyte while the port lives and no longer once the last reference
// is gone.  Where the allocator does not count in glibc's arenas (under
// a sanitizer or valgrind), their own leak check covers it.
TEST (PortType, FinalizeFreesSettingsGroup)
{
  // This is 1048576 bytes, large enough to stand out from small allocations made in between.
  constexpr size_t kGroupSize = 1 << 20;
  // glibc serves large blocks either from an arena, counted in uordblks, or by mmap, counted in
  // hblkhd. Only the sum shows the block wherever it was placed.
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2 ();
    return info.uordblks + info.hblkhd;
  };
  g_object_unref (ptz_port_dummy_new ()); // the class is set up before measuring
  const size_t before = in_use ();
  PTZPort *port = ptz_port_dummy_new ();
  // GObject sets port to NULL when the object goes, which later proves that the unref dropped the
  // last reference and that nothing else kept the port alive.
  g_object_add_weak_pointer (G_OBJECT (port), reinterpret_cast<gpointer *> (&port));
  std::string group (kGroupSize, 'g');
  // The port owns this string and releases it, so it must be an allocation of its own and not a
  // pointer into group.
  port->settings_group = g_strdup (group.c_str ());
  // Assigning a new string gives back the test's own megabyte, where clear would keep the
  // capacity. The measurement after it then holds only the port's copy.
  group = std::string ();
  const size_t with_group = in_use ();
  if (with_group < before + kGroupSize)
    GTEST_SKIP () << "the allocator's use is not seen in mallinfo2";
  g_object_unref (port);
  EXPECT_EQ (port, nullptr);
  // The bound is one-sided because the port's instance is freed too, so the use may fall by more
  // than the megabyte.
  EXPECT_LE (in_use (), with_group - kGroupSize);
}

// The invoker functions call the slots of the port's class.
TEST_F (DummyPort, InvokersCallTheSlots)
{
  guint8 buffer[16];
  memset (buffer, 0xA5, sizeof buffer);
  EXPECT_EQ (ptz_port_open (port), 1);
  // The length given is sizeof buffer, so the dummy reports 16 and the pattern stays in place.
  EXPECT_EQ (ptz_port_read (port, buffer, sizeof buffer, 0, 10), 16);
  EXPECT_EQ (buffer[0], 0xA5);
  EXPECT_EQ (ptz_port_write (port, buffer, 7, 0, 10), 7);
  EXPECT_TRUE (ptz_port_lock (port, 5, nullptr, 0, nullptr));
  EXPECT_TRUE (port->locked);
  EXPECT_EQ (ptz_port_get_lock_type (port), 5);
  ptz_port_unlock (port);
  EXPECT_FALSE (port->locked);
  ptz_port_set_status (port, PTZ_PORT_STATUS_CLOSED);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_CLOSED);
  // A zeroed record is enough here: the invoker asks only for a record that is not NULL.
  PTZPortConfig config {};
  ptz_port_config (port, &config);

  CallbackLog log;
  ptz_port_set_open_callback (port, record_open, &log);
  ptz_port_set_close_callback (port, record_close, &log);
  ptz_port_notify_opened (port);
  ptz_port_notify_closed (port);
  ptz_port_clear_open_callback (port);
  ptz_port_clear_close_callback (port);
  // Both callbacks are cleared by now, so this second round adds nothing and the log keeps the two
  // entries of the first.
  ptz_port_notify_opened (port);
  ptz_port_notify_closed (port);
  ASSERT_EQ (log.calls.size (), 2u);
  EXPECT_EQ (log.calls[0], std::make_pair (port, 1));
  EXPECT_EQ (log.calls[1], std::make_pair (port, 2));
  EXPECT_EQ (ptz_port_close (port), 0);
}

// The base class leaves open, close, read and write empty: the invokers
// report the empty slot and return the failure value instead of calling
// through NULL.
TEST (PortInvokers, EmptySlotsAndWrongInstancesGiveCriticals)
{
  // The capture has to exist before the table below, whose initialisers already call the invokers
  // and so raise the criticals.
  ptztest::GLibLogCapture capture;
  PTZPort *base = PTZ_PORT (g_object_new (PTZ_TYPE_PORT, nullptr));
  guint8 byte = 0;
  struct Case {
    const char *expression;
    gint result;
  };
  const Case cases[] = {
    { "klass->open != NULL", ptz_port_open (base) },
    { "klass->close != NULL", ptz_port_close (base) },
    { "klass->read != NULL", ptz_port_read (base, &byte, 1, 0, 0) },
    { "klass->write != NULL", ptz_port_write (base, &byte, 1, 0, 0) },
  };
  for (const Case &c : cases) {
    EXPECT_EQ (c.result, -1) << c.expression;
    // The GLib message quotes the failed expression, so a count of exactly 1 ties each critical to
    // its own slot.
    EXPECT_EQ (capture.criticals (c.expression), 1u) << c.expression;
  }
  EXPECT_EQ (ptz_port_read_bytes (base, 4, 0, 0), nullptr);
  // ptz_port_read_bytes goes through the same empty read slot, which brings the count for that
  // expression from 1 to 2.
  EXPECT_EQ (capture.criticals ("klass->read != NULL"), 2u);

  GObject *other = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  capture.clear ();
  // The plain cast leaves out GObject's checking macro, so the wrong instance reaches the
  // invoker's own type check.
  EXPECT_EQ (ptz_port_open (reinterpret_cast<PTZPort *> (other)), -1);
  EXPECT_FALSE (ptz_port_lock (nullptr, 1, nullptr, 0, nullptr));
  EXPECT_EQ (ptz_port_get_lock_type (nullptr), PTZ_PORT_LOCK_UNDEFINED);
  // The port is valid here, so the call passes the port check and stops at the record.
  ptz_port_config (base, nullptr);
  // The three are the open on a plain GObject and the two calls with a NULL port.
  EXPECT_EQ (capture.criticals ("PTZ_IS_PORT (port)"), 3u);
  EXPECT_EQ (capture.criticals ("config != NULL"), 1u);
  g_object_unref (other);
  g_object_unref (base);
}

TEST_F (DummyPort, ReadBytesAndLockBytesHandBackNewBuffers)
{
  // The dummy reports the whole size without writing: the bytes are the
  // zero-filled buffer, never uninitialised memory.
  GBytes *bytes = ptz_port_read_bytes (port, 16, 0, 10);
  ASSERT_NE (bytes, nullptr);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *> (g_bytes_get_data (bytes, &size));
  ASSERT_EQ (size, 16u);
  for (gsize i = 0; i < size; i++)
    ASSERT_EQ (data[i], 0) << i;
  g_bytes_unref (bytes);

  bytes = g_bytes_new_static ("\xff\x01", 2);
  // The length comes from the GBytes, so the 2 bytes are written without a terminator being looked
  // for.
  EXPECT_EQ (ptz_port_write_bytes (port, bytes, 0, 10), 2);
  g_bytes_unref (bytes);

  // The start value is no GBytes at all. A call that released or read the old value, instead of
  // only storing over it, would fail here.
  GBytes *early = reinterpret_cast<GBytes *> (&size); // overwritten by the call
  // With no room asked for early data the result is NULL; with room for 32 bytes it is a GBytes
  // even when nothing came, and the caller must unref it.
  EXPECT_TRUE (ptz_port_lock_bytes (port, 2, 0, &early));
  EXPECT_EQ (early, nullptr);
  EXPECT_TRUE (ptz_port_lock_bytes (port, 4, 32, &early));
  ASSERT_NE (early, nullptr);
  EXPECT_EQ (g_bytes_get_size (early), 0u);
  g_bytes_unref (early);
  EXPECT_EQ (ptz_port_get_lock_type (port), 4);
}

struct CountedData {
  int destroyed = 0;
};

void count_destroy (gpointer data)
{
  static_cast<CountedData *> (data)->destroyed++;
}

// The _full setters release the data given with a callback exactly once:
// when it is replaced, cleared, or the port is finalised.
TEST (PortInvokers, FullSettersReleaseTheirDataOnce)
{
  // There is one counter for each way of release, so a missed or doubled call points to its path.
  CountedData replaced, cleared, finalised, plain_replaced;
  PTZPort *port = ptz_port_dummy_new ();

  ptz_port_set_open_callback_full (port, record_open, &replaced, count_destroy);
  ptz_port_set_open_callback_full (port, record_open, &cleared, count_destroy);
  EXPECT_EQ (replaced.destroyed, 1);
  EXPECT_EQ (port->open_callback_data, &cleared);
  ptz_port_clear_open_callback (port);
  EXPECT_EQ (cleared.destroyed, 1);
  EXPECT_EQ (port->open_callback, nullptr);

  ptz_port_set_close_callback_full (port, record_close, &plain_replaced, count_destroy);
  // The plain setter also has to release what a _full setter stored before it. It brings no
  // destroy function of its own, so nothing is called for the NULL data later.
  ptz_port_set_close_callback (port, record_close, nullptr);
  EXPECT_EQ (plain_replaced.destroyed, 1);
  ptz_port_set_close_callback_full (port, record_close, &finalised, count_destroy);
  // This drops the last reference while a close callback is still set; finalising must release its
  // data.
  g_object_unref (port);
  EXPECT_EQ (finalised.destroyed, 1);
  // The earlier counters are checked again because finalising could release data a second time
  // that was already replaced or cleared.
  EXPECT_EQ (replaced.destroyed, 1);
  EXPECT_EQ (cleared.destroyed, 1);
  EXPECT_EQ (plain_replaced.destroyed, 1);
}

// ---------------------------------------------------------------------------
// Failures as GError

// The coax port stands for every kind here: its slots record their
// causes as the others do, and it needs no peer.
TEST (PortErrors, EachCheckedOperationHandsOnTheCauseItsSlotRecorded)
{
  ptztest::PrivateBus::system ();
  ptztest::TempDir dir;
  // Nothing is created under this name in the fresh directory, so the open fails with the system's
  // text for a missing file.
  const std::string missing = dir.file ("no-coax");
  PTZPort *port = ptz_port_coax_new (0);
  g_object_set (port, "device", missing.c_str (), nullptr);
  PTZPortConfig *serial = ptz_port_config_new (PTZ_PORT_CONFIG_SERIAL);
  const guint8 byte = 0x01;
  // The operations signal success differently: a result of at least 0, TRUE, a pointer, or the
  // byte count. Each call turns that into a bool so one loop can check them all.
  struct Case {
    const char *operation;
    std::function<bool (GError **)> call; // true on success
    PTZPortError code;
    std::string message;
  };
  const Case cases[] = {
    { "open", [&] (GError **e) { return ptz_port_open_checked (port, e) >= 0; }, PTZ_PORT_ERROR_IO,
      "ptz_port_coax_open: cannot open \"" + missing + "\": No such file or directory" },
    { "config", [&] (GError **e) { return ptz_port_config_checked (port, serial, e) != FALSE; },
      PTZ_PORT_ERROR_REFUSED, "ptz_port_coax_config: the port takes coax records only" },
    { "read",
      [&] (GError **e) {
        GBytes *bytes = ptz_port_read_checked (port, 2, 0, 10, e);
        const bool read = bytes != nullptr;
        g_clear_pointer (&bytes, g_bytes_unref);
        return read;
      },
      PTZ_PORT_ERROR_NOT_OPEN, "ptz_port_coax_read: the port is not open" },
    { "write", [&] (GError **e) { return ptz_port_write_checked (port, &byte, 1, 0, 10, e) == 1; },
      PTZ_PORT_ERROR_NOT_OPEN, "ptz_port_coax_write: the port is not open" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.operation);
    GError *error = nullptr;
    EXPECT_FALSE (c.call (&error));
    ASSERT_NE (error, nullptr);
    EXPECT_TRUE (g_error_matches (error, PTZ_PORT_ERROR, c.code)) << error->message;
    // The whole text is compared, so a cause left over from an earlier operation would show.
    EXPECT_EQ (error->message, c.message);
    g_clear_error (&error);
    // Without a location the failure is only the result.
    EXPECT_FALSE (c.call (nullptr));
  }

  // A cause the slot recorded when called directly never describes a
  // later call that succeeds.
  PTZ_PORT_GET_CLASS (port)->config (port, serial);
  PTZPortConfig *coax = ptz_port_config_new (PTZ_PORT_CONFIG_COAX);
  ptz_port_config_set_port_mode (coax, "coaxctrl");
  GError *error = nullptr;
  EXPECT_TRUE (ptz_port_config_checked (port, coax, &error));
  EXPECT_EQ (error, nullptr);
  GBytes *early = nullptr;
  EXPECT_TRUE (ptz_port_lock_checked (port, 2, 16, &early, &error));
  EXPECT_EQ (error, nullptr);
  ASSERT_NE (early, nullptr);
  EXPECT_EQ (g_bytes_get_size (early), 0u);
  g_bytes_unref (early);
  // The port does not take over the records: the test releases both after their last use.
  ptz_port_config_deallocate (coax);
  ptz_port_config_deallocate (serial);
  g_object_unref (port);
}

TEST (PortErrors, AFailureWithoutACauseStillSetsTheError)
{
  ptztest::GLibLogCapture capture;
  PTZPort *base = PTZ_PORT (g_object_new (PTZ_TYPE_PORT, nullptr));
  GError *error = nullptr;
  EXPECT_EQ (ptz_port_open_checked (base, &error), -1);
  ASSERT_NE (error, nullptr);
  // An empty slot records no cause, so the checked function supplies the general code and a
  // message naming the type and the operation.
  EXPECT_TRUE (g_error_matches (error, PTZ_PORT_ERROR, PTZ_PORT_ERROR_FAILED));
  EXPECT_STREQ (error->message, "PTZPort has no open operation");
  EXPECT_EQ (capture.criticals ("klass->open != NULL"), 1u);
  g_clear_error (&error);
  g_object_unref (base);

  // The domain is registered for bindings, with its codes as an enumeration.
  EXPECT_STREQ (g_quark_to_string (PTZ_PORT_ERROR), "ptz-port-error-quark");
  // The enumeration values belong to the class, so the reference is held until the last nick has
  // been compared.
  auto *codes = static_cast<GEnumClass *> (g_type_class_ref (PTZ_TYPE_PORT_ERROR));
  EXPECT_STREQ (g_enum_get_value (codes, PTZ_PORT_ERROR_NOT_LOCKED)->value_nick, "not-locked");
  EXPECT_STREQ (g_enum_get_value (codes, PTZ_PORT_ERROR_AUTHENTICATION)->value_nick,
                "authentication");
  g_type_class_unref (codes);
}

// The library's log lines reach GLib's structured log as well, at a level
// GLib's default writer keeps off standard error and that never aborts.
std::vector<std::map<std::string, std::string>> structured;
// The mask is no level a single message has, so the check for INFO cannot pass when nothing was
// recorded.
GLogLevelFlags structured_level = G_LOG_LEVEL_MASK;

// A field with a negative length is a terminated string; otherwise the length counts and there may
// be no terminator. Lines of other domains are reported as handled and dropped.
GLogWriterOutput record_structured (GLogLevelFlags level, const GLogField *fields, gsize count,
                                    gpointer)
{
  std::map<std::string, std::string> entry;
  for (gsize i = 0; i < count; ++i)
    entry[fields[i].key] = fields[i].length < 0
                               ? static_cast<const char *> (fields[i].value)
                               : std::string (static_cast<const char *> (fields[i].value),
                                              static_cast<size_t> (fields[i].length));
  if (entry["GLIB_DOMAIN"] == "ptzport") {
    structured.push_back (entry);
    structured_level = level;
  }
  return G_LOG_WRITER_HANDLED;
}

TEST (PortErrors, LibraryLogAlsoGoesToTheStructuredLog)
{
  // GLib takes a writer function once per process, so this one stays in place for every test that
  // runs after it.
  g_log_set_writer_func (record_structured, nullptr, nullptr);
  ptztest::SyslogCapture syslog_lines;
  // Logging to two places makes calls that can change errno, so a known value is set first and
  // checked after.
  errno = EPIPE;
  ptz::log (LOG_ERR, "%s: Failed to get lock %d", "ptz_port_remote_lock", 7);
  EXPECT_EQ (errno, EPIPE) << "a caller names errno after logging";
  EXPECT_EQ (syslog_lines.count (LOG_ERR, "ptz_port_remote_lock: Failed to get lock 7"), 1u);
  ASSERT_EQ (structured.size (), 1u);
  EXPECT_EQ (structured[0]["MESSAGE"], "ptz_port_remote_lock: Failed to get lock 7");
  // The field carries the syslog priority as text, LOG_ERR being 3. It keeps the severity that the
  // level INFO no longer shows.
  EXPECT_EQ (structured[0]["PTZPORT_PRIORITY"], "3");
  EXPECT_EQ (structured_level, G_LOG_LEVEL_INFO);
}

} // namespace
