// Serial line settings on pseudo-terminals, and the one serial record
// rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "glib_log_capture.h"
#include "ptz_port_serial.h"
#include "ptz_port_serial_private.h"
#include "pty_pair.h"
#include "serial_driver_stub.h"
#include "serial_port_fixture.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using ptztest::SerialDriverStub;
using ptztest::SerialLine;


// With fd -1 the call has to return 0 before it reaches the driver: no tcgetattr, no write and no
// message. Mode 4 with both kinds of flow control is a pair the FlowControl table takes, so the
// quiet result does not hide a refusal.
TEST_F (SerialLine, NegativeDescriptorIsAcceptedSilently)
{
  EXPECT_EQ (ptz_port_serial_set_config (-1, B9600, TRUE, 8, 1, 0, TRUE, TRUE, 4), 0);
  EXPECT_EQ (SerialDriverStub::get ().tcgetattr_calls, 0);
  EXPECT_EQ (write_count (), 0u);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// baud_rate only names the case, while speed is what is passed in and compared. They are separate
// because a speed_t constant such as B9600 is a code on Linux, not the number 9600.
struct BaudCase {
  gint baud_rate;
  speed_t speed;
};

// Joins the pseudo-terminal fixture with a table row. GoogleTest builds a new fixture object for
// each row, so no row sees the speed an earlier one left.
class EveryBaudRate : public SerialLine, public ::testing::WithParamInterface<BaudCase> {};

TEST_P (EveryBaudRate, SetsBothSpeeds)
{
  const BaudCase c = GetParam ();
  EXPECT_EQ (ptz_port_serial_set_config (fd, c.speed, TRUE, 8, 1, 0, FALSE, FALSE, 1), 0);
  const termios now = pty.slave_attributes ();
  // Input and output speed are separate in termios, so both are compared; setting one of them
  // would not satisfy the test.
  EXPECT_EQ (cfgetispeed (&now), c.speed);
  EXPECT_EQ (cfgetospeed (&now), c.speed);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// The generator at the end turns the rate into the case name, for example
// Table/EveryBaudRate.SetsBothSpeeds/9600. GoogleTest wants these names unique, so a rate can be
// listed once only.
INSTANTIATE_TEST_SUITE_P (Table, EveryBaudRate,
                          ::testing::Values (BaudCase { 9600, B9600 }, BaudCase { 2400, B2400 },
                                             BaudCase { 115200, B115200 },
                                             BaudCase { 230400, B230400 },
                                             BaudCase { 460800, B460800 },
                                             BaudCase { 921600, B921600 },
                                             BaudCase { 57600, B57600 },
                                             BaudCase { 38400, B38400 },
                                             BaudCase { 19200, B19200 }, BaudCase { 4800, B4800 },
                                             BaudCase { 1200, B1200 }, BaudCase { 600, B600 },
                                             BaudCase { 300, B300 }),
                          [] (const auto &param_info) { return std::to_string (param_info.param.baud_rate); });

TEST_F (SerialLine, SpeedLeftAloneWhenNotValid)
{
  // Puts a known speed on the line, different from the B300 of the next call, so that a speed
  // applied by mistake would show.
  ASSERT_EQ (ptz_port_serial_set_config (fd, B19200, TRUE, 8, 1, 0, FALSE, FALSE, 1), 0);
  EXPECT_EQ (ptz_port_serial_set_config (fd, B300, FALSE, 8, 1, 0, FALSE, FALSE, 1), 0);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
  // The count spans both calls: one for B19200 and none for B300. With FALSE as the third argument
  // the setter is not even called, though the rest of the record is still taken and the result is
  // 0.
  EXPECT_EQ (SerialDriverStub::get ().cfsetospeed_calls, 1);
}

// The first three fields are what the test asks for, the others the bits expected in the record.
// size is compared under the CSIZE mask because the character size is a field of several bits; the
// booleans each stand for a single bit.
struct FramingCase {
  gint data_bits;
  gint stop_bits;
  gint parity;
  tcflag_t size;
  bool cstopb;
  bool parenb;
  bool parodd;
  bool cmspar;
};

class Framing : public SerialLine, public ::testing::WithParamInterface<FramingCase> {};

TEST_P (Framing, WritesSizeStopBitsAndParity)
{
  const FramingCase c = GetParam ();
  // Read before the call, because a refused record has to leave the line with these flags.
  const termios before = pty.slave_attributes ();
  const gint result = apply (c.data_bits, c.stop_bits, c.parity);
  // Looks at the first record written, which carries the request. When the device does not hold
  // it, the old settings are written back afterwards, so a later record would show those instead.
  const termios sent = first_written ();
  EXPECT_EQ (sent.c_cflag & CSIZE, c.size);
  EXPECT_EQ ((sent.c_cflag & PARENB) != 0, c.parenb);
  EXPECT_EQ ((sent.c_cflag & CSTOPB) != 0, c.cstopb);
  EXPECT_EQ ((sent.c_cflag & PARODD) != 0, c.parodd);
  EXPECT_EQ ((sent.c_cflag & CMSPAR) != 0, c.cmspar);
  // The pseudo-terminal forces CS8 and clears PARENB: a record asking
  // otherwise is refused whole, and the line ends as it was.
  const bool holdable = c.size == CS8 && !c.parenb;
  const termios now = pty.slave_attributes ();
  // For 8 data bits, even CS8 is not enough once parity is on: the 8S1 row sets PARENB, so
  // holdable is false and -1 is expected. Of the seven rows only 8N1 gets 0.
  EXPECT_EQ (result, holdable ? 0 : -1);
  if (holdable) {
    EXPECT_EQ ((now.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  } else {
    // Both flag words must be back at their old values, not just the size and parity bits that the
    // terminal turned down.
    EXPECT_EQ (now.c_cflag, before.c_cflag);
    EXPECT_EQ (now.c_iflag, before.c_iflag);
    EXPECT_EQ (log.count_containing ("ptz_port_serial_set_config: the device kept "), 1u) << log.dump ();
  }
}

// Mark and space parity use CMSPAR together with PARENB, and PARODD then picks between them: set
// for mark, clear for space. Without CMSPAR the same bit picks odd or even.
INSTANTIATE_TEST_SUITE_P (
    Table, Framing,
    ::testing::Values (FramingCase { 8, 1, PTZ_PARITY_NONE, CS8, false, false, false, false },
                       FramingCase { 7, 2, PTZ_PARITY_EVEN, CS7, true, true, false, false },
                       FramingCase { 8, 2, PTZ_PARITY_ODD, CS8, true, true, true, false },
                       FramingCase { 7, 1, PTZ_PARITY_MARK, CS7, false, true, true, true },
                       FramingCase { 8, 1, PTZ_PARITY_SPACE, CS8, false, true, false, true },
                       FramingCase { 5, 1, PTZ_PARITY_NONE, CS5, false, false, false, false },
                       FramingCase { 6, 2, PTZ_PARITY_NONE, CS6, true, false, false, false }),
    [] (const auto &param_info) {
      // 8N1, 7E2, ...: size, parity letter, stop bits
      const FramingCase &c = param_info.param;
      // The parity value indexes the string, so the names come out right only while None, Even,
      // Odd, Mark and Space count from 0 to 4 in that order. Data bits 7, even parity and 2 stop
      // bits give "7E2".
      return std::to_string (c.data_bits) + "NEOMS"[c.parity] + std::to_string (c.stop_bits);
    });

TEST_F (SerialLine, ReadBackNamesEachSettingTheDeviceKept)
{
  // Starts from 9600 8N1, which the pseudo-terminal can hold, so the next call has a known state
  // to fall back to.
  ASSERT_EQ (ptz_port_serial_set_config (fd, B9600, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE,
                                         PTZ_PORT_MODE_RS232),
             0);
  log.clear ();
  // Mixes a speed the terminal accepts with a size and parity it does not, which leaves the line
  // half changed before the call restores it.
  EXPECT_EQ (ptz_port_serial_set_config (fd, B57600, TRUE, 7, 1, PTZ_PARITY_EVEN, FALSE, FALSE,
                                         PTZ_PORT_MODE_RS232),
             -1);
  // The speed was taken, size and parity were not: the speed goes back.
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B9600));
  const auto lines = log.lines ();
  // All differences share one line, joined by commas. Speed and stop bits are missing from it
  // because the device took 57600 and the 1 stop bit was already right.
  ASSERT_EQ (lines.size (), 1u) << log.dump ();
  EXPECT_EQ (lines[0].priority, LOG_ERR);
  EXPECT_EQ (lines[0].text, "ptz_port_serial_set_config: the device kept 8 data bits instead of "
                            "7, no parity instead of Even");
}

TEST_F (SerialLine, RawModeAndRestOfTheRecord)
{
  // Switches on line editing, echo, output processing, both kinds of flow control and CR
  // translation, so that the zero checks below prove the call cleared them and did not just find
  // them clear.
  termios cooked = pty.slave_attributes ();
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_oflag |= OPOST;
  cooked.c_iflag |= IXON | IXOFF | ICRNL;
  cooked.c_cflag |= CRTSCTS;
  ASSERT_EQ (tcsetattr (fd, TCSANOW, &cooked), 0);
  // Discards what the setup left in the stub, so the write count at the end judges the call under
  // test alone.
  SerialDriverStub::get ().reset ();

  ASSERT_EQ (apply (8, 1, PTZ_PARITY_NONE), 0);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (now.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ (now.c_oflag & OPOST, 0u);
  EXPECT_EQ (now.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ (now.c_cflag & CRTSCTS, 0u);
  // The whole record goes out in one write, so the line never runs with half of the new settings.
  ASSERT_EQ (write_count (), 1u);
}

TEST_F (SerialLine, DataBitsWithoutACharacterSizeWriteNothing)
{
  // These values lie outside 5 to 8 and are refused with -1. Zero is left out on purpose: it
  // counts as no setting and has its own test below.
  for (gint data_bits : { -1, 4, 9 }) {
    log.clear ();
    // Log and counters start afresh for each value, otherwise the counts of 0 writes and 1 message
    // would add up over the loop.
    SerialDriverStub::get ().reset ();
    EXPECT_EQ (apply (data_bits, 1, PTZ_PARITY_NONE), -1);
    EXPECT_EQ (write_count (), 0u);
    EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
    EXPECT_TRUE (log.contains (LOG_WARNING,
                               "ptz_port_serial_set_databits: No matching \"data_bits\" found for \""
                                   + std::to_string (data_bits) + "\""));
  }
}

TEST_F (SerialLine, NoDataBitsSettingKeepsTheRawSize)
{
  // Unlike 4 or 9, a value of 0 does not stop the call. It logs the same kind of warning but the
  // record is still written, with the CS8 that raw mode puts in.
  EXPECT_EQ (apply (0, 1, PTZ_PARITY_NONE), 0);
  EXPECT_EQ (written ().c_cflag & CSIZE, static_cast<tcflag_t> (CS8));
  EXPECT_TRUE (log.contains (LOG_WARNING,
                             "ptz_port_serial_set_databits: No matching \"data_bits\" found for \"0\""));
}

TEST_F (SerialLine, UnknownStopBitsKeepTheFlagAsRead)
{
  // Sets CSTOPB first. Raw mode does not touch that bit, so it can survive the next call if the
  // stop bit step leaves it alone.
  ASSERT_EQ (apply (8, 2, PTZ_PARITY_NONE), 0);
  log.clear ();
  // A count of 3 is only warned about: the result is 0 and the line keeps its 2 stop bits, as a
  // fallback to 1 would clear the flag.
  EXPECT_EQ (apply (8, 3, PTZ_PARITY_NONE), 0);
  EXPECT_NE (pty.slave_attributes ().c_cflag & CSTOPB, 0u);
  EXPECT_TRUE (log.contains (LOG_WARNING,
                             "ptz_port_serial_set_stopbits: No matching \"stop_bits\" found for \"3\""));
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
}

TEST_F (SerialLine, UnknownParityLeavesTheFlags)
{
  termios odd = pty.slave_attributes (); // the pseudo-terminal keeps PARODD alone
  odd.c_cflag |= PARODD;
  // Leaves PARODD set without PARENB, a trace that shows whether an unknown parity value rewrites
  // the parity flags.
  ASSERT_EQ (tcsetattr (fd, TCSANOW, &odd), 0);
  log.clear ();
  // Parity 7 has no match, so the call warns once, returns 0 and leaves PARODD as it was read.
  EXPECT_EQ (apply (8, 1, 7), 0);
  EXPECT_EQ (written ().c_cflag & PARENB, 0u); // cleared by raw mode
  EXPECT_NE (pty.slave_attributes ().c_cflag & PARODD, 0u);
  EXPECT_TRUE (log.contains (LOG_WARNING,
                             "ptz_port_serial_set_parity: No matching \"parity\" found for \"(enum)7\""));
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
}

// The first three fields are the request, the next two the flags expected when it is taken, with
// ixon_set standing for IXOFF too. When warning is set the record is refused and the two expected
// flags are not looked at.
struct FlowCase {
  gint mode;
  gboolean rtscts;
  gboolean xonxoff;
  bool crtscts_set;
  bool ixon_set;
  const char *warning; // nullptr: no message
};

class FlowControl : public SerialLine, public ::testing::WithParamInterface<FlowCase> {};

TEST_P (FlowControl, FollowsThePortMode)
{
  const FlowCase c = GetParam ();
  termios before = pty.slave_attributes ();
  // With software flow control already on, a taken record without it has to clear the bits, and a
  // refused one has to leave them. Either mistake shows in the checks below.
  before.c_iflag |= IXON | IXOFF;
  ASSERT_EQ (tcsetattr (fd, TCSANOW, &before), 0);
  SerialDriverStub::get ().reset ();
  log.clear ();

  // Flow control the mode cannot give refuses the whole record, which
  // writes nothing: the line keeps what it had.
  EXPECT_EQ (apply (8, 1, PTZ_PARITY_NONE, c.rtscts, c.xonxoff, c.mode), c.warning ? -1 : 0);
  const termios now = pty.slave_attributes ();
  // A refused record is compared with the state read before the call, a taken one with the row.
  // For mode 1 with RTS/CTS that means the old CRTSCTS and both XON/XOFF bits still set.
  EXPECT_EQ ((now.c_cflag & CRTSCTS) != 0,
             c.warning ? (before.c_cflag & CRTSCTS) != 0 : c.crtscts_set);
  EXPECT_EQ ((now.c_iflag & IXON) != 0, c.warning ? true : c.ixon_set);
  EXPECT_EQ ((now.c_iflag & IXOFF) != 0, c.warning ? true : c.ixon_set);
  if (c.warning) {
    // The refusal comes before any write, so there is nothing to put back, unlike a record that
    // the device itself turns down.
    EXPECT_EQ (write_count (), 0u);
    EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
    EXPECT_TRUE (log.contains (LOG_WARNING, c.warning)) << log.dump ();
  } else {
    EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  }
}

constexpr const char *kNoRtsCts
    = "ptz_port_serial_set_rtscts: RTS/CTS flow control not possible (requires a RS232 port)";
constexpr const char *kNoXonXoff
    = "ptz_port_serial_set_xonxoff: XON/XOFF flow control not possible without a full duplex "
      "port (RS232, RS585_4_WIRE or RS422_2_4_WIRE)";

// RTS/CTS is taken in mode 4 only, XON/XOFF in modes 2, 3 and 4, and mode 4 can have both at once.
// The row with neither checks that the bits set beforehand are cleared.
INSTANTIATE_TEST_SUITE_P (
    Table, FlowControl,
    ::testing::Values (FlowCase { 4, TRUE, FALSE, true, false, nullptr },
                       FlowCase { 1, TRUE, FALSE, false, false, kNoRtsCts },
                       FlowCase { 2, TRUE, FALSE, false, false, kNoRtsCts },
                       FlowCase { 3, TRUE, FALSE, false, false, kNoRtsCts },
                       FlowCase { 0, TRUE, FALSE, false, false, kNoRtsCts },
                       FlowCase { 4, FALSE, TRUE, false, true, nullptr },
                       FlowCase { 3, FALSE, TRUE, false, true, nullptr },
                       FlowCase { 2, FALSE, TRUE, false, true, nullptr },
                       FlowCase { 1, FALSE, TRUE, false, false, kNoXonXoff },
                       FlowCase { 0, FALSE, TRUE, false, false, kNoXonXoff },
                       FlowCase { 4, FALSE, FALSE, false, false, nullptr },
                       FlowCase { 4, TRUE, TRUE, true, true, nullptr }));

TEST_F (SerialLine, RetriesWhileTheDriverAnswersEagain)
{
  auto &stub = SerialDriverStub::get ();
  // The first two reads answer EAGAIN and the third succeeds. With the read after the write that
  // makes the 4 calls expected below.
  stub.tcgetattr_eagain = 2;
  const auto start = std::chrono::steady_clock::now ();
  EXPECT_EQ (ptz_port_serial_set_config (fd, B38400, TRUE, 8, 1, 0, FALSE, FALSE, 1), 0);
  const auto elapsed = std::chrono::steady_clock::now () - start;
  // Two failed reads must cost at least 100 ms, which comes to 50 ms a wait. The upper bound is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE (elapsed, std::chrono::milliseconds (100));
  EXPECT_LT (elapsed, std::chrono::milliseconds (2000));
  EXPECT_EQ (stub.tcgetattr_calls, 4); // three to read, one to read back
  EXPECT_EQ (write_count (), 1u);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B38400));
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST_F (SerialLine, GivesUpAfterTenEagainAnswers)
{
  auto &stub = SerialDriverStub::get ();
  // More refusals than the call has attempts, so it can never get a record and must give up by
  // itself.
  stub.tcgetattr_eagain = 100;
  const auto start = std::chrono::steady_clock::now ();
  EXPECT_EQ (ptz_port_serial_set_config (fd, B38400, TRUE, 8, 1, 0, FALSE, FALSE, 1), -1);
  const auto elapsed = std::chrono::steady_clock::now () - start;
  // Ten attempts have nine waits between them, and nine times 50 ms is 450 ms. The bound therefore
  // does not ask for a wait after the last attempt.
  EXPECT_GE (elapsed, std::chrono::milliseconds (450));
  EXPECT_LT (elapsed, std::chrono::milliseconds (5000));
  EXPECT_EQ (stub.tcgetattr_calls, 10);
  // Without a record read from the device there is no base to change, so nothing may be written.
  EXPECT_EQ (write_count (), 0u);
  const std::string expected = std::string ("ptz_port_serial_set_config: tcgetattr() failed, error: ")
                               + g_strerror (EAGAIN) + "[" + std::to_string (EAGAIN) + "]";
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, expected)) << log.dump ();
}

TEST_F (SerialLine, OtherTcgetattrErrorFailsAtOnce)
{
  // This device opens like any file but is not a terminal, so tcgetattr fails with ENOTTY. The
  // fixture's own descriptor is not used here.
  const int not_a_tty = open ("/dev/null", O_RDWR);
  ASSERT_GE (not_a_tty, 0);
  EXPECT_EQ (ptz_port_serial_set_config (not_a_tty, B9600, TRUE, 8, 1, 0, FALSE, FALSE, 1), -1);
  close (not_a_tty);
  // One call only: EAGAIN is the error worth waiting for, and ENOTTY would not change with another
  // try.
  EXPECT_EQ (SerialDriverStub::get ().tcgetattr_calls, 1);
  EXPECT_EQ (write_count (), 0u);
  const std::string expected = std::string ("ptz_port_serial_set_config: tcgetattr() failed, error: ")
                               + g_strerror (ENOTTY) + "[" + std::to_string (ENOTTY) + "]";
  EXPECT_TRUE (log.contains (LOG_ERR, expected)) << log.dump ();
}

TEST_F (SerialLine, FailingInputSpeedWritesNothing)
{
  ASSERT_EQ (ptz_port_serial_set_config (fd, B2400, TRUE, 8, 1, 0, FALSE, FALSE, 1), 0);
  auto &stub = SerialDriverStub::get ();
  // The baseline call above has already set an output speed, so the counters must be cleared for
  // the 0 expected below.
  stub.reset ();
  stub.fail_cfsetispeed = true;
  log.clear ();
  // Asks for 2 stop bits as well as a new speed. CSTOPB staying clear then shows that no other
  // part of the record reached the line either.
  EXPECT_EQ (ptz_port_serial_set_config (fd, B115200, TRUE, 8, 2, PTZ_PARITY_NONE, FALSE, FALSE,
                                         1),
             -1);
  // Input speed is set first, and its failure ends the work before the output speed is tried.
  EXPECT_EQ (stub.cfsetospeed_calls, 0);
  EXPECT_EQ (write_count (), 0u);
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B2400));
  EXPECT_EQ (now.c_cflag & CSTOPB, 0u);
  const auto lines = log.lines ();
  // The speed setter reports which direction failed, then its caller adds the general line, so the
  // order of the two is fixed.
  ASSERT_EQ (lines.size (), 2u) << log.dump ();
  EXPECT_EQ (lines[0].priority, LOG_ERR);
  EXPECT_EQ (lines[0].text, "ptz_port_serial_set_baudrate: setting input baud rate (enum value = "
                                + std::to_string (B115200) + ") failed");
  EXPECT_EQ (lines[1].priority, LOG_ERR);
  EXPECT_EQ (lines[1].text, "Failed to set baud rate");
}

TEST_F (SerialLine, FailingOutputSpeedWritesNothing)
{
  auto &stub = SerialDriverStub::get ();
  stub.fail_cfsetospeed = true;
  // The input speed has already been set in the record when the output speed fails. Since that
  // record is only in memory, the line still sees no change.
  EXPECT_EQ (ptz_port_serial_set_config (fd, B4800, TRUE, 8, 2, 0, FALSE, FALSE, 1), -1);
  EXPECT_EQ (write_count (), 0u);
  EXPECT_EQ (pty.slave_attributes ().c_cflag & CSTOPB, 0u);
  const auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 2u) << log.dump ();
  EXPECT_EQ (lines[0].text, "ptz_port_serial_set_baudrate: setting output baud rate (enum value = "
                                + std::to_string (B4800) + ") failed");
  EXPECT_EQ (lines[1].text, "Failed to set baud rate");
}

TEST_F (SerialLine, FailingTcsetattr)
{
  // The device keeps its attributes; a record equal to them names nothing.
  ASSERT_EQ (apply (8, 1, PTZ_PARITY_NONE), 0);
  log.clear ();
  SerialDriverStub::get ().fail_tcsetattr = true;
  // The failing write asks for what the line already holds. The result is still -1, but the read
  // back finds no difference, so no "the device kept" line is expected.
  EXPECT_EQ (apply (8, 1, PTZ_PARITY_NONE), -1);
  const auto lines = log.lines ();
  // A driver that refuses every write cannot take the settings before
  // back either, and that is said as well.
  ASSERT_EQ (lines.size (), 3u) << log.dump ();
  EXPECT_EQ (lines[0].text, "ptz_port_serial_set_config: tcsetattr() failed");
  EXPECT_EQ (lines[1].text, std::string ("ptz_port_serial_set_config: tcsetattr: ")
                                + g_strerror (EIO) + "[" + std::to_string (EIO) + "]");
  EXPECT_EQ (lines[2].text, "ptz_port_serial_set_config: the line settings in force before could "
                            "not be written back");
  // A record the device does not hold is named as well.
  log.clear ();
  // The line still has 1 stop bit, so asking for 2 now differs from what is read back, and the
  // failure comes with a message naming it.
  EXPECT_EQ (apply (8, 2, PTZ_PARITY_NONE), -1);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_config: the device kept 1 stop bits "
                                      "instead of 2"))
      << log.dump ();
}

// The one serial record rule, in the domains of its interfaces.
TEST (SerialRecordRule, JudgesEveryInterfaceAlike)
{
  using ptz::serial::judge_record;
  using ptz::serial::kConfigDomain;
  using ptz::serial::kPropertyDomain;
  using ptz::serial::RecordDomain;
  // A domain tied to port 1. A mode word is judged by what that port runs, so RS232 counts as
  // RS422 here, and a missing mode is refused where kConfigDomain takes it.
  constexpr RecordDomain kPort1 { 921600, 5, 1 };
  // Each row gives a domain, a record and the exact refusal. kConfigDomain takes 921600 baud and 5
  // to 8 data bits, while kPropertyDomain ends at 460800 and starts at 7, and the refusal texts
  // quote the limits of the domain in use.
  const struct {
    RecordDomain domain;
    const char *mode;
    gint baud;
    gint data_bits;
    gint stop_bits;
    const char *parity;
    gint rtscts;
    gint xonxoff;
    const char *refusal; // empty: taken
  } cases[] = {
    { kConfigDomain, "RS422", 921600, 5, 2, "Mark", 0, 1, "" },
    { kConfigDomain, nullptr, 0, 0, 0, "None", 0, 0, "" }, // nothing given: the device keeps it
    { kPropertyDomain, "RS485", 921600, 8, 1, "None", 0, 0,
      "921600 is not a supported baud rate (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, "
      "57600, 115200, 230400, 460800)" },
    { kPropertyDomain, "RS485", 9600, 6, 1, "None", 0, 0,
      "6 data bits are not supported (7 to 8)" },
    { kConfigDomain, "RS485", 9600, 4, 1, "None", 0, 0, "4 data bits are not supported (5 to 8)" },
    { kConfigDomain, "RS485", 9600, 8, 3, "None", 0, 0, "3 stop bits are not supported (1 or 2)" },
    { kConfigDomain, "RS485", 9600, 8, 1, "odd", 0, 0,
      "unknown parity \"odd\" (None, Even, Odd, Mark or Space)" },
    { kConfigDomain, "RS-485", 9600, 8, 1, "None", 0, 0,
      "unknown port mode \"RS-485\" (RS485, RS485_4, RS422 or RS232 or None)" },
    { kConfigDomain, nullptr, 9600, 8, 1, "None", 1, 0,
      "RTS/CTS flow control not possible (requires a RS232 port), and the port runs without a "
      "mode" },
    { kConfigDomain, "RS485", 9600, 8, 1, "None", 0, 1,
      "XON/XOFF flow control not possible without a full duplex port (RS232, RS585_4_WIRE or "
      "RS422_2_4_WIRE), and the port runs RS485" },
    { kPort1, "RS232", 9600, 8, 1, "None", 0, 1, "" }, // runs RS422, which has XON/XOFF
    { kPort1, nullptr, 9600, 8, 1, "None", 0, 0,
      "unknown port mode \"(null)\" (RS485, RS485_4, RS422 or RS232)" },
  };
  for (const auto &c : cases) {
    // Value initialisation leaves every field the row does not set at zero or null, so no stray
    // content can sway the verdict.
    PTZPortConfig record {};
    record.type = PTZ_PORT_CONFIG_SERIAL;
    // The record's strings are not const, but these point at literals, so the rule may only read
    // them.
    record.port_mode = const_cast<gchar *> (c.mode);
    record.baud_rate = c.baud;
    record.data_bits = c.data_bits;
    record.stop_bits = c.stop_bits;
    record.parity = const_cast<gchar *> (c.parity);
    record.flow_control_rtscts = c.rtscts;
    record.flow_control_xonxoff = c.xonxoff;
    const auto verdict = judge_record (record, c.domain);
    // The whole text is compared, and an empty one means the record was taken. text_or_null is
    // there because a null mode cannot be streamed as a C string.
    EXPECT_EQ (verdict.refusal, c.refusal) << ptz::text_or_null (c.mode) << " " << c.baud;
  }
}

} // namespace
