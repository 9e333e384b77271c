// The server's two-thread fan-out on real socket pairs: below and above
// the count where the second thread joins in, every socket gets the bytes
// once, every result stands at its own socket's place, and sockets that
// cannot take the message report why.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The names of this process's threads.
std::vector<std::string> thread_names ()
{
  std::vector<std::string> names;
  GDir *tasks = g_dir_open ("/proc/self/task", 0, nullptr);
  while (const gchar *task = tasks ? g_dir_read_name (tasks) : nullptr) {
    gchar *comm = nullptr;
    const std::string path = std::string ("/proc/self/task/") + task + "/comm";
    if (g_file_get_contents (path.c_str (), &comm, nullptr, nullptr))
      names.push_back (g_strstrip (comm));
    g_free (comm);
  }
  if (tasks)
    g_dir_close (tasks);
  return names;
}

// With a processor to spare, a batch of kParallelFrom sockets starts the
// fan-out thread; with fewer sockets, or with one processor, none runs.
TEST_F (FanOutTest, TheSecondThreadStartsOnlyForALargeBatchWithAProcessorToSpare)
{
  make (FanOut::kParallelFrom);
  const std::string message = "x";
  const auto count = [] {
    const auto names = thread_names ();
    return std::count (names.begin (), names.end (), "ptz_fan_out");
  };
  sockets.resize (FanOut::kParallelFrom - 1);
  fan_out.send (sockets, reinterpret_cast<const guint8 *> (message.data ()), 1, results);
  EXPECT_EQ (count (), 0);
  sockets.push_back (pairs.back ().ours);
  fan_out.send (sockets, reinterpret_cast<const guint8 *> (message.data ()), 1, results);
  EXPECT_EQ (count (), g_get_num_processors () >= 2 ? 1 : 0);
}

// A socket whose peer is gone fails with EPIPE, one whose buffer is full
// with EAGAIN (or takes part of the message); the others are served.
TEST_F (FanOutTest, EachSocketReportsItsOwnOutcome)
{
  make (FanOut::kParallelFrom + 4);
  close (pairs[3].peer);
  pairs[3].peer = -1;
  const std::string fill (4096, 'x');
  ssize_t filled = 1;
  for (int i = 0; i < 100000 && filled > 0; i++)
    filled = send (pairs[7].ours, fill.data (), fill.size (), MSG_DONTWAIT);
  ASSERT_TRUE (filled < 0 && errno == EAGAIN);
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
