// The head simulator as a real process on its own pseudo-terminal: frames
// in, answers out, motion over time, garbage and foreign frames ignored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "deadline.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ptztest::Clock;
using ptztest::seconds_since;

Bytes frame (int address, int command1, int command2, int data1, int data2)
{
  Bytes f = { 0xFF,
              static_cast<unsigned char> (address),
              static_cast<unsigned char> (command1),
              static_cast<unsigned char> (command2),
              static_cast<unsigned char> (data1),
              static_cast<unsigned char> (data2),
              0 };
  f[6] = static_cast<unsigned char> (f[1] + f[2] + f[3] + f[4] + f[5]);
  return f;
}

std::string hex (const Bytes &bytes)
{
  std::string out;
  char two[4];
  for (size_t i = 0; i < bytes.size (); i++) {
    std::snprintf (two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    out += two;
  }
  return out;
}

// A running simulator and a driver's end of its line.
class Head {
public:
  explicit Head (std::vector<std::string> options = {})
  {
    std::vector<std::string> argv = { ptztest::tool_path ("ptz-head-sim"), "--print-path" };
    argv.insert (argv.end (), options.begin (), options.end ());
    process = std::make_unique<ptztest::ToolProcess> (argv);
    path = process->read_line ();
    if (path.empty ())
      return;
    fd = open (path.c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw {};
    tcgetattr (fd, &raw);
    cfmakeraw (&raw);
    cfsetspeed (&raw, B9600);
    tcsetattr (fd, TCSANOW, &raw);
  }
  ~Head ()
  {
    if (fd >= 0)
      close (fd);
  }

  void send (const Bytes &bytes) const
  {
    ASSERT_EQ (write (fd, bytes.data (), bytes.size ()), static_cast<ssize_t> (bytes.size ()));
  }

  // Everything that arrives until COUNT bytes came or TIMEOUT_MS passed.
  Bytes receive (size_t count, int timeout_ms = 3000) const
  {
    Bytes got;
    const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
    while (got.size () < count) {
      const auto left
          = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ())
                .count ();
      if (left <= 0)
        break;
      pollfd p { fd, POLLIN, 0 };
      if (poll (&p, 1, static_cast<int> (left)) <= 0)
        continue;
      unsigned char buffer[64];
      const ssize_t n = read (fd, buffer, sizeof buffer);
      if (n > 0)
        got.insert (got.end (), buffer, buffer + n);
    }
    return got;
  }

  // Sends a query (0x51 pan, 0x53 tilt, 0x55 zoom) and returns the value
  // of the answer, or -1 when no well-formed answer came.
  int query (int command, int address = 1, int timeout_ms = 3000) const
  {
    send (frame (address, 0, command, 0, 0));
    const Bytes answer = receive (7, timeout_ms);
    if (answer.size () != 7 || answer[0] != 0xFF || answer[1] != address || answer[2] != 0
        || answer[3] != command + 8
        || answer[6]
               != static_cast<unsigned char> (answer[1] + answer[2] + answer[3] + answer[4]
                                              + answer[5]))
      return -1;
    return answer[4] << 8 | answer[5];
  }

  // Polls the query until it returns VALUE or TIMEOUT_MS passed.
  bool wait_for (int command, int value, int address = 1) const
  {
    const auto deadline = Clock::now () + std::chrono::seconds (3);
    while (Clock::now () < deadline) {
      if (query (command, address) == value)
        return true;
      usleep (20000);
    }
    return false;
  }

  std::unique_ptr<ptztest::ToolProcess> process;
  std::string path;
  int fd = -1;
};

constexpr int kQueryPan = 0x51, kQueryTilt = 0x53, kQueryZoom = 0x55;

TEST (HeadSim, AnswersPositionQueriesWithChecksummedFrames)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  struct {
    int command;
    const char *answer;
  } cases[] = {
    { kQueryPan, "FF 01 00 59 00 00 5A" },
    { kQueryTilt, "FF 01 00 5B 00 00 5C" },
    { kQueryZoom, "FF 01 00 5D 00 00 5E" },
  };
  for (const auto &c : cases) {
    head.send (frame (1, 0, c.command, 0, 0));
    EXPECT_EQ (hex (head.receive (7)), c.answer) << "query " << c.command;
  }
  EXPECT_EQ (hex (frame (1, 0, 0x51, 0, 0)), "FF 01 00 51 00 00 52");
}

// Motion at a commanded speed: the head moved at least for the time
// between its acknowledged start and the stop being sent, and at most for
// the time between sending the start and the answer to the final query.
TEST (HeadSim, PansTiltsAndZoomsAtTheCommandedSpeeds)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  struct {
    const char *what;
    Bytes move;
    int query;
    double units_per_second; // pan/tilt: hundredths of a degree
    bool decreasing;         // value read back modulo 36000 below zero
  } cases[] = {
    { "pan right 0x20", frame (1, 0, 0x02, 0x20, 0), kQueryPan, 3200, false },
    { "pan left 0x10", frame (1, 0, 0x04, 0x10, 0), kQueryPan, 1600, true },
    { "tilt up 0x30", frame (1, 0, 0x08, 0, 0x30), kQueryTilt, 4800, false },
    { "tilt down 0x08", frame (1, 0, 0x10, 0, 0x08), kQueryTilt, 800, true },
    { "zoom tele", frame (1, 0, 0x20, 0, 0), kQueryZoom, 65536, false },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    // back to the origin
    head.send (frame (1, 0, 0x4B, 0, 0));
    head.send (frame (1, 0, 0x4D, 0, 0));
    head.send (frame (1, 0, 0x4F, 0, 0));
    ASSERT_TRUE (head.wait_for (kQueryPan, 0) && head.wait_for (kQueryTilt, 0)
                 && head.wait_for (kQueryZoom, 0));

    const auto sent = Clock::now ();
    head.send (c.move);
    ASSERT_GE (head.query (c.query), 0); // the move has been taken by now
    const auto acknowledged = Clock::now ();
    usleep (300000);
    const double lower = seconds_since (acknowledged);
    head.send (frame (1, 0, 0, 0, 0));
    int value = head.query (c.query);
    const double upper = seconds_since (sent);
    ASSERT_GE (value, 0);
    if (c.decreasing)
      value = 36000 - value;
    EXPECT_GE (value, c.units_per_second * lower - 1);
    EXPECT_LE (value, c.units_per_second * upper + 1);
    // stopped: no further motion
    usleep (100000);
    const int again = head.query (c.query);
    EXPECT_EQ (c.decreasing ? 36000 - again : again, value);
  }
}

TEST (HeadSim, StopsAtTheTiltLimitAndWrapsPan)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  head.send (frame (1, 0, 0x4D, 8950 >> 8, 8950 & 0xFF));
  ASSERT_TRUE (head.wait_for (kQueryTilt, 8950));
  head.send (frame (1, 0, 0x08, 0, 0x3F)); // 63 degrees/s up
  usleep (200000);
  EXPECT_EQ (head.query (kQueryTilt), 9000);

  head.send (frame (1, 0, 0x4B, 35900 >> 8, 35900 & 0xFF));
  ASSERT_TRUE (head.wait_for (kQueryPan, 35900));
  head.send (frame (1, 0, 0x02, 0x3F, 0));
  usleep (200000);
  head.send (frame (1, 0, 0, 0, 0));
  const int pan = head.query (kQueryPan);
  EXPECT_GT (pan, 0);
  EXPECT_LT (pan, 35900);
}

TEST (HeadSim, SetsGoesToAndClearsPresets)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  head.send (frame (1, 0, 0x4B, 4500 >> 8, 4500 & 0xFF));
  head.send (frame (1, 0, 0x4D, 35000 >> 8, 35000 & 0xFF)); // 10 degrees down
  head.send (frame (1, 0, 0x4F, 0x40, 0x00));
  ASSERT_TRUE (head.wait_for (kQueryPan, 4500));
  ASSERT_TRUE (head.wait_for (kQueryTilt, 35000));
  ASSERT_TRUE (head.wait_for (kQueryZoom, 0x4000));
  head.send (frame (1, 0, 0x03, 0, 5)); // set preset 5

  head.send (frame (1, 0, 0x4B, 0, 0));
  head.send (frame (1, 0, 0x4D, 0, 0));
  head.send (frame (1, 0, 0x4F, 0, 0));
  ASSERT_TRUE (head.wait_for (kQueryPan, 0) && head.wait_for (kQueryTilt, 0)
               && head.wait_for (kQueryZoom, 0));

  head.send (frame (1, 0, 0x07, 0, 5)); // go to preset 5
  EXPECT_TRUE (head.wait_for (kQueryPan, 4500));
  EXPECT_TRUE (head.wait_for (kQueryTilt, 35000));
  EXPECT_TRUE (head.wait_for (kQueryZoom, 0x4000));

  head.send (frame (1, 0, 0x4B, 0, 0));
  ASSERT_TRUE (head.wait_for (kQueryPan, 0));
  head.send (frame (1, 0, 0x05, 0, 5)); // clear preset 5
  head.send (frame (1, 0, 0x07, 0, 5));
  usleep (200000);
  EXPECT_EQ (head.query (kQueryPan), 0);
  EXPECT_NE (head.process->err ().find ("preset 5 is not set; go-to ignored"), std::string::npos);
}

TEST (HeadSim, IgnoresGarbageBadChecksumsAndForeignAddresses)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  Bytes bad_move = frame (1, 0, 0x02, 0x3F, 0);
  bad_move[6] ^= 0x01;
  Bytes stream = { 0x00, 0x13, 0x37, 0xFF, 0xFF }; // noise, stray sync bytes
  stream.insert (stream.end (), bad_move.begin (), bad_move.end ());
  const Bytes foreign_move = frame (2, 0, 0x02, 0x3F, 0);
  stream.insert (stream.end (), foreign_move.begin (), foreign_move.end ());
  const Bytes foreign_query = frame (2, 0, kQueryPan, 0, 0);
  stream.insert (stream.end (), foreign_query.begin (), foreign_query.end ());
  stream.push_back (0xFF); // a sync byte just before a good frame
  const Bytes query = frame (1, 0, kQueryPan, 0, 0);
  stream.insert (stream.end (), query.begin (), query.end ());
  head.send (stream);
  // exactly one answer: the good query's, and nothing moved
  EXPECT_EQ (hex (head.receive (14, 500)), "FF 01 00 59 00 00 5A");
  usleep (200000);
  EXPECT_EQ (head.query (kQueryPan), 0);
  EXPECT_NE (head.process->err ().find ("bad checksum, frame FF 01 00 02 3F 00 43 ignored"),
             std::string::npos)
      << head.process->err ();
}

TEST (HeadSim, AnswersOnlyItsOwnAddress)
{
  Head head ({ "--address", "3" });
  ASSERT_GE (head.fd, 0) << head.process->err ();
  EXPECT_EQ (head.query (kQueryPan, 1, 300), -1);
  EXPECT_EQ (head.query (kQueryPan, 3), 0);
  head.send (frame (1, 0, 0x4B, 1000 >> 8, 1000 & 0xFF));
  usleep (200000);
  EXPECT_EQ (head.query (kQueryPan, 3), 0);
  head.send (frame (3, 0, 0x4B, 1000 >> 8, 1000 & 0xFF));
  EXPECT_TRUE (head.wait_for (kQueryPan, 1000, 3));
}

TEST (HeadSim, UnderstandsFramesOnlyAtItsLineSpeed)
{
  Head head ({ "--baud", "4800" });
  ASSERT_GE (head.fd, 0) << head.process->err ();
  EXPECT_EQ (head.query (kQueryPan, 1, 300), -1); // the driver's line is at 9600
  termios attributes {};
  tcgetattr (head.fd, &attributes);
  cfsetspeed (&attributes, B4800);
  tcsetattr (head.fd, TCSANOW, &attributes);
  EXPECT_EQ (head.query (kQueryPan), 0);
  EXPECT_NE (head.process->err ().find ("line speed differs from 4800 baud"), std::string::npos);
}

TEST (HeadSim, LinksItsDeviceAndStopsCleanlyOnSigterm)
{
  ptztest::TempDir dir;
  const std::string link = dir.file ("head");
  ptztest::ToolProcess process ({ ptztest::tool_path ("ptz-head-sim"), "--link", link });
  // without --print-path nothing is printed; wait for the link instead
  const auto deadline = Clock::now () + std::chrono::seconds (10);
  while (access (link.c_str (), F_OK) != 0 && Clock::now () < deadline)
    usleep (10000);
  char target[256] = {};
  ASSERT_GT (readlink (link.c_str (), target, sizeof target - 1), 0);
  EXPECT_EQ (std::string (target).rfind ("/dev/pts/", 0), 0u) << target;
  EXPECT_EQ (process.stop (SIGTERM), 0);
  EXPECT_NE (access (link.c_str (), F_OK), 0);
  EXPECT_NE (process.err ().find ("stopping"), std::string::npos);
}

TEST (HeadSim, RejectsBadUsageAndDocumentsItsOptions)
{
  const std::string sim = ptztest::tool_path ("ptz-head-sim");
  struct {
    std::vector<std::string> argv;
    const char *message;
  } cases[] = {
    { { sim, "--address", "0" }, "--address 0 is outside 1-255" },
    { { sim, "--address", "256" }, "--address 256 is outside 1-255" },
    { { sim, "--frobnicate" }, "Unknown option --frobnicate" },
    { { sim, "extra" }, "unexpected argument \"extra\"" },
  };
  for (const auto &c : cases) {
    const auto result = ptztest::run_tool (c.argv);
    EXPECT_EQ (result.exit_code, 2) << c.message;
    EXPECT_NE (result.err.find (c.message), std::string::npos) << result.err;
  }
  const auto help = ptztest::run_tool ({ sim, "--help" });
  EXPECT_EQ (help.exit_code, 0);
  for (const char *option :
       { "--address", "--link", "--print-path", "--baud", "--verbose", "Examples:" })
    EXPECT_NE (help.out.find (option), std::string::npos) << option;
}

} // namespace
