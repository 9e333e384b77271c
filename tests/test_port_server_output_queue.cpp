// The output queue of ptz-port-server on a socket pair, with writers that
// move at most a given number of bytes per call, so that every message is
// cut at every place a short write can cut it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output_queue.h"

namespace {

using Bytes = std::vector<guint8>;

// Bytes a writer takes per call; 0 stands for a full descriptor (EAGAIN).
gsize g_take = 1;

ssize_t limited_write (int fd, const guint8 *data, gsize length)
{
  if (g_take == 0) {
    errno = EAGAIN;
    return -1;
  }
  return send (fd, data, std::min (length, g_take), MSG_NOSIGNAL);
}

ssize_t limited_writev (int fd, const iovec *parts, int count)
{
  if (g_take == 0) {
    errno = EAGAIN;
    return -1;
  }
  Bytes joined;
  for (int i = 0; i < count; i++) {
    const auto *bytes = static_cast<const guint8 *> (parts[i].iov_base);
    joined.insert (joined.end (), bytes, bytes + parts[i].iov_len);
  }
  return send (fd, joined.data (), std::min (joined.size (), g_take), MSG_NOSIGNAL);
}

Bytes pattern (size_t length, unsigned seed)
{
  Bytes bytes (length);
  for (size_t i = 0; i < length; i++)
    bytes[i] = static_cast<guint8> (seed * 31 + i);
  return bytes;
}

class OutputQueueTest : public ::testing::TestWithParam<gsize> {
protected:
  void SetUp () override
  {
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  }
  void TearDown () override
  {
    close (fds[0]);
    close (fds[1]);
  }
  // Takes what has arrived at the peer; one-byte writes fill the socket
  // buffer long before their bytes would.
  void collect ()
  {
    guint8 chunk[4096];
    ssize_t n;
    while ((n = recv (fds[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      arrived.insert (arrived.end (), chunk, chunk + n);
  }
  Bytes arrived;
  int fds[2] = { -1, -1 };
};

// Messages of a header and a body (some empty), sent while what the
// writer did not take is still queued: they reach the peer whole, once and
// in order, whatever the size of each write.
TEST_P (OutputQueueTest, MessagesArriveWholeAndInOrder)
{
  g_take = GetParam ();
  int failures = 0;
  portserver::OutputQueue queue (limited_write, limited_writev, [&] (int) { failures++; });
  Bytes expected;
  for (unsigned i = 0; i < 40; i++) {
    const Bytes head = pattern (8, i);
    const Bytes body = pattern (i % 5 == 0 ? 0 : i * 13 % 200, i + 100);
    queue.send (fds[0], head.data (), head.size (), body.data (), body.size ());
    expected.insert (expected.end (), head.begin (), head.end ());
    expected.insert (expected.end (), body.begin (), body.end ());
    // The peer reads only now and then.
    if (i % 7 == 6) {
      collect ();
      queue.flush (fds[0]);
    }
  }
  for (int round = 0; round < 100000 && !queue.empty (); round++) {
    collect ();
    queue.flush (fds[0]);
  }
  collect ();
  EXPECT_EQ (failures, 0);
  EXPECT_TRUE (arrived == expected) << arrived.size () << " of " << expected.size () << " bytes";
}

INSTANTIATE_TEST_SUITE_P (WriteSizes, OutputQueueTest,
                          ::testing::Values (gsize (1), gsize (3), gsize (8), gsize (9),
                                             gsize (100), gsize (100000)));

// A full descriptor keeps everything queued; a write that fails for
// another reason is reported to the owner.
TEST (OutputQueue, FullDescriptorQueuesAndFailureIsReported)
{
  int fds[2];
  ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  int failure = 0;
  portserver::OutputQueue queue (limited_write, limited_writev,
                                 [&] (int error) { failure = error; });
  const Bytes head = pattern (8, 1), body = pattern (20, 2);
  g_take = 0;
  queue.send (fds[0], head.data (), head.size (), body.data (), body.size ());
  EXPECT_EQ (queue.size (), 28u);
  EXPECT_EQ (failure, 0);
  queue.clear ();

  close (fds[1]);
  g_take = 100;
  queue.send (fds[0], head.data (), head.size (), body.data (), body.size ());
  EXPECT_EQ (failure, EPIPE);
  close (fds[0]);
}

// The outcome of a send the owner made itself, straight to the socket,
// is taken as send () takes its own: nothing, the rest, or everything
// queued and sent when the socket has room, or the failure reported.
TEST (OutputQueue, SentStraightQueuesWhatDidNotGo)
{
  struct Case {
    ssize_t sent;
    int error;
    gsize queued;
    int failure;
  };
  const Bytes message = pattern (24, 3);
  for (const Case &item : { Case { 24, 0, 0, 0 }, Case { 10, 0, 14, 0 }, Case { 0, 0, 24, 0 },
                            Case { -1, EAGAIN, 24, 0 }, Case { -1, ECONNRESET, 0, ECONNRESET } }) {
    SCOPED_TRACE (item.sent);
    int fds[2];
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    int failure = 0;
    portserver::OutputQueue queue (limited_write, limited_writev,
                                   [&] (int error) { failure = error; });
    g_take = 0; // the rest stays queued, as on a full socket
    queue.sent_straight (fds[0], message.data (), message.size (), item.sent, item.error);
    EXPECT_EQ (queue.size (), item.queued);
    EXPECT_EQ (failure, item.failure);
    if (item.queued > 0) {
      // The rest goes once the socket takes it again, from the watch that
      // sent_straight () left: nobody calls flush ().
      g_take = 100;
      for (int i = 0; i < 100 && !queue.empty (); i++)
        g_main_context_iteration (nullptr, FALSE);
      EXPECT_TRUE (queue.empty ());
      guint8 got[64];
      ASSERT_EQ (recv (fds[1], got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t> (item.queued));
      EXPECT_TRUE (
          std::equal (got, got + item.queued, message.end () - static_cast<long> (item.queued)));
    }
    queue.clear ();
    close (fds[0]);
    close (fds[1]);
  }
}

} // namespace
