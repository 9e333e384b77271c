// The base port's slots and the dummy port.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ptz_port.h"

namespace {

struct CallbackLog {
  std::vector<std::pair<PTZPort *, int>> calls;
};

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
  EXPECT_FALSE (G_TYPE_IS_ABSTRACT (PTZ_TYPE_PORT));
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
  memset (buffer, 0xA5, sizeof buffer);
  EXPECT_EQ (klass->open (port), 1);
  EXPECT_EQ (klass->read (port, buffer, 100, 0, 1000), 100);
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0xA5);
  EXPECT_EQ (klass->write (port, buffer, 0, 0, 0), 0);
  EXPECT_EQ (klass->write (port, buffer, 7, 0, 0), 7);
  EXPECT_EQ (klass->close (port), 0);
}

TEST_F (DummyPort, LockBookkeeping)
{
  EXPECT_TRUE (klass->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_TRUE (klass->lock (port, 2, nullptr, 0, nullptr));
  EXPECT_TRUE (port->locked);
  EXPECT_EQ (klass->get_lock_type (port), 2);
  klass->unlock (port);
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
  klass->config (port, nullptr);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_AUTH_FAILED);
}

TEST_F (DummyPort, CallbacksRunReplaceAndClear)
{
  CallbackLog first, second;
  klass->notify_opened (port);
  klass->notify_closed (port);

  klass->set_open_callback (port, record_other, &first);
  klass->set_open_callback (port, record_open, &second);
  klass->set_close_callback (port, record_close, &second);
  klass->notify_opened (port);
  klass->notify_closed (port);
  EXPECT_TRUE (first.calls.empty ());
  ASSERT_EQ (second.calls.size (), 2u);
  EXPECT_EQ (second.calls[0], std::make_pair (port, 1));
  EXPECT_EQ (second.calls[1], std::make_pair (port, 2));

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

TEST (PortType, RegistersOnceUnderConcurrentFirstCalls)
{
  std::vector<GType> types (8);
  std::vector<std::thread> threads;
  for (auto &type : types)
    threads.emplace_back ([&type] { type = ptz_port_dummy_get_type (); });
  for (auto &thread : threads)
    thread.join ();
  for (GType type : types)
    EXPECT_EQ (type, types[0]);
  EXPECT_EQ (g_type_from_name ("PTZPort"), PTZ_TYPE_PORT);
}

TEST (PortType, FinalizeFreesSettingsGroup)
{
  // Runs under LeakSanitizer and valgrind in CI; a leak would show there.
  PTZPort *port = ptz_port_dummy_new ();
  port->settings_group = g_strdup ("Serial.Ser1");
  g_object_unref (port);
}

} // namespace
