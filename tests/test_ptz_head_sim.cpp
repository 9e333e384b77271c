// The head simulator as a real process on its own pseudo-terminal: frames
// in, answers out, motion over time, garbage and foreign frames ignored;
// the three protocols from their golden vectors, through the engine and
// through the terminal; the fault script; the live view in a browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deadline.h"
#include "golden_vectors.h"
#include "json_check.h"
#include "protocol.h"
#include "ptz_hex.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ptztest::Clock;
using ptztest::seconds_since;

// Builds a seven-byte Pelco-D frame. Each argument is cut to its low byte without a range check,
// so callers split a 16-bit position themselves: 8950 is 0x22F6 and goes in as 0x22 and 0xF6.
Bytes frame (int address, int command1, int command2, int data1, int data2)
{
  Bytes f = { 0xFF,
              static_cast<unsigned char> (address),
              static_cast<unsigned char> (command1),
              static_cast<unsigned char> (command2),
              static_cast<unsigned char> (data1),
              static_cast<unsigned char> (data2),
              0 };
  // The sum leaves out the sync byte f[0] and keeps only its low eight bits. A go-to for pan 35900
  // (0x8C 0x3C) adds 01 + 4B + 8C + 3C = 0x114, so the check byte is 14.
  f[6] = static_cast<unsigned char> (f[1] + f[2] + f[3] + f[4] + f[5]);
  return f;
}

std::string hex (const Bytes &bytes) { return ptz::hex_words (bytes.data (), bytes.size ()); }

// A running simulator and a driver's end of its line, opened through a
// link in the test's own directory.
class Head {
public:
  // A constructor cannot use gtest's fatal assertions, so a failed start shows only as fd staying
  // at -1. That is why each test asserts head.fd >= 0, with the simulator's error output as the
  // message, before it goes on.
  explicit Head (std::vector<std::string> options = {})
  {
    link = dir.file ("head");
    std::vector<std::string> argv
        = { ptztest::tool_path ("ptz-head-sim"), "--print-path", "--link", link };
    argv.insert (argv.end (), options.begin (), options.end ());
    process = std::make_unique<ptztest::ToolProcess> (argv);
    // The printed path also serves as the start signal: the link is opened below without a retry,
    // so it has to exist by the time this line is out.
    path = process->read_line ();
    if (path.empty ())
      return;
    // With --http the address of the view is expected as the second line, after the path. It is
    // read only when the option was given, because otherwise no such line is due.
    for (const auto &option : options)
      if (option == "--http")
        url = process->read_line ();
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK makes
    // read return at once when nothing is there, so that receive can keep to its deadline.
    fd = open (link.c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw {};
    tcgetattr (fd, &raw);
    // Frames are binary. Outside raw mode the terminal would echo bytes, translate carriage
    // returns and hold input back until a newline, and the frames would arrive late or changed.
    cfmakeraw (&raw);
    // The head takes frames only while this speed matches its own. Tests that give no --baud rely
    // on 9600 here.
    cfsetspeed (&raw, B9600);
    tcsetattr (fd, TCSANOW, &raw);
  }
  // The body runs before the members are destroyed, so the driver's end of the line closes before
  // the process object goes.
  ~Head ()
  {
    if (fd >= 0)
      close (fd);
  }

  // Returns void because ASSERT_EQ needs it. A failed or partial write marks the test as failed
  // but leaves only this function, so the caller runs on.
  void send (const Bytes &bytes) const
  {
    ASSERT_EQ (write (fd, bytes.data (), bytes.size ()), static_cast<ssize_t> (bytes.size ()));
  }

  // Everything that arrives until COUNT bytes came or TIMEOUT_MS passed.
  Bytes receive (size_t count, int timeout_ms = 3000) const
  {
    Bytes got;
    const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
    // COUNT is where reading stops, not a cap on the result: one read takes up to 64 bytes, so
    // surplus bytes that came along are returned too and spoil an exact comparison, as they
    // should.
    while (got.size () < count) {
      const auto left
          = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ())
                .count ();
      // Besides ending the wait, this keeps a negative timeout away from poll, which would take it
      // as wait forever.
      if (left <= 0)
        break;
      pollfd p { fd, POLLIN, 0 };
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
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
    // The answer's command byte is the query's plus 8, so 0x51 is answered by 0x59. Length, sync
    // byte, address, the zero byte, that code and the checksum must all fit, or the result is -1.
    // Bytes left unread from an earlier exchange would come first and make a good answer fail.
    send (frame (address, 0, command, 0, 0));
    const Bytes answer = receive (7, timeout_ms);
    if (answer.size () != 7 || answer[0] != 0xFF || answer[1] != address || answer[2] != 0
        || answer[3] != command + 8
        || answer[6]
               != static_cast<unsigned char> (answer[1] + answer[2] + answer[3] + answer[4]
                                              + answer[5]))
      return -1;
    // High byte first: 0x11 0x94 gives 4500, which is 45 degrees. The result is 0 to 65535, so -1
    // stays free for failure.
    return answer[4] << 8 | answer[5];
  }

  // Polls the query until it returns VALUE or TIMEOUT_MS passed.
  bool wait_for (int command, int value, int address = 1) const
  {
    // The limit is fixed at three seconds and checked only between queries. A query that gets no
    // answer uses up to three seconds of its own, so the whole wait can last about six.
    const auto deadline = Clock::now () + std::chrono::seconds (3);
    while (Clock::now () < deadline) {
      if (query (command, address) == value)
        return true;
      usleep (20000);
    }
    return false;
  }

  // Sends the hex words COMMAND and returns the hex of what came back
  // until the length of EXPECTED arrived (or TIMEOUT_MS passed).
  std::string exchange (const std::string &command, const std::string &expected,
                        int timeout_ms = 5000) const
  {
    // With an empty EXPECTED the wanted length is 0 and receive returns at once. An answer that
    // should not have come is then not seen here but turns up in front of the next one.
    send (parse_hex (command));
    return hex (receive (parse_hex (expected).size (), timeout_ms));
  }

  // Static, so that the engine tests can use it without starting a process. An empty string gives
  // no bytes, and a word that does not start as a hex number makes std::stoi throw.
  static Bytes parse_hex (const std::string &words)
  {
    Bytes out;
    std::istringstream in (words);
    std::string word;
    while (in >> word)
      out.push_back (static_cast<unsigned char> (std::stoi (word, nullptr, 16)));
    return out;
  }

  // Members are destroyed in reverse order, so the process goes before the directory that holds
  // its link. Keep dir declared ahead of process.
  ptztest::TempDir dir;
  std::string link;
  std::unique_ptr<ptztest::ToolProcess> process;
  // Stays empty when the simulator ended without printing a path.
  std::string path;
  std::string url; // of the live view, with --http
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
  // All three positions read 0 after the start, so the answers differ only in the reply code and
  // the checksum that follows from it.
  for (const auto &c : cases) {
    head.send (frame (1, 0, c.command, 0, 0));
    EXPECT_EQ (hex (head.receive (7)), c.answer) << "query " << c.command;
  }
  // Pins the frame helper itself to a written-out frame, since the other tests build their
  // commands with it.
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
    // The speed byte counts whole degrees per second here: 0x20 is 32 degrees/s, or 3200
    // hundredths. Zoom is in its own units and would cross the 16-bit range in one second.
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
    // The distance is later read off as the final position, so every axis has to be at 0 before
    // the move starts.
    ASSERT_TRUE (head.wait_for (kQueryPan, 0) && head.wait_for (kQueryTilt, 0)
                 && head.wait_for (kQueryZoom, 0));

    const auto sent = Clock::now ();
    head.send (c.move);
    // The head takes its input in order, so an answer to this query proves that the move sent
    // before it has begun. The clock for the lower bound starts only after that.
    ASSERT_GE (head.query (c.query), 0); // the move has been taken by now
    const auto acknowledged = Clock::now ();
    usleep (300000);
    const double lower = seconds_since (acknowledged);
    head.send (frame (1, 0, 0, 0, 0));
    int value = head.query (c.query);
    // Taken after the answer has come back, so the interval surely covers the whole motion,
    // however slowly the test is scheduled.
    const double upper = seconds_since (sent);
    ASSERT_GE (value, 0);
    // Left and down from 0 wrap below zero: 0.3 seconds at 1600 per second is 480 hundredths, read
    // back as 35520, and 36000 - 35520 restores 480.
    if (c.decreasing)
      value = 36000 - value;
    // The measured times are fractions while positions are whole units, hence the slack of one
    // unit on either side.
    EXPECT_GE (value, c.units_per_second * lower - 1);
    EXPECT_LE (value, c.units_per_second * upper + 1);
    // stopped: no further motion
    usleep (100000);
    const int again = head.query (c.query);
    // A stop that was ignored would show here: in 0.1 seconds even the slowest case moves 80
    // units.
    EXPECT_EQ (c.decreasing ? 36000 - again : again, value);
  }
}

TEST (HeadSim, StopsAtTheTiltLimitAndWrapsPan)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  head.send (frame (1, 0, 0x4D, 8950 >> 8, 8950 & 0xFF));
  ASSERT_TRUE (head.wait_for (kQueryTilt, 8950));
  // Only half a degree is left to the limit, while 0.2 seconds at this speed would cover 12.6
  // degrees. Without the limit the tilt would read above 10000.
  head.send (frame (1, 0, 0x08, 0, 0x3F)); // 63 degrees/s up
  usleep (200000);
  EXPECT_EQ (head.query (kQueryTilt), 9000);

  head.send (frame (1, 0, 0x4B, 35900 >> 8, 35900 & 0xFF));
  ASSERT_TRUE (head.wait_for (kQueryPan, 35900));
  // From 359 degrees, 0.2 seconds at 63 degrees/s ends near 11.6 degrees, so the value must have
  // passed through 0. The range checked below is wide because the sleep may run long; a full turn
  // back to 35900 would take over five seconds.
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
  // Tilt below the horizon is sent as 36000 minus the angle, here 36000 - 1000.
  head.send (frame (1, 0, 0x4D, 35000 >> 8, 35000 & 0xFF)); // 10 degrees down
  head.send (frame (1, 0, 0x4F, 0x40, 0x00));
  // Each axis must have arrived before the preset is set, because the go-to further down is
  // checked against exactly these positions.
  ASSERT_TRUE (head.wait_for (kQueryPan, 4500));
  ASSERT_TRUE (head.wait_for (kQueryTilt, 35000));
  ASSERT_TRUE (head.wait_for (kQueryZoom, 0x4000));
  head.send (frame (1, 0, 0x03, 0, 5)); // set preset 5

  // Every axis goes back to 0, so that the go-to has to move all of them and none passes by having
  // stayed in place.
  head.send (frame (1, 0, 0x4B, 0, 0));
  head.send (frame (1, 0, 0x4D, 0, 0));
  head.send (frame (1, 0, 0x4F, 0, 0));
  ASSERT_TRUE (head.wait_for (kQueryPan, 0) && head.wait_for (kQueryTilt, 0)
               && head.wait_for (kQueryZoom, 0));

  head.send (frame (1, 0, 0x07, 0, 5)); // go to preset 5
  EXPECT_TRUE (head.wait_for (kQueryPan, 4500));
  EXPECT_TRUE (head.wait_for (kQueryTilt, 35000));
  EXPECT_TRUE (head.wait_for (kQueryZoom, 0x4000));

  // Moving pan alone is enough to tell: a go-to that still ran would take it back to 4500.
  head.send (frame (1, 0, 0x4B, 0, 0));
  ASSERT_TRUE (head.wait_for (kQueryPan, 0));
  head.send (frame (1, 0, 0x05, 0, 5)); // clear preset 5
  head.send (frame (1, 0, 0x07, 0, 5));
  // Gives a go-to that was not ignored time to move the pan away from 0 before it is read.
  usleep (200000);
  EXPECT_EQ (head.query (kQueryPan), 0);
  EXPECT_NE (head.process->err ().find ("preset 5 is not set; go-to ignored"), std::string::npos);
}

TEST (HeadSim, IgnoresGarbageBadChecksumsAndForeignAddresses)
{
  Head head;
  ASSERT_GE (head.fd, 0) << head.process->err ();
  // A full-speed pan whose right sum is 0x42. Flipping the lowest bit gives 43, the value the
  // message checked at the end quotes.
  Bytes bad_move = frame (1, 0, 0x02, 0x3F, 0);
  bad_move[6] ^= 0x01;
  Bytes stream = { 0x00, 0x13, 0x37, 0xFF, 0xFF }; // noise, stray sync bytes
  stream.insert (stream.end (), bad_move.begin (), bad_move.end ());
  // The foreign frames carry right checksums, so nothing but the address can keep the head from
  // obeying or answering them.
  const Bytes foreign_move = frame (2, 0, 0x02, 0x3F, 0);
  stream.insert (stream.end (), foreign_move.begin (), foreign_move.end ());
  const Bytes foreign_query = frame (2, 0, kQueryPan, 0, 0);
  stream.insert (stream.end (), foreign_query.begin (), foreign_query.end ());
  // A decoder that took this byte as the start of the frame would read the real sync byte as the
  // address and lose the query, so it has to find its place again on the second FF.
  stream.push_back (0xFF); // a sync byte just before a good frame
  const Bytes query = frame (1, 0, kQueryPan, 0, 0);
  stream.insert (stream.end (), query.begin (), query.end ());
  // Everything goes out in one write, so the decoder has to separate noise, refused frames and the
  // good query within a continuous stream.
  head.send (stream);
  // exactly one answer: the good query's, and nothing moved
  EXPECT_EQ (hex (head.receive (14, 500)), "FF 01 00 59 00 00 5A");
  // Time enough for one of the refused moves, had it been taken, to turn the head by about 12
  // degrees.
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
  // No answer is expected, and query then waits out its whole timeout, hence the short 300 ms
  // instead of the usual three seconds.
  EXPECT_EQ (head.query (kQueryPan, 1, 300), -1);
  EXPECT_EQ (head.query (kQueryPan, 3), 0);
  head.send (frame (1, 0, 0x4B, 1000 >> 8, 1000 & 0xFF));
  // The move went to address 1. The pause lets it show, if it was taken, before the pan is read at
  // address 3.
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
  // A pseudo-terminal has no real bit rate; the speed is just a setting of the line. Changing it
  // from the driver's end is therefore enough to make the two sides agree.
  cfsetspeed (&attributes, B4800);
  tcsetattr (head.fd, TCSANOW, &attributes);
  EXPECT_EQ (head.query (kQueryPan), 0);
  EXPECT_NE (head.process->err ().find ("line speed differs from 4800 baud"), std::string::npos);
}

TEST (HeadSim, LinksItsDeviceAndStopsCleanlyOnSigterm)
{
  ptztest::TempDir dir;
  const std::string link = dir.file ("head");
  // Started without Head, because this test needs a run without --print-path and has to stop the
  // process itself and see its exit status.
  ptztest::ToolProcess process ({ ptztest::tool_path ("ptz-head-sim"), "--link", link });
  // without --print-path nothing is printed; wait for the link instead
  const auto deadline = Clock::now () + std::chrono::seconds (10);
  // access follows the link, so the loop ends only once the link exists and the device behind it
  // does too.
  while (access (link.c_str (), F_OK) != 0 && Clock::now () < deadline)
    usleep (10000);
  char target[256] = {};
  // readlink writes no terminating zero. The zeroed buffer and the size less one make sure that
  // one remains.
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
  // Wrong usage ends with status 2 and a message on standard error, whereas --help below ends with
  // 0 and prints to standard output.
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

// ---- the three protocols from their golden vectors ----

std::string golden_what (const headsim::GoldenTable &table, size_t index)
{
  // Vectors are counted from 1 in messages, so index 0 is reported as vector 1.
  return std::string (headsim::protocol_name (table.protocol)) + " vector "
         + std::to_string (index + 1) + ": " + table.vectors[index].what;
}

// Joins the answers with single spaces, the form in which a vector lists them, so an
// acknowledgement and a completion compare as one string. No answers give an empty string, which
// matches a vector that expects none.
std::string answers_hex (const std::vector<headsim::Answer> &answers)
{
  std::string out;
  for (const auto &answer : answers) {
    const Bytes bytes (answer.bytes.begin (), answer.bytes.end ());
    out += (out.empty () ? "" : " ") + hex (bytes);
  }
  return out;
}

// The engine alone, on a clock of the test's: every answer exact, and
// every Pelco answer checked by its own rule (the Pelco-D sum leaves out
// the sync byte, the Pelco-P XOR takes in STX and ETX).
TEST (HeadSimEngine, PlaysTheGoldenVectors)
{
  for (const auto &table : headsim::kGoldenTables) {
    // The clock counts microseconds, so a vector's wait in milliseconds is multiplied by 1000.
    // Nothing sleeps here; time passes only by adding to now.
    gint64 now = 1000000;
    // One engine plays the whole table, so each vector starts from the state the ones before it
    // left. Reordering or removing a vector can change the answers expected later on.
    const auto engine = headsim::make_engine (table.protocol, 1, now);
    for (size_t i = 0; i < table.count; i++) {
      const auto &vector = table.vectors[i];
      SCOPED_TRACE (golden_what (table, i));
      now += static_cast<gint64> (vector.wait_ms) * 1000;
      const Bytes command = Head::parse_hex (vector.command);
      auto answers = engine->receive (command.data (), command.size (), now);
      // a completion waits for the motion: let the clock run until it came
      for (int step = 0; step < 10000 && engine->waiting (); step++) {
        now += 10000;
        const auto later = engine->tick (now);
        answers.insert (answers.end (), later.begin (), later.end ());
      }
      EXPECT_FALSE (engine->waiting ());
      EXPECT_EQ (answers_hex (answers), vector.answer);
      // The size is asserted before the check byte is indexed, so a short answer fails the test
      // without being read past its end. VISCA frames carry no checksum, so the exact comparison
      // above has to do for them.
      for (const auto &answer : answers) {
        if (table.protocol == headsim::Protocol::PelcoD) {
          ASSERT_EQ (answer.bytes.size (), headsim::kPelcoDSize);
          EXPECT_EQ (answer.bytes[6], headsim::pelco_d_check (answer.bytes.data ()));
        } else if (table.protocol == headsim::Protocol::PelcoP) {
          ASSERT_EQ (answer.bytes.size (), headsim::kPelcoPSize);
          EXPECT_EQ (answer.bytes[7], headsim::pelco_p_check (answer.bytes.data ()));
        }
      }
    }
  }
}

TEST (HeadSimEngine, EncodesViscaPositionsAsFourNibbles)
{
  // The values are 16-bit two's complement, sent four bits to a byte with the highest first: -600
  // is 0xFDA8 and becomes 0F 0D 0A 08. The cases include both ends of the range, and each is
  // decoded again to prove the way back.
  const struct {
    int value;
    const char *nibbles;
  } cases[] = {
    { 0, "00 00 00 00" },      { 600, "00 02 05 08" },    { -600, "0F 0D 0A 08" },
    { 2267, "00 08 0D 0B" },   { -2267, "0F 07 02 05" },  { -1, "0F 0F 0F 0F" },
    { 0x4000, "04 00 00 00" }, { -32768, "08 00 00 00" }, { 32767, "07 0F 0F 0F" },
  };
  for (const auto &c : cases) {
    std::vector<guint8> out;
    headsim::visca_put_nibbles (out, static_cast<gint16> (c.value));
    EXPECT_EQ (hex (Bytes (out.begin (), out.end ())), c.nibbles) << c.value;
    EXPECT_EQ (headsim::visca_nibbles (out.data ()), c.value);
  }
}

// Arbitrary bytes, in arbitrary pieces, with the clock running: every
// engine returns, and only answers of its own framing come out.
TEST (HeadSimEngine, SurvivesArbitraryBytes)
{
  for (const auto &table : headsim::kGoldenTables) {
    SCOPED_TRACE (headsim::protocol_name (table.protocol));
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    GRand *rand = g_rand_new_with_seed (28);
    gint64 now = 1000000;
    const auto engine = headsim::make_engine (table.protocol, 1, now);
    for (int round = 0; round < 400; round++) {
      guint8 bytes[48];
      // The upper end of g_rand_int_range is exclusive, so a piece has 1 to 47 bytes and fits the
      // buffer.
      const size_t count = static_cast<size_t> (g_rand_int_range (rand, 1, sizeof bytes));
      for (size_t i = 0; i < count; i++) {
        // mostly start and end bytes and small values, so that frames form
        const guint32 pick = g_rand_int_range (rand, 0, 8);
        bytes[i] = pick == 0   ? 0xFF
                   : pick == 1 ? 0xA0
                   : pick == 2 ? 0x81
                   : pick == 3 ? 0xAF
                               : static_cast<guint8> (g_rand_int_range (rand, 0, 256));
      }
      // The clock advances by less than 50 ms a round, or not at all, so bytes also arrive while a
      // motion is still going on.
      now += g_rand_int_range (rand, 0, 50000);
      auto answers = engine->receive (bytes, count, now);
      const auto later = engine->tick (now);
      answers.insert (answers.end (), later.begin (), later.end ());
      for (const auto &answer : answers) {
        // Must stay fatal: back and the indexing below are undefined on an empty answer.
        ASSERT_FALSE (answer.bytes.empty ());
        if (table.protocol == headsim::Protocol::Visca)
          EXPECT_EQ (answer.bytes.back (), 0xFF);
        else if (table.protocol == headsim::Protocol::PelcoP)
          EXPECT_EQ (answer.bytes[7], headsim::pelco_p_check (answer.bytes.data ()));
        else
          EXPECT_EQ (answer.bytes[6], headsim::pelco_d_check (answer.bytes.data ()));
      }
    }
    g_rand_free (rand);
  }
}

// The same tables through the program and a real terminal.  The waits
// only let a motion end; nothing is bounded from above.
TEST (HeadSim, PlaysTheGoldenVectorsOnItsTerminal)
{
  for (const auto &table : headsim::kGoldenTables) {
    // Each protocol gets a new process, so its first vector meets a head in the starting state;
    // the vectors after it build on one another.
    Head head ({ "--protocol", headsim::protocol_name (table.protocol) });
    ASSERT_GE (head.fd, 0) << head.process->err ();
    for (size_t i = 0; i < table.count; i++) {
      const auto &vector = table.vectors[i];
      SCOPED_TRACE (golden_what (table, i));
      if (vector.wait_ms > 0)
        usleep (static_cast<useconds_t> (vector.wait_ms) * 1000);
      // A vector without an answer does not wait for one. If the head does answer it, those bytes
      // come ahead of the next vector's answer and the mismatch is reported there.
      EXPECT_EQ (head.exchange (vector.command, vector.answer), vector.answer)
          << head.process->err ();
    }
  }
}

// The manual page shows every vector: its command and answer bytes on
// one line.
TEST (HeadSim, ManualPageShowsTheGoldenVectors)
{
  const std::string page
      = ptztest::read_file (std::string (PTZ_TEST_SOURCE_DIR) + "/data/man/ptz-head-sim.1.in");
  ASSERT_FALSE (page.empty ());
  std::vector<std::string> lines;
  std::istringstream in (page);
  for (std::string line; std::getline (in, line);)
    lines.push_back (line);
  for (const auto &table : headsim::kGoldenTables)
    for (size_t i = 0; i < table.count; i++) {
      const auto &vector = table.vectors[i];
      const std::string answer = *vector.answer ? vector.answer : "(no answer)";
      bool shown = false;
      // The line has to begin with the command, without indentation or markup in front, and may
      // hold the answer anywhere. A layout change in the page that breaks this fails the test even
      // if the bytes are right.
      for (const auto &line : lines)
        if (line.rfind (vector.command, 0) == 0 && line.find (answer) != std::string::npos)
          shown = true;
      EXPECT_TRUE (shown) << golden_what (table, i) << ": " << vector.command << " -> " << answer;
    }
}

// ---- motion in the other two protocols, and at a scripted speed ----

// The pan position the answer to a query carries, in hundredths of a
// degree; -1 when the answer is not one.
double pelco_p_pan (const Bytes &answer)
{
  // The size is tested first, so the indexing that follows stays inside the answer. The check byte
  // is not looked at here, since the golden vectors cover it.
  if (answer.size () != 8 || answer[0] != 0xA0 || answer[3] != 0x59)
    return -1;
  return answer[4] << 8 | answer[5];
}

double visca_pan (const Bytes &answer)
{
  if (answer.size () != 11 || answer[0] != 0x90 || answer[1] != 0x50)
    return -1;
  const guint8 nibbles[4] = { answer[2], answer[3], answer[4], answer[5] };
  // Four nibbles make a signed count of steps. 600 steps are 45 degrees, or 7.5 hundredths a step,
  // hence the double. A pan left of zero comes out negative and would look like a failure, so the
  // callers pan right.
  return headsim::visca_nibbles (nibbles) * headsim::kViscaHundredthsPerStep;
}

double pelco_d_pan (const Bytes &answer)
{
  if (answer.size () != 7 || answer[0] != 0xFF || answer[3] != 0x59)
    return -1;
  return answer[4] << 8 | answer[5];
}

// The head moves at least at the commanded rate for the time between the
// move being taken and the stop being sent.
TEST (HeadSim, PansAtTheCommandedSpeedInEveryProtocol)
{
  ptztest::TempDir dir;
  // Doubles the rate: the pelco-d case commands 0x10, 16 degrees/s, and is expected to reach 3200
  // hundredths per second.
  const std::string faster = dir.write ("faster", "# twice as fast\nspeed 2\n");
  struct {
    const char *what;
    std::vector<std::string> options;
    // Each exchange is given in full, with an empty string where no answer is due. Pelco moves are
    // silent, while VISCA sends an acknowledgement and a completion, which have to be read before
    // the position answer can be.
    const char *move, *move_answer, *stop, *stop_answer, *query;
    size_t query_size;
    // Decodes the position answer of the case's own protocol, so that one loop can serve all of
    // them.
    double (*pan) (const Bytes &);
    double units_per_second;
  } cases[] = {
    { "pelco-p right at 0x20",
      { "--protocol", "pelco-p" },
      "A0 00 00 02 20 00 AF 2D",
      "",
      "A0 00 00 00 00 00 AF 0F",
      "",
      "A0 00 00 51 00 00 AF 5E",
      8,
      pelco_p_pan,
      3200 },
    { "visca right at 0x08",
      { "--protocol", "visca" },
      "81 01 06 01 08 01 02 03 FF",
      "90 41 FF 90 51 FF",
      "81 01 06 01 08 01 03 03 FF",
      "90 41 FF 90 51 FF",
      "81 09 06 12 FF",
      11,
      visca_pan,
      4000 },
    { "pelco-d right at 0x10 with speed 2",
      { "--script", faster },
      "FF 01 00 02 10 00 13",
      "",
      "FF 01 00 00 00 00 01",
      "",
      "FF 01 00 51 00 00 52",
      7,
      pelco_d_pan,
      3200 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    Head head (c.options);
    ASSERT_GE (head.fd, 0) << head.process->err ();
    EXPECT_EQ (head.exchange (c.move, c.move_answer), c.move_answer);
    Bytes query = Head::parse_hex (c.query);
    head.send (query);
    // As the input is taken in order, a valid position answer shows that the move before it is in
    // effect. Only its sign is checked, because the head may already have turned a little.
    ASSERT_GE (c.pan (head.receive (c.query_size)), 0); // the move has been taken by now
    const auto acknowledged = Clock::now ();
    usleep (300000);
    const double lower = seconds_since (acknowledged);
    EXPECT_EQ (head.exchange (c.stop, c.stop_answer), c.stop_answer);
    head.send (query);
    const double pan = c.pan (head.receive (c.query_size));
    // Ten hundredths of slack cover rounding to a VISCA step of 7.5. There is no upper bound, so a
    // slow machine that stops the head late does not fail the test.
    EXPECT_GE (pan, c.units_per_second * lower - 10) << head.process->err ();
  }
}

// A VISCA move to a position completes when the head is there: not before
// the distance at the commanded speed has been travelled.
TEST (HeadSim, CompletesAViscaMoveWhenTheMotionEnds)
{
  Head head ({ "--protocol", "visca" });
  ASSERT_GE (head.fd, 0) << head.process->err ();
  // Taken before the command is written, so the measured time cannot come out shorter than the
  // motion itself.
  const auto sent = Clock::now ();
  // pan 600 steps (45 degrees) at 0x09, 45 degrees/s: one second
  EXPECT_EQ (head.exchange ("81 01 06 02 09 14 00 02 05 08 00 00 00 00 FF", "90 41 FF"),
             "90 41 FF");
  // The inquiry is answered while the move is still under way, and its answer arrives ahead of the
  // completion, which is read next.
  EXPECT_EQ (head.exchange ("81 09 04 00 FF", "90 50 02 FF"), "90 50 02 FF"); // not blocked
  EXPECT_EQ (hex (head.receive (3, 10000)), "90 51 FF");
  EXPECT_GE (seconds_since (sent), 1.0);
  EXPECT_EQ (head.exchange ("81 09 06 12 FF", "90 50 00 02 05 08 00 00 00 00 FF"),
             "90 50 00 02 05 08 00 00 00 00 FF");
  // a move replaced before it ends gives up its socket
  EXPECT_EQ (head.exchange ("81 01 06 02 01 14 00 00 00 00 00 00 00 00 FF", "90 41 FF"),
             "90 41 FF");
  // The move before goes back at the lowest speed and is still running when the home command
  // arrives. Its socket 1 reports 61 04, command cancelled, and the home command is then
  // acknowledged on the same socket, so just one completion follows.
  EXPECT_EQ (head.exchange ("81 01 06 04 FF", "90 61 04 FF 90 41 FF"), "90 61 04 FF 90 41 FF");
  EXPECT_EQ (hex (head.receive (3, 10000)), "90 51 FF");
}

// ---- the fault script ----

TEST (HeadSim, InjectsTheScriptedFaults)
{
  // The steps of a case run in order against one head, because a fault's count goes down from one
  // step to the next.
  struct Step {
    const char *command;
    const char *answer; // all that arrives within the wait
    int wait_ms;        // for the answer
  };
  // A count says how many times a fault strikes before normal service returns. With drop 2 the
  // third query is answered. A corrupted Pelco-P answer has its check byte inverted, A9 for 56. A
  // busy VISCA head refuses commands with 60 03, and an inquiry in between does not use up the
  // count; a busy Pelco head silently ignores the go-to, so the pan still reads 0. The wait of
  // 600000 ms, ten minutes, keeps the drop behind it from taking effect during the test.
  struct {
    const char *what;
    const char *protocol;
    const char *script;
    std::vector<Step> steps;
  } cases[] = {
    { "drop",
      "pelco-d",
      "drop 2\n",
      { { "FF 01 00 51 00 00 52", "", 300 },
        { "FF 01 00 51 00 00 52", "", 300 },
        { "FF 01 00 53 00 00 54", "FF 01 00 5B 00 00 5C", 5000 } } },
    { "corrupt",
      "pelco-p",
      "corrupt 1\n",
      { { "A0 00 00 51 00 00 AF 5E", "A0 00 00 59 00 00 AF A9", 5000 },
        { "A0 00 00 51 00 00 AF 5E", "A0 00 00 59 00 00 AF 56", 5000 } } },
    { "corrupt visca",
      "visca",
      "corrupt 1\n",
      { { "81 09 04 00 FF", "90 50 03 FF", 5000 }, { "81 09 04 00 FF", "90 50 02 FF", 5000 } } },
    { "busy",
      "visca",
      "busy 2\n",
      { { "81 01 06 01 18 14 03 03 FF", "90 60 03 FF", 5000 },
        { "81 09 04 00 FF", "90 50 02 FF", 5000 }, // inquiries pass
        { "81 01 04 07 00 FF", "90 60 03 FF", 5000 },
        { "81 01 04 07 00 FF", "90 41 FF 90 51 FF", 5000 } } },
    { "busy pelco",
      "pelco-d",
      "busy 1\n",
      { { "FF 01 00 4B 03 E8 37", "", 300 },
        { "FF 01 00 51 00 00 52", "FF 01 00 59 00 00 5A", 5000 } } },
    { "wait, then drop",
      "pelco-d",
      "wait 600000\ndrop 5\n",
      { { "FF 01 00 51 00 00 52", "FF 01 00 59 00 00 5A", 5000 } } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    // Declared before the head, so the script file is still there for as long as the process runs.
    ptztest::TempDir dir;
    const std::string script = dir.write ("faults", c.script);
    Head head ({ "--protocol", c.protocol, "--script", script });
    ASSERT_GE (head.fd, 0) << head.process->err ();
    for (const auto &step : c.steps) {
      head.send (Head::parse_hex (step.command));
      // An empty answer becomes a wait for one byte. Silence then lasts the full wait_ms and gives
      // an empty string, while a single stray byte ends the wait early and fails the comparison.
      const size_t want = Head::parse_hex (step.answer).size ();
      // with nothing to wait for, whatever came within the wait
      EXPECT_EQ (hex (head.receive (want ? want : 1, step.wait_ms)), step.answer)
          << step.command << "\n"
          << head.process->err ();
    }
  }
}

TEST (HeadSim, AnswersLateWhenTheScriptSaysSo)
{
  ptztest::TempDir dir;
  Head head ({ "--protocol", "visca", "--script", dir.write ("late", "late 400\n") });
  ASSERT_GE (head.fd, 0) << head.process->err ();
  const auto sent = Clock::now ();
  EXPECT_EQ (head.exchange ("81 01 06 01 18 14 03 03 FF", "90 41 FF 90 51 FF"),
             "90 41 FF 90 51 FF");
  // Only the lower bound is checked: the answers may come later than 400 ms on a loaded machine,
  // but not sooner.
  EXPECT_GE (seconds_since (sent), 0.4);
}

// Commands on standard input take effect while the head runs.
TEST (HeadSim, TakesFaultsFromStandardInput)
{
  ptztest::TempDir dir;
  const std::string fifo = dir.file ("commands");
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  const std::string link = dir.file ("head");
  // After -c the shell takes the next argument as $0, here the pipe, and the rest as $@, the
  // simulator with its options. The pipe becomes standard input, and exec puts the simulator in
  // the shell's place, so the process object controls the simulator itself.
  ptztest::ToolProcess process ({ "/bin/sh", "-c", "exec \"$@\" < \"$0\"", fifo,
                                  ptztest::tool_path ("ptz-head-sim"), "--protocol", "visca",
                                  "--link", link, "--print-path", "--script", "-" });
  // the write end opens once the shell has opened the read end
  int commands = -1;
  const auto open_deadline = ptztest::deadline_after (10000);
  while (commands < 0 && Clock::now () < open_deadline) {
    // Opening a pipe for writing with O_NONBLOCK fails until a reader has it open, hence the
    // retries. A blocking open would hang the test if the shell never got that far.
    commands = open (fifo.c_str (), O_WRONLY | O_NONBLOCK);
    if (commands < 0)
      usleep (10000);
  }
  ASSERT_GE (commands, 0) << g_strerror (errno);
  // Once the path is printed the link can be opened, as in Head.
  ASSERT_FALSE (process.read_line ().empty ()) << process.err ();
  const int fd = open (link.c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE (fd, 0);
  // An unknown command on standard input is reported with its line number and skipped, and the
  // line after it still counts. The same word in a script file ends the program instead, as the
  // next test shows.
  const std::string lines = "frobnicate 3\nbusy 1\n";
  ASSERT_EQ (write (commands, lines.data (), lines.size ()), static_cast<ssize_t> (lines.size ()));
  const auto deadline = ptztest::deadline_after (10000);
  // The command must not overtake the fault: it is sent only after the log shows that busy 1 has
  // been taken, or it might be answered normally.
  while (process.err ().find ("standard input:2: busy 1") == std::string::npos
         && Clock::now () < deadline)
    usleep (10000);
  EXPECT_NE (process.err ().find ("standard input:1: unknown command \"frobnicate\"; skipped"),
             std::string::npos)
      << process.err ();
  const Bytes stop = Head::parse_hex ("81 01 06 01 18 14 03 03 FF");
  ASSERT_EQ (write (fd, stop.data (), stop.size ()), static_cast<ssize_t> (stop.size ()));
  Bytes got;
  const auto answer_deadline = ptztest::deadline_after (5000);
  while (got.size () < 4 && Clock::now () < answer_deadline) {
    pollfd p { fd, POLLIN, 0 };
    if (poll (&p, 1, ptztest::ms_left (answer_deadline)) <= 0)
      continue;
    unsigned char buffer[16];
    const ssize_t n = read (fd, buffer, sizeof buffer);
    if (n > 0)
      got.insert (got.end (), buffer, buffer + n);
  }
  EXPECT_EQ (hex (got), "90 60 03 FF");
  close (fd);
  // Held open up to here, so that the simulator does not meet the end of its standard input during
  // the exchange.
  close (commands);
}

TEST (HeadSim, RejectsBadProtocolsAddressesScriptsAndListenAddresses)
{
  ptztest::TempDir dir;
  const std::string sim = ptztest::tool_path ("ptz-head-sim");
  const std::string bad_script = dir.write ("bad", "drop 1\nfrobnicate 2\n");
  const std::string bad_count = dir.write ("count", "late -5\n");
  struct {
    std::vector<std::string> argv;
    const char *message;
  } cases[] = {
    { { sim, "--protocol", "pelco-x" },
      "--protocol \"pelco-x\" is none of pelco-d, pelco-p, visca" },
    { { sim, "--protocol", "visca", "--address", "8" }, "--address 8 is outside 1-7" },
    { { sim, "--script", bad_script }, "bad:2: unknown command \"frobnicate\"" },
    { { sim, "--script", bad_count }, "\"late\" takes a whole number 0 to 600000, not \"-5\"" },
    { { sim, "--script", dir.file ("missing") }, "--script: Failed to open file" },
    { { sim, "--http", "localhost:80" }, "\"localhost\" is not a numeric IPv4 or IPv6 address" },
    { { sim, "--http", "127.0.0.1:70000" }, "\"70000\" is not a port number 0-65535" },
  };
  // Each of these must end the program with status 2 instead of leaving a head running on a
  // setting it cannot use.
  for (const auto &c : cases) {
    const auto result = ptztest::run_tool (c.argv);
    EXPECT_EQ (result.exit_code, 2) << c.message;
    EXPECT_NE (result.err.find (c.message), std::string::npos) << result.err;
  }
}

// ---- the live view ----

// The body of GET PATH from the view at URL ("http://127.0.0.1:PORT/").
std::string http_get (const std::string &url, const std::string &path)
{
  // Returns an empty string for an address of another form, a failed connection or a reply without
  // a complete header. The status line is dropped with the headers, so callers judge by the body
  // alone.
  unsigned port = 0;
  if (std::sscanf (url.c_str (), "http://127.0.0.1:%u/", &port) != 1)
    return "";
  const int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons (static_cast<uint16_t> (port));
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  std::string reply;
  if (connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) == 0) {
    // Connection: close makes the server end the connection after its reply. The loop below needs
    // that, since it reads up to the end of the stream and does not look at a content length.
    const std::string request
        = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write (fd, request.data (), request.size ()) == static_cast<ssize_t> (request.size ())) {
      const auto deadline = ptztest::deadline_after (10000);
      while (Clock::now () < deadline) {
        pollfd p { fd, POLLIN, 0 };
        if (poll (&p, 1, ptztest::ms_left (deadline)) <= 0)
          continue;
        char buffer[4096];
        const ssize_t n = read (fd, buffer, sizeof buffer);
        if (n <= 0)
          break;
        reply.append (buffer, static_cast<size_t> (n));
      }
    }
  }
  close (fd);
  // The first empty line ends the headers; the body starts four bytes after the match.
  const size_t body = reply.find ("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr (body + 4);
}

// The text of the element with the id NAME in a dumped DOM.
std::string element_text (const std::string &dom, const std::string &name)
{
  // The id has to be the last attribute of the tag, directly before the closing bracket. An
  // attribute added after it in the page would make the element count as not found.
  const std::string start = "id=\"" + name + "\">";
  const size_t at = dom.find (start);
  // A text that equals no expected value, so the failed comparison itself names the missing
  // element.
  if (at == std::string::npos)
    return "(no element " + name + ")";
  const size_t from = at + start.size ();
  // The text runs up to the next tag of any kind, so markup inside the element would cut it short.
  return dom.substr (from, dom.find ('<', from) - from);
}

// Loads URL in headless Chromium with a fresh profile, after the page's
// script has run: the DOM, or a screenshot into SCREENSHOT.
ptztest::ToolResult chromium (const std::string &url, const std::string &screenshot = "")
{
  // Declared before the environment settings that point into it, so it is destroyed after them.
  ptztest::TempDir profile;
  // whatever the browser keeps outside its profile stays in it too
  const ptztest::ScopedEnv home ("HOME", profile.path ());
  const ptztest::ScopedEnv config ("XDG_CONFIG_HOME", profile.file ("config"));
  const ptztest::ScopedEnv cache ("XDG_CACHE_HOME", profile.file ("cache"));
  // The virtual time budget lets the page's timers and requests run for 3000 ms of the browser's
  // own clock before the result is taken. Without it the values might be read before the script
  // has filled them in.
  std::vector<std::string> argv = { PTZ_TEST_CHROMIUM,
                                    "--headless",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile.path (),
                                    "--virtual-time-budget=3000",
                                    "--window-size=1000,800" };
  // Chromium refuses to start as root with its sandbox on, which is the usual situation in a
  // container.
  if (geteuid () == 0)
    argv.push_back ("--no-sandbox");
  argv.push_back (screenshot.empty () ? "--dump-dom" : "--screenshot=" + screenshot);
  argv.push_back (url);
  return ptztest::run_tool (argv, "", 120000);
}

TEST (HeadSim, ShowsWhereTheHeadPointsInABrowser)
{
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
  // known only from the printed address.
  Head head ({ "--protocol", "visca", "--http", "127.0.0.1:0" });
  ASSERT_GE (head.fd, 0) << head.process->err ();
  ASSERT_EQ (head.url.rfind ("http://127.0.0.1:", 0), 0u) << head.url;

  // the state as JSON, and a page with nothing from outside
  auto state = ptztest::parse_json (http_get (head.url, "/state"));
  ASSERT_TRUE (state.has_value ());
  EXPECT_EQ ((*state)["protocol"].text, "visca");
  EXPECT_EQ ((*state)["pan"].number, 0);
  EXPECT_FALSE ((*state)["moving"].boolean);
  const std::string page = http_get (head.url, "/");
  EXPECT_NE (page.find ("id=\"pan\""), std::string::npos);
  // The word may not occur anywhere in the page, so even a namespace address or a link in a
  // comment would fail this.
  EXPECT_EQ (page.find ("http"), std::string::npos) << "the page loads nothing from outside";
  EXPECT_EQ (page.find ("src="), std::string::npos);

  // Placed after the checks on the state and the page source, so those still run where there is no
  // browser.
  if (std::string (PTZ_TEST_CHROMIUM).empty () || access (PTZ_TEST_CHROMIUM, X_OK) != 0)
    GTEST_SKIP () << "no chromium to load the page in";
  const auto before = chromium (head.url);
  ASSERT_EQ (before.exit_code, 0) << before.err;
  EXPECT_EQ (element_text (before.out, "pan"), "0.00");
  EXPECT_EQ (element_text (before.out, "tilt"), "0.00");
  EXPECT_EQ (element_text (before.out, "zoom"), "0");

  // pan 600 steps (45 degrees), tilt 200 (15 degrees), zoom 1000
  EXPECT_EQ (head.exchange ("81 01 06 02 18 14 00 02 05 08 00 00 0C 08 FF", "90 41 FF 90 51 FF"),
             "90 41 FF 90 51 FF");
  // The nibbles 01 00 00 00 make 0x1000, which is 4096. The exchange waits for the completion, so
  // the zoom has arrived before the state is read again.
  EXPECT_EQ (head.exchange ("81 01 04 47 01 00 00 00 FF", "90 41 FF 90 51 FF"),
             "90 41 FF 90 51 FF");
  state = ptztest::parse_json (http_get (head.url, "/state"));
  ASSERT_TRUE (state.has_value ());
  // 600 steps of 7.5 hundredths are 45 degrees; the tilt's 0C 08 is 0xC8, 200 steps, and gives 15.
  EXPECT_EQ ((*state)["pan"].number, 45);
  EXPECT_EQ ((*state)["tilt"].number, 15);
  EXPECT_EQ ((*state)["zoom"].number, 4096);
  // A reference into state, so state must not be assigned again while frames is in use. The newest
  // frame is the last, here the completion of the zoom command.
  const auto &frames = (*state)["frames"].items;
  ASSERT_FALSE (frames.empty ());
  EXPECT_EQ (frames.back ()["direction"].text, "sent");
  EXPECT_EQ (frames.back ()["bytes"].text, "90 51 FF");
  EXPECT_NE (frames.back ()["meaning"].text.find ("completion"), std::string::npos);

  const auto after = chromium (head.url);
  ASSERT_EQ (after.exit_code, 0) << after.err;
  EXPECT_EQ (element_text (after.out, "pan"), "45.00");
  EXPECT_EQ (element_text (after.out, "tilt"), "15.00");
  EXPECT_EQ (element_text (after.out, "zoom"), "4096");
  // The command itself must show in the rendered page, which proves that the script lists the
  // frames and not just the position.
  EXPECT_NE (after.out.find ("81 01 04 47 01 00 00 00 FF"), std::string::npos);

  // kept for a look: the page as a browser draws it
  const std::string artifacts = std::string (PTZ_TEST_BINARY_DIR) + "/tests/artifacts";
  g_mkdir_with_parents (artifacts.c_str (), 0755);
  const std::string screenshot = artifacts + "/ptz-head-sim-view.png";
  // Removes the picture of an earlier run, so that the check below can pass only on a file written
  // now.
  unlink (screenshot.c_str ());
  const auto shot = chromium (head.url, screenshot);
  ASSERT_EQ (shot.exit_code, 0) << shot.err;
  // The first eight bytes of every PNG file are this fixed signature. It shows that an image was
  // written, not what is in it.
  EXPECT_EQ (ptztest::read_file (screenshot).substr (0, 8), "\x89PNG\r\n\x1a\n");
}

} // namespace
