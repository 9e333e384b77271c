// The server's two-thread fan-out on real socket pairs: below and above
// the count where the second thread joins in, every socket gets the bytes
// once, every result stands at its own socket's place, and sockets that
// cannot take the message report why.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fan_out.h"

namespace {

using portserver::FanOut;

struct Pair {
  int ours = -1;
  int peer = -1;
};

class FanOutTest : public ::testing::Test {
protected:
  void TearDown () override
  {
    for (const Pair &pair : pairs) {
      close (pair.ours);
      if (pair.peer >= 0)
        close (pair.peer);
    }
  }
  void make (size_t count)
  {
    for (size_t i = 0; i < count; i++) {
      int fds[2];
      ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
      pairs.push_back ({ fds[0], fds[1] });
      sockets.push_back (fds[0]);
    }
  }
  std::string received (size_t i) const
  {
    char buffer[256];
    const ssize_t n = recv (pairs[i].peer, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string (buffer, static_cast<size_t> (n)) : std::string ();
  }
  std::vector<Pair> pairs;
  std::vector<int> sockets;
  FanOut fan_out;
  std::vector<FanOut::Result> results;
};

// Many messages in a row, so that the two threads hand over often; each
// round's bytes differ, so that a socket skipped or served twice shows.
TEST_F (FanOutTest, EverySocketGetsEachMessageOnce)
{
  for (const size_t count :
       { size_t (1), FanOut::kParallelFrom - 1, FanOut::kParallelFrom, size_t (70) }) {
    SCOPED_TRACE (count);
    TearDown ();
    pairs.clear ();
    sockets.clear ();
    make (count);
    for (int round = 0; round < 50; round++) {
      const std::string message = "round " + std::to_string (round);
      fan_out.send (sockets, reinterpret_cast<const guint8 *> (message.data ()), message.size (),
                    results);
      ASSERT_EQ (results.size (), count);
      for (size_t i = 0; i < count; i++) {
        ASSERT_EQ (results[i].sent, static_cast<ssize_t> (message.size ())) << i;
        ASSERT_EQ (received (i), message) << i;
      }
    }
  }
}

// A socket whose peer is gone fails with EPIPE, one whose buffer is full
// with EAGAIN (or takes part of the message); the others are served.
TEST_F (FanOutTest, EachSocketReportsItsOwnOutcome)
{
  make (FanOut::kParallelFrom + 4);
  close (pairs[3].peer);
  pairs[3].peer = -1;
  const std::string fill (4096, 'x');
  while (send (pairs[7].ours, fill.data (), fill.size (), MSG_DONTWAIT) > 0) {
  }
  const std::string message = "device bytes";
  fan_out.send (sockets, reinterpret_cast<const guint8 *> (message.data ()), message.size (),
                results);
  ASSERT_EQ (results.size (), sockets.size ());
  for (size_t i = 0; i < sockets.size (); i++) {
    SCOPED_TRACE (i);
    if (i == 3) {
      EXPECT_EQ (results[i].sent, -1);
      EXPECT_EQ (results[i].error, EPIPE);
    } else if (i == 7) {
      EXPECT_TRUE (
          (results[i].sent == -1 && results[i].error == EAGAIN)
          || (results[i].sent >= 0 && results[i].sent < static_cast<ssize_t> (message.size ())));
    } else {
      EXPECT_EQ (results[i].sent, static_cast<ssize_t> (message.size ()));
      EXPECT_EQ (received (i), message);
    }
  }
}

} // namespace
