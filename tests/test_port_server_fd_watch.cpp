// The descriptor watches of ptz-port-server on socket pairs, with a few
// watches (GLib sources of their own) and with many idle ones besides
// (the epoll set): callbacks run for the ready descriptors only, with the
// conditions that hold, and a watch removed or replaced by another
// callback of the same wake-up is never called for it.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fd_watch.h"

namespace {

using portserver::FdWatch;
using portserver::watch_fd;

// A connected, non-blocking socket pair, closed at the end.
struct Pair {
  Pair ()
  {
    int fds[2] = { -1, -1 };
    EXPECT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  ~Pair ()
  {
    close_near ();
    if (far >= 0)
      close (far);
  }
  Pair (const Pair &) = delete;
  Pair &operator= (const Pair &) = delete;
  void close_near ()
  {
    if (near >= 0)
      close (near);
    near = -1;
  }
  void make_readable () const { ASSERT_EQ (write (far, "x", 1), 1); }
  int near = -1, far = -1;
};

// What a watch saw: the conditions of each call.
struct Seen {
  std::vector<GIOCondition> calls;
  gboolean keep = G_SOURCE_CONTINUE;
};

gboolean record (gint, GIOCondition condition, gpointer data)
{
  auto *seen = static_cast<Seen *> (data);
  seen->calls.push_back (condition);
  return seen->keep;
}

// Runs the default main context until nothing is ready, 100 iterations
// at most.
void settle ()
{
  for (int i = 0; i < 100 && g_main_context_iteration (nullptr, FALSE); i++) {
  }
}

constexpr GIOCondition kIn = G_IO_IN;
const auto kInHup = static_cast<GIOCondition> (G_IO_IN | G_IO_HUP);

// The parameter: idle watches held besides the ones a test makes.
class FdWatchTest : public ::testing::TestWithParam<int> {
protected:
  void SetUp () override
  {
    for (int i = 0; i < GetParam (); i++) {
      idle_.push_back (std::make_unique<Pair> ());
      idle_watches_.push_back (watch_fd (idle_.back ()->near, kIn, record, &idle_seen_));
    }
  }
  void TearDown () override
  {
    settle ();
    EXPECT_TRUE (idle_seen_.calls.empty ()) << "an idle descriptor's callback ran";
    idle_watches_.clear ();
    idle_.clear ();
  }

private:
  std::vector<std::unique_ptr<Pair>> idle_;
  std::vector<FdWatch> idle_watches_;
  Seen idle_seen_;
};

TEST_P (FdWatchTest, OnlyReadyDescriptorsAreCalledWithTheirConditions)
{
  Pair pairs[4];
  Seen seen[4];
  std::vector<FdWatch> watches;
  for (int i = 0; i < 4; i++)
    watches.push_back (watch_fd (pairs[i].near, kIn, record, &seen[i]));
  pairs[1].make_readable ();
  pairs[3].make_readable ();
  close (pairs[2].far);
  pairs[2].far = -1;
  g_main_context_iteration (nullptr, FALSE);
  EXPECT_TRUE (seen[0].calls.empty ());
  EXPECT_EQ (seen[1].calls, std::vector<GIOCondition> { kIn });
  EXPECT_EQ (seen[2].calls, std::vector<GIOCondition> { kInHup });
  EXPECT_EQ (seen[3].calls, std::vector<GIOCondition> { kIn });
  // Level-triggered: unread bytes call again; a reset watch is not called.
  watches[3].reset ();
  g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (seen[1].calls.size (), 2u);
  EXPECT_EQ (seen[3].calls.size (), 1u);
}

TEST_P (FdWatchTest, ReadAndWriteWatchesOnOneDescriptorSeeTheirOwnConditions)
{
  Pair pair;
  Seen reader, writer;
  FdWatch read_watch = watch_fd (pair.near, kIn, record, &reader);
  FdWatch write_watch = watch_fd (pair.near, G_IO_OUT, record, &writer);
  g_main_context_iteration (nullptr, FALSE);
  EXPECT_TRUE (reader.calls.empty ());
  EXPECT_EQ (writer.calls, std::vector<GIOCondition> { G_IO_OUT });
  write_watch.reset ();
  pair.make_readable ();
  g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (reader.calls, std::vector<GIOCondition> { kIn });
  EXPECT_EQ (writer.calls.size (), 1u);
}

TEST_P (FdWatchTest, CallbackThatAsksToBeRemovedIsNotCalledAgain)
{
  Pair pair;
  Seen seen;
  seen.keep = G_SOURCE_REMOVE;
  FdWatch watch = watch_fd (pair.near, kIn, record, &seen);
  pair.make_readable ();
  settle ();
  EXPECT_EQ (seen.calls.size (), 1u);
  watch.reset (); // already gone: nothing happens
  pair.make_readable ();
  settle ();
  EXPECT_EQ (seen.calls.size (), 1u);
}

// Two ready descriptors whose callbacks each replace the other's watch
// with one on a new socket that takes the old one's number: whichever runs
// first, the other's old readiness must not reach the new watch.
struct Swap {
  Pair *pairs[2];
  FdWatch watches[2];
  std::unique_ptr<Pair> replacement;
  FdWatch replacement_watch;
  int first = -1;
  int spurious = 0;
};

Swap *swap_state = nullptr;

gboolean on_new (gint fd, GIOCondition, gpointer)
{
  guint8 byte;
  if (recv (fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0)
    swap_state->spurious++;
  return G_SOURCE_CONTINUE;
}

gboolean on_swap (gint, GIOCondition, gpointer data)
{
  Swap &swap = *swap_state;
  const int self = GPOINTER_TO_INT (data);
  if (swap.first >= 0)
    return G_SOURCE_CONTINUE;
  swap.first = self;
  const int other = 1 - self;
  const int number = swap.pairs[other]->near;
  swap.watches[other].reset ();
  swap.pairs[other]->close_near ();
  swap.replacement = std::make_unique<Pair> ();
  // The new socket takes the number just freed (as the lowest free one
  // it usually has already).
  if (swap.replacement->near != number) {
    EXPECT_EQ (dup2 (swap.replacement->near, number), number);
    close (swap.replacement->near);
    swap.replacement->near = number;
  }
  swap.replacement_watch = watch_fd (number, kIn, on_new, nullptr);
  return G_SOURCE_CONTINUE;
}

TEST_P (FdWatchTest, WatchReplacedByAnotherCallbackOfTheSameWakeUpSeesNoOldEvent)
{
  Pair a, b;
  Swap swap;
  swap_state = &swap;
  swap.pairs[0] = &a;
  swap.pairs[1] = &b;
  for (int i = 0; i < 2; i++)
    swap.watches[i] = watch_fd (swap.pairs[i]->near, kIn, on_swap, GINT_TO_POINTER (i));
  a.make_readable ();
  b.make_readable ();
  settle ();
  ASSERT_GE (swap.first, 0);
  EXPECT_EQ (swap.spurious, 0);
  // The new watch works.
  swap.replacement->make_readable ();
  g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (swap.spurious, 0);
  swap.replacement_watch.reset ();
  swap.watches[swap.first].reset ();
  swap_state = nullptr;
}

// epoll refuses regular files; their watches still work, as GLib's do.
TEST_P (FdWatchTest, RegularFileIsWatchedToo)
{
  gchar *path = nullptr;
  const int fd = g_file_open_tmp ("ptzport-fd-watch-XXXXXX", &path, nullptr);
  ASSERT_GE (fd, 0);
  Seen seen;
  seen.keep = G_SOURCE_REMOVE;
  FdWatch watch = watch_fd (fd, kIn, record, &seen);
  settle ();
  EXPECT_EQ (seen.calls, std::vector<GIOCondition> { kIn });
  watch.reset ();
  close (fd);
  g_unlink (path);
  g_free (path);
}

INSTANTIATE_TEST_SUITE_P (IdleWatches, FdWatchTest, ::testing::Values (0, 64),
                          [] (const ::testing::TestParamInfo<int> &param) {
                            return param.param == 0 ? std::string ("Few")
                                                    : std::string ("ManyIdle");
                          });

} // namespace
