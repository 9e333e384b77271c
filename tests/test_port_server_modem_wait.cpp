// The modem line waiter of ptz-port-server on a pseudo-terminal, which
// cannot wait for modem lines: the waiter says so once, through the main
// loop, and its owner polls instead.
#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "modem_wait.h"
#include "pty_pair.h"

namespace {

TEST (ModemWait, DeviceThatCannotWaitIsReportedOnceThroughTheMainLoop)
{
  ptztest::PtyPair pty;
  const int slave = open (pty.slave_path ().c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE (slave, 0);
  int calls = 0;
  auto waiter = std::make_unique<portserver::ModemWait> (slave, [&] { calls++; });
  close (slave); // the waiter works on its own duplicate
  const gint64 deadline = g_get_monotonic_time () + 5 * G_USEC_PER_SEC;
  while (calls == 0 && g_get_monotonic_time () < deadline)
    if (!g_main_context_iteration (nullptr, FALSE))
      g_usleep (1000);
  EXPECT_EQ (calls, 1);
  EXPECT_TRUE (waiter->failed ());
  for (int i = 0; i < 10; i++)
    g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (calls, 1);
  waiter.reset ();
}

// The owner may drop the waiter from the callback that reports the failure.
TEST (ModemWait, OwnerMayDropTheWaiterFromItsCallback)
{
  ptztest::PtyPair pty;
  const int slave = open (pty.slave_path ().c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE (slave, 0);
  std::unique_ptr<portserver::ModemWait> waiter;
  bool dropped = false;
  waiter = std::make_unique<portserver::ModemWait> (slave, [&] {
    waiter.reset ();
    dropped = true;
  });
  close (slave);
  const gint64 deadline = g_get_monotonic_time () + 5 * G_USEC_PER_SEC;
  while (!dropped && g_get_monotonic_time () < deadline)
    if (!g_main_context_iteration (nullptr, FALSE))
      g_usleep (1000);
  EXPECT_TRUE (dropped);
  EXPECT_EQ (waiter, nullptr);
}

} // namespace
