// The port mode of a serial port: mode acceptance and resistor words, the
// setup command, the camera driver's requests, the mapping from a port's
// mode, RTS polarity, termination and delays to the kernel's RS-485 record
// with the report of what a driver kept, and the requests as the port
// sends them on open, configuration and property writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <string>
#include <vector>

#include "glib_log_capture.h"
#include "ptz_port_serial.h"
#include "ptz_port_serial_mode.h"
#include "ptz_port_serial_private.h"
#include "serial_driver_stub.h"
#include "serial_port_fixture.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using ptztest::count_callback;
using ptztest::driver_requests;
using ptztest::kControlOn;
using ptztest::SerialDriverStub;
using ptztest::SerialLine;
using ptztest::SerialPortTest;

using ptz::serial::kRs485TerminateBus;
using ptz::serial::Rs485Request;

// Short names for the kernel's flag bits, so that the tables below can spell out each expected
// flag word as a sum of bits.
constexpr guint32 kEnabled = SER_RS485_ENABLED;
constexpr guint32 kOnSend = SER_RS485_RTS_ON_SEND;
constexpr guint32 kAfterSend = SER_RS485_RTS_AFTER_SEND;
constexpr guint32 kRxDuringTx = SER_RS485_RX_DURING_TX;
constexpr guint32 kTerminate = kRs485TerminateBus;
constexpr guint32 kAddressing = SER_RS485_ADDRB; // a flag the port never decides

// What the driver reported before: RTS the other way round, termination
// on, addressing on, delays and an address of its own.
serial_rs485 driver_record ()
{
  // Clears the whole structure first; the values set after that are all different and not zero, so
  // a test can tell a field that was kept from one that was overwritten.
  serial_rs485 record {};
  record.flags = kAfterSend | kTerminate | kAddressing;
  record.delay_rts_before_send = 3;
  record.delay_rts_after_send = 4;
  record.addr_recv = 9;
  return record;
}

// The request lists the mode, the RTS pair, whether the port has a termination resistor, whether
// termination is on, and the delays before and after sending. The last three fields are what the
// resulting record must hold.
struct MappingCase {
  const char *name;
  Rs485Request request;
  guint32 flags;
  guint32 before;
  guint32 after;
};

class Mapping : public ::testing::TestWithParam<MappingCase> {};

// Each row starts from driver_record. For "Rs485" the pair (0, 1) swaps RTS_AFTER_SEND for
// RTS_ON_SEND, termination is cleared, addressing stays and the delays 3 and 4 become 0. The RS232
// rows clear every flag, addressing too, and give zero delays although 5 and 12 were asked for.
TEST_P (Mapping, GivesTheRecord)
{
  // A reference is enough, as GoogleTest keeps the parameter alive while the test runs.
  const MappingCase &c = GetParam ();
  // Starts empty, so everything checked below must have been filled in by the call, including the
  // fields copied from the driver's record.
  serial_rs485 wanted {};
  ASSERT_TRUE (ptz::serial::rs485_wanted (driver_record (), c.request, &wanted));
  EXPECT_EQ (wanted.flags, c.flags) << std::hex << wanted.flags;
  EXPECT_EQ (wanted.delay_rts_before_send, c.before);
  EXPECT_EQ (wanted.delay_rts_after_send, c.after);
  EXPECT_EQ (wanted.addr_recv, 9u); // the other fields stay as the driver has them
}

// Modes 1 RS485, 2 RS485_4, 3 RS422, 4 RS232; the pair (first, second) as
// ptz_port_serial_RS485_RTS_active_high gives it, (0, 1) for every port.
INSTANTIATE_TEST_SUITE_P (
    Table, Mapping,
    ::testing::Values (
        MappingCase { "Rs485", { 1, 0, 1, true, false, 0, 0 }, kEnabled | kOnSend | kAddressing, 0, 0 },
        MappingCase { "Rs485Terminated", { 1, 0, 1, true, true, 0, 0 },
                      kEnabled | kOnSend | kTerminate | kAddressing, 0, 0 },
        MappingCase { "Rs485FourWire", { 2, 0, 1, true, false, 0, 0 },
                      kEnabled | kOnSend | kRxDuringTx | kAddressing, 0, 0 },
        MappingCase { "Rs485FourWireTerminated", { 2, 0, 1, true, true, 0, 0 },
                      kEnabled | kOnSend | kRxDuringTx | kTerminate | kAddressing, 0, 0 },
        MappingCase { "Rs422", { 3, 0, 1, true, false, 0, 0 },
                      kEnabled | kOnSend | kRxDuringTx | kAddressing, 0, 0 },
        MappingCase { "Rs422Terminated", { 3, 0, 1, true, true, 0, 0 },
                      kEnabled | kOnSend | kRxDuringTx | kTerminate | kAddressing, 0, 0 },
        MappingCase { "Rs485PairReversed", { 1, 1, 0, true, false, 0, 0 },
                      kEnabled | kAfterSend | kAddressing, 0, 0 },
        MappingCase { "Rs422PairReversedTerminated", { 3, 1, 0, true, true, 0, 0 },
                      kEnabled | kAfterSend | kRxDuringTx | kTerminate | kAddressing, 0, 0 },
        // Without the resistor the driver's termination stays as it is.
        MappingCase { "Rs485NoResistor", { 1, 0, 1, false, false, 0, 0 },
                      kEnabled | kOnSend | kTerminate | kAddressing, 0, 0 },
        MappingCase { "Rs485Delays", { 1, 0, 1, true, false, 5, 12 },
                      kEnabled | kOnSend | kAddressing, 5, 12 },
        MappingCase { "Rs232", { 4, 0, 1, true, false, 5, 12 }, 0, 0, 0 },
        MappingCase { "Rs232Terminated", { 4, 0, 1, true, true, 5, 12 }, 0, 0, 0 }),
    [] (const ::testing::TestParamInfo<MappingCase> &row) { return std::string (row.param.name); });

// This plain test can share its name with the parameterised class, because the table's rows run
// under the prefixed suite name Table/Mapping.
TEST (Mapping, ModeOffAndUnknownModesLeaveTheRecordAlone)
{
  // Mode 0 means no mode, and 5 and -1 lie on either side of the known range of 1 to 4.
  for (gint mode : { 0, 5, -1 }) {
    serial_rs485 wanted = driver_record ();
    // A marker that is neither the driver's flags nor any mapped result. If it survives, the call
    // returned false without writing to its output.
    wanted.flags = 0x7777;
    EXPECT_FALSE (ptz::serial::rs485_wanted (driver_record (), { mode, 0, 1, true, true, 1, 1 },
                                             &wanted))
        << mode;
    EXPECT_EQ (wanted.flags, 0x7777u);
  }
}

// wanted_flags is what the port asked for; read_flags and read_before are what the driver answers.
// The wanted delay is not in the row, since the test fixes it at 20 ms.
struct KeptCase {
  guint32 wanted_flags;
  guint32 read_flags;
  guint32 read_before;
  std::string kept;
};

class Kept : public ::testing::TestWithParam<KeptCase> {};

TEST_P (Kept, NamesWhatTheDriverKept)
{
  const KeptCase &c = GetParam ();
  serial_rs485 wanted {};
  wanted.flags = c.wanted_flags;
  wanted.delay_rts_before_send = 20;
  // Copies the wanted record, so only the flags and the delay before sending can differ and
  // nothing else can turn up in the text.
  serial_rs485 read_back = wanted;
  read_back.flags = c.read_flags;
  read_back.delay_rts_before_send = c.read_before;
  // The text gives the state found, not the one wanted. With ENABLED and RTS_ON_SEND wanted but
  // RTS_ON_SEND and RTS_AFTER_SEND read, the first is reported off and the last on, while
  // RTS_ON_SEND agrees and goes unnamed.
  EXPECT_EQ (ptz::serial::rs485_kept (wanted, read_back), c.kept);
}

// Several differences are joined by commas, flags before the delay, and full agreement gives an
// empty string. A delay of 100 read where 20 was wanted is reported as 100 ms.
INSTANTIATE_TEST_SUITE_P (
    Table, Kept,
    ::testing::Values (
        KeptCase { kEnabled | kOnSend, kEnabled | kOnSend, 20, "" },
        KeptCase { kEnabled | kOnSend | kTerminate, kEnabled | kOnSend, 20,
                   "SER_RS485_TERMINATE_BUS off" },
        KeptCase { kEnabled | kOnSend, kEnabled | kOnSend | kRxDuringTx, 20,
                   "SER_RS485_RX_DURING_TX on" },
        KeptCase { kEnabled | kOnSend, kOnSend | kAfterSend, 20,
                   "SER_RS485_ENABLED off, SER_RS485_RTS_AFTER_SEND on" },
        KeptCase { kEnabled | kOnSend | kRxDuringTx, kEnabled | kOnSend, 100,
                   "SER_RS485_RX_DURING_TX off, delay_rts_before_send 100 ms" },
        // Flags the port does not decide are not the driver's to keep.
        KeptCase { kEnabled | kOnSend, kEnabled | kOnSend | kAddressing, 20, "" }));

TEST (Rs485Interface, ChooserNames)
{
  using ptz::serial::Rs485Interface;
  // known is the expected return value and value is what the output variable must hold after the
  // call.
  struct Case {
    const char *text;
    bool known;
    Rs485Interface value;
  };
  // Words are matched exactly, so "On" is unknown, and so are an empty string and a null pointer.
  for (const Case &c : { Case { "auto", true, Rs485Interface::Auto },
                         Case { "on", true, Rs485Interface::On },
                         Case { "off", true, Rs485Interface::Off },
                         Case { "On", false, Rs485Interface::Auto },
                         Case { "yes", false, Rs485Interface::Auto },
                         Case { "", false, Rs485Interface::Auto },
                         Case { nullptr, false, Rs485Interface::Auto } }) {
    // Starts at Auto, which is also what an unknown word must leave behind; the rows for on and
    // off therefore need the call to overwrite it.
    Rs485Interface value = Rs485Interface::Auto;
    EXPECT_EQ (ptz::serial::rs485_interface_value (c.text, &value), c.known)
        << (c.text ? c.text : "(null)");
    EXPECT_EQ (value, c.value);
  }
}

// The answer is the mode the port will run, which need not be the one requested, so the two are
// separate fields.
struct AcceptCase {
  const char *requested;
  gint index;
  const char *runs; // nullptr: refused
};

class ModeAcceptance : public ::testing::TestWithParam<AcceptCase> {};

// A null answer refuses the request. Any other answer is a mode name that takes the place of the
// requested one.
TEST_P (ModeAcceptance, FollowsTheCapabilityTables)
{
  const AcceptCase c = GetParam ();
  const char *runs = ptz::serial::accept_port_mode (c.requested, c.index);
  if (c.runs == nullptr)
    EXPECT_EQ (runs, nullptr);
  else
    EXPECT_STREQ (runs, c.runs);
}

// RS232 falls back to RS422 on port 1 and to RS485 on ports 0 and 2. On port 0 RS485 is refused
// when asked for directly, so the fallback does not depend on that port listing the mode. Matching
// is exact, which rules out "rs485".
INSTANTIATE_TEST_SUITE_P (Table, ModeAcceptance,
                          ::testing::Values (AcceptCase { "RS232", 1, "RS422" },
                                             AcceptCase { "RS485", 1, "RS485" },
                                             AcceptCase { "RS485_4", 1, "RS485_4" },
                                             AcceptCase { "RS422", 1, "RS422" },
                                             AcceptCase { "RS232", 0, "RS485" },
                                             AcceptCase { "RS232", 2, "RS485" },
                                             AcceptCase { "RS485", 0, nullptr },
                                             AcceptCase { "RS422", 2, nullptr },
                                             AcceptCase { "rs485", 1, nullptr },
                                             AcceptCase { "None", 1, nullptr },
                                             AcceptCase { "", 1, nullptr },
                                             AcceptCase { nullptr, 1, nullptr }));

TEST (ModeAcceptance, FallbackWithoutRs232)
{
  // A port with four-wire RS-485 but without RS-422 falls back to it.
  SERIAL_MODE_RS422[1] = 0;
  // With RS-422 taken away, the next choice is four-wire RS-485 and not plain RS485, which port 1
  // also has.
  EXPECT_STREQ (ptz::serial::accept_port_mode ("RS232", 1), "RS485_4");
  // The capability tables are global and shared by all tests in the program, so each entry is put
  // back before the next one changes.
  SERIAL_MODE_RS422[1] = 1;
  SERIAL_MODE_RS232[1] = 1;
  // Once the port itself has RS232 no fallback is used, although RS422 is available again.
  EXPECT_STREQ (ptz::serial::accept_port_mode ("RS232", 1), "RS232");
  // Restores the table; later tests expect RS232 on port 1 to run as RS422.
  SERIAL_MODE_RS232[1] = 0;
}

TEST (ResistorWords, PresentOnlyWhereTheResistorsAre)
{
  // Uses different values for the two, so that swapped words would be noticed.
  auto words = ptz::serial::resistor_words (1, FALSE, TRUE);
  EXPECT_STREQ (words.bias, "no");
  EXPECT_STREQ (words.termination, "yes");
  // Ports 0 and 2 have no resistors. They get null and not "no", even with both settings TRUE,
  // which tells the setup command to leave them out.
  for (gint index : { 0, 2 }) {
    words = ptz::serial::resistor_words (index, TRUE, TRUE);
    EXPECT_EQ (words.bias, nullptr);
    EXPECT_EQ (words.termination, nullptr);
  }
}

// The setup command replaced by a script that records its arguments, one
// bracketed word each, a line per call.
class SetupCommand : public ::testing::Test {
protected:
  // Writes the script, then points PTZPORT_SERIAL_SETUP at it. The script appends its line before
  // it exits, so failed calls are recorded too, and its exit status comes from SETUP_EXIT, or 0
  // when that is not set.
  SetupCommand ()
      : script (dir.write ("serial-setup",
                           "#!/bin/sh\n"
                           "line=call\n"
                           "for word in \"$@\"; do line=\"$line [$word]\"; done\n"
                           "printf '%s\\n' \"$line\" >> '"
                               + dir.file ("calls") + "'\n"
                                                      "exit \"${SETUP_EXIT:-0}\"\n",
                           0755)),
        path ("PTZPORT_SERIAL_SETUP", script)
  {
  }
  // Gives all the calls so far in order. The tests take an empty string to mean that the command
  // was never run.
  std::string calls () const { return ptztest::read_file (dir.file ("calls")); }

  // Members are built in the order they are declared: script needs the directory and path needs
  // the script, so these three must stay in this order.
  ptztest::TempDir dir;
  std::string script;
  ptztest::ScopedEnv path;
  ptztest::SyslogCapture log;
  ptztest::GLibLogCapture glib;
};

// The four words of the call and the argument list the script should see, written in its bracketed
// form. A null pointer and an empty string are different inputs here.
struct WordsCase {
  gint index;
  const char *mode;
  const char *bias;
  const char *termination;
  const char *argv;
};

class SetupCommandWords : public SetupCommand, public ::testing::WithParamInterface<WordsCase> {};

TEST_P (SetupCommandWords, RunsWithTheseArguments)
{
  const WordsCase c = GetParam ();
  // Success is silent: TRUE, exactly one recorded call and an empty log.
  EXPECT_TRUE (ptz_port_serial_set_mode_bits (c.index, c.mode, c.bias, c.termination));
  EXPECT_EQ (calls (), std::string ("call ") + c.argv + "\n");
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// Null and empty words both arrive as empty arguments, so the later ones keep their position. The
// last row shows where the two differ: an empty bias allows "yes" after it, while a null bias
// there is refused in WordsOutOfOrderAreRefused.
INSTANTIATE_TEST_SUITE_P (
    Table, SetupCommandWords,
    ::testing::Values (WordsCase { 1, "RS485", "no", "yes", "[set] [1] [RS485] [no] [yes]" },
                       WordsCase { 1, "RS422", "yes", "no", "[set] [1] [RS422] [yes] [no]" },
                       WordsCase { 0, "RS485", nullptr, nullptr, "[set] [0] [RS485] [] []" },
                       WordsCase { 2, "RS232", "", nullptr, "[set] [2] [RS232] [] []" },
                       WordsCase { 1, "RS485_4", "yes", "", "[set] [1] [RS485_4] [yes] []" },
                       WordsCase { 1, "RS485", "", "yes", "[set] [1] [RS485] [] [yes]" }));

TEST_F (SetupCommand, EmptyModeRunsSetWithTheIndexOnly)
{
  // Without a mode the command still runs, cut down to "set 1", and the call returns TRUE even
  // though it logs an error.
  EXPECT_TRUE (ptz_port_serial_set_mode_bits (1, nullptr, nullptr, nullptr));
  EXPECT_EQ (calls (), "call [set] [1]\n");
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_mode_bits: Empty port mode."));
}

TEST_F (SetupCommand, WordsOutOfOrderAreRefused)
{
  // A word may be given only if the one before it is not null. Here bias is missing but
  // termination is set, which is refused through a GLib critical and not through syslog.
  EXPECT_FALSE (ptz_port_serial_set_mode_bits (1, "RS485", nullptr, "yes"));
  EXPECT_EQ (glib.criticals ("termination == NULL"), 1u);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();

  // The missing mode is logged before the order of the words is checked, so this call leaves both
  // a syslog line and a critical.
  EXPECT_FALSE (ptz_port_serial_set_mode_bits (1, nullptr, "no", nullptr));
  EXPECT_EQ (glib.criticals ("bias == NULL"), 1u);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_mode_bits: Empty port mode."));

  EXPECT_FALSE (ptz_port_serial_set_mode_bits (1, nullptr, nullptr, "no"));
  // The capture keeps counting across the calls, so the 2 includes the critical from the first
  // one.
  EXPECT_EQ (glib.criticals ("termination == NULL"), 2u);
  // None of the three refused calls got as far as starting the command.
  EXPECT_EQ (calls (), "");
}

TEST_F (SetupCommand, FailingCommandLogsTheCommandLine)
{
  // The script inherits this variable and exits with 2. The setting ends with the test.
  ptztest::ScopedEnv exit_status ("SETUP_EXIT", "2");
  EXPECT_FALSE (ptz_port_serial_set_mode_bits (1, "RS485", "no", "yes"));
  EXPECT_EQ (calls (), "call [set] [1] [RS485] [no] [yes]\n");
  // The log shows the command line with plain words as they are, and any exit status other than 0
  // makes the call fail.
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_mode_bits: setter command '" + script
                                          + " set 1 RS485 no yes' failed"))
      << log.dump ();

  log.clear ();
  EXPECT_FALSE (ptz_port_serial_set_mode_bits (0, "RS485", nullptr, nullptr));
  // Empty words appear as '' in the message, so they can be seen. The third quote in the row
  // closes the quotation around the whole command line.
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_mode_bits: setter command '" + script
                                          + " set 0 RS485 '' ''' failed"))
      << log.dump ();
}

TEST_F (SetupCommand, MissingCommandFails)
{
  // Replaces the fixture's path for this test with a file that does not exist. A command that
  // cannot be started is reported in the same words as one that fails.
  ptztest::ScopedEnv missing ("PTZPORT_SERIAL_SETUP", dir.file ("no-such-command"));
  EXPECT_FALSE (ptz_port_serial_set_mode_bits (1, "RS485", "no", "no"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_mode_bits: setter command '"
                                          + dir.file ("no-such-command")
                                          + " set 1 RS485 no no' failed"))
      << log.dump ();
}

TEST_F (SetupCommand, ShellSyntaxInAWordIsNeverRun)
{
  // Each word below would create this file if a shell were to interpret it, by a separator, by $()
  // or by backquotes.
  const std::string marker = dir.file ("ran");
  const std::string evil_mode = "RS485; touch " + marker;
  const std::string evil_bias = "$(touch " + marker + ")";
  const std::string evil_termination = "`touch " + marker + "`";
  EXPECT_TRUE (ptz_port_serial_set_mode_bits (1, evil_mode.c_str (), evil_bias.c_str (),
                                              evil_termination.c_str ()));
  // Every word must arrive as a single argument with its special characters intact, which holds
  // when the arguments go to the program directly and not through a command line that a shell
  // reads.
  EXPECT_EQ (calls (), "call [set] [1] [" + evil_mode + "] [" + evil_bias + "] ["
                           + evil_termination + "]\n");
  struct stat st;
  // stat fails when the file is absent, so a result other than 0 shows that none of the three
  // commands ran.
  EXPECT_NE (stat (marker.c_str (), &st), 0);
}

// The RS-485 driver requests, as the serial driver receives them.
class DriverRequests : public SerialLine {
protected:
  // Returns the requests as text for comparison and checks on the way that each one was sent on
  // the fixture's descriptor, so the tests need not repeat that.
  std::string requests () const
  {
    auto &stub = SerialDriverStub::get ();
    for (const auto &r : stub.driver_requests ())
      EXPECT_EQ (r.fd, fd);
    return stub.driver_requests_text ();
  }
};

// The text of the control request with everything switched off, as expected for mode 4. In these
// texts 0x5461 carries the RS-485 control record and 0x5463 the duplex, 1 for full and 0 for half.
constexpr const char *kControlOff = "0x5461 {rts 0 0, delay 0, send_control 0}";

// An empty expected text means that the driver must not be asked at all.
struct RequestCase {
  gint mode;
  std::string expected;
};

class RequestsPerMode : public DriverRequests, public ::testing::WithParamInterface<RequestCase> {
};

TEST_P (RequestsPerMode, SendsTheRecordAndTheDuplex)
{
  const RequestCase &c = GetParam ();
  // Has no result to check, so the requests in the stub and the log are the only evidence of what
  // it did.
  ptz_port_serial_set_port_mode_legacy (fd, c.mode, "/dev/ttyS1", 1);
  EXPECT_EQ (requests (), c.expected);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// Mode 1 is half duplex, modes 2 and 3 are full duplex. Mode 4 sends the control record alone with
// no duplex request, and mode 0 sends nothing and does not log either.
INSTANTIATE_TEST_SUITE_P (
    Table, RequestsPerMode,
    ::testing::Values (RequestCase { 1, std::string (kControlOn) + "; 0x5463 0" },
                       RequestCase { 2, std::string (kControlOn) + "; 0x5463 1" },
                       RequestCase { 3, std::string (kControlOn) + "; 0x5463 1" },
                       RequestCase { 4, kControlOff }, RequestCase { 0, "" }));

TEST_F (DriverRequests, ClosedDescriptorGetsNothing)
{
  // Uses a valid mode, so it can only be the descriptor that stops the requests.
  ptz_port_serial_set_port_mode_legacy (-1, 1, "/dev/ttyS1", 1);
  EXPECT_EQ (requests (), "");
}

TEST_F (DriverRequests, FailingControlStillSendsTheDuplex)
{
  SerialDriverStub::get ().fail_rs485_control = true;
  // The control request fails, yet the duplex request must follow, since the two are sent
  // independently and the first error does not end the work.
  ptz_port_serial_set_port_mode_legacy (fd, 3, "/dev/ttyS1", 1);
  EXPECT_EQ (requests (), std::string (kControlOn) + "; 0x5463 1");
  // A failed request gives two lines, one saying what was being set and one with the request
  // number and the system error.
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_legacy: Setting ioctl for "
                                      "rs485_control failed for \"/dev/ttyS1\""));
  EXPECT_TRUE (log.contains (LOG_ERR, std::string ("ptz_port_serial_set_port_mode_legacy: ioctl 0x5461: ") + g_strerror (EIO) + "[" + std::to_string (EIO) + "]"))
      << log.dump ();
}

TEST_F (DriverRequests, FailingDuplexIsLogged)
{
  SerialDriverStub::get ().fail_duplex = true;
  // Mode 2 asks for full duplex and mode 1 for half duplex, so both wordings of the message are
  // covered.
  ptz_port_serial_set_port_mode_legacy (fd, 2, "/dev/ttyS1", 1);
  ptz_port_serial_set_port_mode_legacy (fd, 1, "/dev/ttyS1", 1);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_legacy: Setting full duplex "
                                      "mode failed for \"/dev/ttyS1\""));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_legacy: Setting half duplex "
                                      "mode failed for \"/dev/ttyS1\""));
  EXPECT_EQ (log.count (LOG_ERR, std::string ("ptz_port_serial_set_port_mode_legacy: ioctl 0x5463: ") + g_strerror (EIO) + "[" + std::to_string (EIO) + "]"),
             2u);
  // Two failed requests at two lines each; the control requests before them succeeded and log
  // nothing.
  EXPECT_EQ (log.lines ().size (), 4u) << log.dump ();
}

TEST_F (DriverRequests, IndexOutOfRangeKeepsThePair)
{
  // Index 5 is logged as out of range, but the RTS pair still has its usual value, so the requests
  // are the same as those for port 1.
  ptz_port_serial_set_port_mode_legacy (fd, 2, "/dev/ttyS5", 5);
  EXPECT_EQ (requests (), std::string (kControlOn) + "; 0x5463 1");
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_RS485_RTS_active_high: Serial port "
                                      "index(5) out of range ([0..3])."));
}

TEST_F (DriverRequests, UnknownModeSendsNothing)
{
  // Mode 9 sends nothing, as mode 0 does, but is warned about because it is not a known value.
  ptz_port_serial_set_port_mode_legacy (fd, 9, "/dev/ttyS1", 1);
  EXPECT_EQ (requests (), "");
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_set_port_mode_legacy: No matching "
                                          "\"port_mode\" (\"(enum)9\") found for \"/dev/ttyS1\""));
}

TEST (RtsPolarity, EveryIndexGivesZeroOne)
{
  ptztest::SyslogCapture log;
  for (gint index : { -1, 0, 1, 3, 4 }) {
    // The value 7 is neither of the expected results, so both outputs must really be written, for
    // an index out of range as well.
    guint16 first = 7, second = 7;
    ptz_port_serial_RS485_RTS_active_high (index, &first, &second);
    EXPECT_EQ (first, 0);
    EXPECT_EQ (second, 1);
  }
  // Of the five indexes only -1 and 4 lie outside 0 to 3, which gives two messages.
  EXPECT_EQ (log.count_containing ("out of range ([0..3])."), 2u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_RS485_RTS_active_high: Serial port "
                                      "index(-1) out of range ([0..3])."));
}

// ---- The kernel's RS-485 interface ------------------------------------------------

constexpr guint32 kKernelRs485 = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;

// The camera driver's requests of each mode, as they have always been.
std::string legacy_requests (const char *mode)
{
  // Copies the name into a string so that the comparisons below compare text and not pointers.
  const std::string m (mode);
  if (m == "RS485")
    return std::string (kControlOn) + "; 0x5463 0";
  if (m == "RS485_4" || m == "RS422")
    return std::string (kControlOn) + "; 0x5463 1";
  // Reached by every other mode name; the tables pass RS232 here, which switches the control off
  // and sends no duplex request.
  return "0x5461 {rts 0 0, delay 0, send_control 0}";
}

// Shell settings of port 1: its mode and termination, then any more lines.
std::string port1_shell (const char *mode, bool termination, const std::string &more = "")
{
  // Writes the boolean as the yes or no used in the settings. Lines in more must bring their own
  // line ends.
  return std::string ("SERIAL1_MODE=") + mode + "\nSERIAL1_TERMINATION="
         + (termination ? "yes" : "no") + "\n" + more;
}

// Returns a copy, so a state fetched earlier does not change when the port sends another request.
serial_rs485 kernel_state ()
{
  return SerialDriverStub::get ().kernel_rs485_state ();
}

std::string kernel_requests ()
{
  return SerialDriverStub::get ().kernel_rs485_text ();
}

// What the port sends on open (and, where the case says so, on a
// configuration and a termination write after it), for each mode and
// choice of the kernel's interface: the camera driver's requests always,
// the kernel's record only where the mode and the choice ask for it.  The
// driver had its own termination and delay before; a record the port
// leaves alone keeps them.
struct KernelCase {
  // name labels the case, index picks the port and shell holds its settings. An empty kernel text
  // also tells the test that the record must have been left alone.
  const char *name;
  gint index;
  std::string shell;
  bool reconfigure; // config "RS422", then termination off
  std::string driver;
  const char *kernel; // the kernel's requests, in order
  guint32 flags;      // the record afterwards
  size_t log_lines;   // the settings lines, and port 0's warnings on its zeroes
};

class KernelRs485Record : public SerialPortTest,
                          public ::testing::WithParamInterface<KernelCase> {};

TEST_P (KernelRs485Record, FollowsTheModeAndTheInterfaceChoice)
{
  const KernelCase &c = GetParam ();
  // Must come before create, because the port reads its RS-485 settings while it is being created.
  stores.write_shell (c.shell);
  ASSERT_NE (create (c.index), nullptr);
  clear_observations ();
  // Gives the driver a termination flag and a 30 ms delay that no row asks for in its settings. A
  // written record replaces the delay with 0, an untouched one still shows 30.
  SerialDriverStub::get ().rs485.state.flags = SER_RS485_TERMINATE_BUS;
  SerialDriverStub::get ().rs485.state.delay_rts_before_send = 30;

  const gint fd = klass ()->open (port);
  ASSERT_GE (fd, 0) << log.dump ();
  // Makes the two changes that would write the record again if the interface were in use, so the
  // "off" row proves more than a quiet open.
  if (c.reconfigure) {
    config ("RS422", 9600, 8, 1, "None");
    g_object_set (port, "termination", FALSE, nullptr);
  }
  EXPECT_EQ (driver_requests (), c.driver);
  EXPECT_EQ (kernel_requests (), c.kernel);
  for (const auto &r : SerialDriverStub::get ().kernel_rs485_requests ())
    EXPECT_EQ (r.fd, fd);
  // Taken from the expected requests, so a row cannot claim that nothing was sent and still expect
  // a changed delay.
  const bool written = *c.kernel != '\0';
  const serial_rs485 now = kernel_state ();
  EXPECT_EQ (now.flags, c.flags) << std::hex << now.flags;
  EXPECT_EQ (now.delay_rts_before_send, written ? 0u : 30u);
  EXPECT_EQ (now.delay_rts_after_send, 0u);
  // Where the driver has the interface, or the port does not use it, no message may mention
  // RS-485.
  EXPECT_EQ (log.count_containing ("RS-485"), 0u) << log.dump ();
  EXPECT_EQ (log.lines ().size (), c.log_lines) << log.dump ();
}

// "get; set; get" is the full exchange: read the driver's record, write the changed one and read
// it back. RS232 goes through it too, with flags 0, so an RS-485 mode left in the driver is
// switched off. In the "off" row the termination write adds no camera driver request.
INSTANTIATE_TEST_SUITE_P (
    Table, KernelRs485Record,
    ::testing::Values (
        // The settings line of the open alone.
        KernelCase { "Rs485", 1, port1_shell ("RS485", false), false, legacy_requests ("RS485"),
                     "get; set; get", kKernelRs485, 1 },
        KernelCase { "Rs485Terminated", 1, port1_shell ("RS485", true), false,
                     legacy_requests ("RS485"), "get; set; get", kKernelRs485 | kTerminate, 1 },
        KernelCase { "Rs485FourWire", 1, port1_shell ("RS485_4", false), false,
                     legacy_requests ("RS485_4"), "get; set; get", kKernelRs485 | kRxDuringTx, 1 },
        KernelCase { "Rs485FourWireTerminated", 1, port1_shell ("RS485_4", true), false,
                     legacy_requests ("RS485_4"), "get; set; get",
                     kKernelRs485 | kRxDuringTx | kTerminate, 1 },
        KernelCase { "Rs422", 1, port1_shell ("RS422", false), false, legacy_requests ("RS422"),
                     "get; set; get", kKernelRs485 | kRxDuringTx, 1 },
        KernelCase { "Rs422Terminated", 1, port1_shell ("RS422", true), false,
                     legacy_requests ("RS422"), "get; set; get",
                     kKernelRs485 | kRxDuringTx | kTerminate, 1 },
        KernelCase { "Rs232", 1, port1_shell ("RS232", false), false, legacy_requests ("RS232"),
                     "get; set; get", 0, 1 },
        KernelCase { "Rs232Terminated", 1, port1_shell ("RS232", true), false,
                     legacy_requests ("RS232"), "get; set; get", 0, 1 },
        // "on" writes the record as "auto" does where the driver has it.
        KernelCase { "InterfaceOn", 1, port1_shell ("RS485_4", false, "SERIAL1_RS485_KERNEL=on\n"),
                     false, legacy_requests ("RS485_4"), "get; set; get",
                     kKernelRs485 | kRxDuringTx, 1 },
        // "off" never touches the record, not on a change either.
        KernelCase { "InterfaceOff", 1, port1_shell ("RS485", true, "SERIAL1_RS485_KERNEL=off\n"),
                     true, legacy_requests ("RS485") + "; " + legacy_requests ("RS422"), "",
                     kTerminate, 2 },
        // Port 0 has no mode: neither the driver nor the kernel is asked;
        // the lookups warn about its zero speed, data bits and stop bits.
        KernelCase { "NoMode", 0, "", false, "", "", kTerminate, 4 }),
    [] (const ::testing::TestParamInfo<KernelCase> &row) { return std::string (row.param.name); });

TEST_F (SerialPortTest, KernelRecordFollowsConfigModeAndTermination)
{
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  EXPECT_EQ (kernel_state ().flags, kKernelRs485);

  clear_observations ();
  // The last argument turns termination on, as the "no yes" in the setup call shows: no bias,
  // termination yes.
  config ("RS422", 9600, 8, 1, "None", 0, 0, 0, 1);
  EXPECT_EQ (setup_calls (), "call set 1 RS422 no yes\n");
  EXPECT_EQ (driver_requests (), legacy_requests ("RS422"));
  // RS422 adds receiving while sending, and termination comes from the same configuration, so one
  // record carries both.
  EXPECT_EQ (kernel_state ().flags,
             kKernelRs485 | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS);

  // Termination is switched at the moment the setup command switches it.
  clear_observations ();
  // A termination write runs the setup command and updates the kernel's record. The mode is
  // unchanged, so the camera driver gets no request.
  g_object_set (port, "termination", FALSE, nullptr);
  EXPECT_EQ (setup_calls (), "call set 1 RS422 no no\n");
  EXPECT_EQ (driver_requests (), "");
  EXPECT_EQ (kernel_state ().flags, kKernelRs485 | SER_RS485_RX_DURING_TX);
  // termination_depr is a second property that works the same switch.
  g_object_set (port, "termination_depr", TRUE, nullptr);
  EXPECT_EQ (kernel_state ().flags,
             kKernelRs485 | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS);

  clear_observations ();
  // Going back to RS485 drops RX_DURING_TX but keeps the termination set just before, so a mode
  // change must not reset it.
  g_object_set (port, "port_mode", "RS485", nullptr);
  EXPECT_EQ (driver_requests (), legacy_requests ("RS485"));
  EXPECT_EQ (kernel_state ().flags, kKernelRs485 | SER_RS485_TERMINATE_BUS);

  // Bias has no kernel switch; a failed setup command switches nothing.
  clear_observations ();
  g_object_set (port, "bias", TRUE, nullptr);
  {
    // Makes the command fail for the termination write only; the block ends the setting again.
    ptztest::ScopedEnv failing ("SETUP_EXIT", "1");
    g_object_set (port, "termination", FALSE, nullptr);
  }
  // Not even a read is expected: the kernel is asked only after the setup command has succeeded,
  // so the two cannot end up with different termination.
  EXPECT_EQ (kernel_requests (), "");
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_property failed setting termination "
                                      "property"));
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump (); // with the command's own error
}

// Lets the pseudo-terminal's own driver answer the kernel's RS-485
// requests, and returns its answer.
std::string pass_rs485_to_kernel (const std::string &path)
{
  // Has the stub hand these requests to the real driver in place of answering them from its own
  // record.
  SerialDriverStub::get ().rs485.to_kernel = true;
  // Asking the device itself gives the error text of the running kernel, so the expected message
  // does not depend on one fixed wording.
  return ptztest::rs485_answer (path);
}

TEST_F (SerialPortTest, KernelRecordAloneSwitchesTerminationWithoutASetupCommand)
{
  // A mainline board: no setup command, the kernel's record does it all.
  ptztest::ScopedEnv no_setup ("PTZPORT_SERIAL_SETUP", stores.dir ().file ("absent"));
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  // Drops what creating and opening the port logged, so the empty log at the end covers the two
  // termination writes alone.
  clear_observations ();
  g_object_set (port, "termination", TRUE, nullptr);
  EXPECT_EQ (kernel_state ().flags, kKernelRs485 | SER_RS485_TERMINATE_BUS);
  // The setting is stored as well as switched, so the write counts as a success although no
  // command ran.
  EXPECT_EQ (param ("root.Serial.Ser1.Termination"), "yes");
  g_object_set (port, "termination", FALSE, nullptr);
  EXPECT_EQ (kernel_state ().flags, kKernelRs485);
  EXPECT_EQ (setup_calls (), "");
  // With the kernel's record doing the switching, the missing setup command is not worth a
  // message.
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// error is what the stub answers when the record is read. text is how the log should word it, and
// is null for the row that takes the wording from the device.
struct NoInterfaceCase {
  const char *name;
  int error; // 0: the pseudo-terminal's own answer
  const char *text;
};

class KernelRs485Missing : public SerialPortTest,
                           public ::testing::WithParamInterface<NoInterfaceCase> {};

TEST_P (KernelRs485Missing, IsReportedOnceAndTheOpenSucceeds)
{
  const NoInterfaceCase c = GetParam ();
  ASSERT_NE (create (1), nullptr);
  int opened = 0;
  klass ()->set_open_callback (port, count_callback, &opened);
  clear_observations ();
  // The row without an error lets the pseudo-terminal answer, and that answer replaces the null
  // text.
  const std::string text = c.error ? c.text : pass_rs485_to_kernel (pty.slave_path ());
  SerialDriverStub::get ().rs485.get_error = c.error;

  // From here the mode is sent four times: by this open, the configuration, the port_mode write
  // and the second open. That gives several chances to repeat the message.
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  config ("RS422", 9600, 8, 1, "None");
  g_object_set (port, "termination", TRUE, "port_mode", "RS485", nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  // Both opens call back, so a driver without the interface does not stop the port from opening.
  EXPECT_EQ (opened, 2);
  EXPECT_EQ (settled ("root.Serial.Ser1.PortMode", "RS422"), "RS422");
  // The camera driver still gets its requests each time, in the order RS485, RS422, RS485, RS485.
  // The termination write adds none.
  EXPECT_EQ (driver_requests (), legacy_requests ("RS485") + "; " + legacy_requests ("RS422")
                                     + "; " + legacy_requests ("RS485") + "; "
                                     + legacy_requests ("RS485"));
  // The missing interface is reported once for the port and not at every one of the four attempts.
  EXPECT_EQ (log.count (LOG_INFO, "ptz_port_serial_set_port_mode_kernel: The driver of \""
                                      + pty.slave_path () + "\" has no RS-485 interface ("
                                      + text + ")"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count_containing ("RS-485"), 1u) << log.dump ();
  // Nothing above LOG_INFO may appear, since under the default choice a driver without the
  // interface is an ordinary case.
  for (const auto &line : log.lines ())
    EXPECT_EQ (line.priority, LOG_INFO) << line.text;
  // The failed read ends the exchange, so no record is ever written to such a driver.
  EXPECT_EQ (SerialDriverStub::get ().kernel_rs485_writes ().size (), 0u);
}

// The three error numbers are all taken to mean that the driver has no such interface. Other
// errors, such as EIO, are reported as failures in
// KernelFailuresUnderAutoAreLoggedAndTheOpenSucceeds.
INSTANTIATE_TEST_SUITE_P (
    Table, KernelRs485Missing,
    ::testing::Values (NoInterfaceCase { "PseudoTerminal", 0, nullptr },
                       NoInterfaceCase { "Einval", EINVAL, "Invalid argument" },
                       NoInterfaceCase { "Eopnotsupp", EOPNOTSUPP, "Operation not supported" },
                       NoInterfaceCase { "Enosys", ENOSYS, "Function not implemented" }),
    [] (const ::testing::TestParamInfo<NoInterfaceCase> &row) { return std::string (row.param.name); });

TEST_F (SerialPortTest, KernelDriverThatKeepsAFlagAndCutsADelay)
{
  // Asks for more than the driver will give: termination, and 500 ms where it stops at 100. The 12
  // ms after sending is within its limit.
  stores.write_shell (port1_shell ("RS485", true,
                                   "SERIAL1_RS485_DELAY_BEFORE_SEND=500\n"
                                   "SERIAL1_RS485_DELAY_AFTER_SEND=12\n"));
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  auto &rs485 = SerialDriverStub::get ().rs485;
  rs485.kept_flags = SER_RS485_TERMINATE_BUS; // a driver that cannot terminate
  // The stub shortens longer delays to this value, so 500 is read back as 100.
  rs485.max_delay_ms = 100;
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  const auto writes = SerialDriverStub::get ().kernel_rs485_writes ();
  // One write only: the port asks for its full settings once, reports what came back and does not
  // try again with less.
  ASSERT_EQ (writes.size (), 1u);
  EXPECT_EQ (writes[0].flags, kKernelRs485 | SER_RS485_TERMINATE_BUS);
  EXPECT_EQ (writes[0].delay_rts_before_send, 500u);
  EXPECT_EQ (writes[0].delay_rts_after_send, 12u);
  // Names just the two differences. The delay of 12 came back as asked, so it is not in the
  // message.
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_serial_set_port_mode_kernel: The driver of \""
                                         + pty.slave_path ()
                                         + "\" kept SER_RS485_TERMINATE_BUS off, "
                                           "delay_rts_before_send 100 ms"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
}

TEST_F (SerialPortTest, KernelDelaySettingsThatDoNotParse)
{
  // Three settings that cannot be used: a negative number, a word in place of a number and an
  // unknown choice. Each gets its own warning and its own default, and the port is still created.
  stores.write_shell (port1_shell ("RS485", false,
                                   "SERIAL1_RS485_DELAY_BEFORE_SEND=-3\n"
                                   "SERIAL1_RS485_DELAY_AFTER_SEND=ten\n"
                                   "SERIAL1_RS485_KERNEL=sometimes\n"));
  ASSERT_NE (create (1), nullptr);
  // The warnings are already there after create, before any open, because that is when the
  // settings are read.
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_rs485_settings: "
                                          "SERIAL1_RS485_DELAY_BEFORE_SEND is \"-3\", not a number "
                                          "of milliseconds; using 0"));
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_rs485_settings: "
                                          "SERIAL1_RS485_DELAY_AFTER_SEND is \"ten\", not a number "
                                          "of milliseconds; using 0"));
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_rs485_settings: SERIAL1_RS485_KERNEL "
                                          "is \"sometimes\", not auto, on or off; using auto"));
  clear_observations ();
  // A delay already in the driver shows that the default 0 is written out and does not mean "leave
  // it as it is".
  SerialDriverStub::get ().rs485.state.delay_rts_after_send = 40;
  ASSERT_GE (klass ()->open (port), 0) << log.dump (); // auto: the record is written
  EXPECT_EQ (kernel_state ().flags, kKernelRs485);
  EXPECT_EQ (kernel_state ().delay_rts_before_send, 0u);
  EXPECT_EQ (kernel_state ().delay_rts_after_send, 0u);
}

TEST_F (SerialPortTest, KernelInterfaceOnWithoutItFailsTheOpen)
{
  stores.write_shell (port1_shell ("RS485", false, "SERIAL1_RS485_KERNEL=on\n"));
  ASSERT_NE (create (1), nullptr);
  int opened = 0;
  klass ()->set_open_callback (port, count_callback, &opened);
  clear_observations ();
  // The pseudo-terminal has no RS-485 interface. With the choice set to "on" this is an error and
  // no longer a note.
  const std::string answer = pass_rs485_to_kernel (pty.slave_path ());
  EXPECT_EQ (klass ()->open (port), -1);
  // A failed open must leave no descriptor behind and must not call the open callback.
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (opened, 0);
  // The camera driver is asked before the kernel, so its requests have gone out by the time the
  // open fails.
  EXPECT_EQ (driver_requests (), legacy_requests ("RS485"));
  const std::string device = "\"" + pty.slave_path () + "\"";
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_kernel: The driver of "
                                          + device
                                          + " has no RS-485 interface (" + answer + ")"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_open: Set serial port configuration for "
                                      "device "
                                          + device + " failed."));
}

TEST_F (SerialPortTest, KernelInterfaceOnFailsWhenTheDriverKeepsTheModeOff)
{
  stores.write_shell (port1_shell ("RS485", true, "SERIAL1_RS485_KERNEL=on\n"));
  ASSERT_NE (create (1), nullptr);
  clear_observations ();
  // The driver accepts the write but leaves both flags off, so the failure shows only in the
  // record read back.
  SerialDriverStub::get ().rs485.kept_flags = SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS;
  // With "on" the port needs the driver to be in RS-485 mode, so ENABLED staying off fails the
  // open.
  EXPECT_EQ (klass ()->open (port), -1);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_kernel: The driver of \""
                                          + pty.slave_path ()
                                          + "\" kept SER_RS485_ENABLED off, "
                                            "SER_RS485_TERMINATE_BUS off"))
      << log.dump ();

  // Only RS-485 mode itself counts: a kept termination is a warning.
  clear_observations ();
  SerialDriverStub::get ().rs485.kept_flags = SER_RS485_TERMINATE_BUS;
  // The same port can be opened after the failed attempt, now that the driver takes ENABLED.
  EXPECT_GE (klass ()->open (port), 0);
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_serial_set_port_mode_kernel: The driver of \""
                                              + pty.slave_path ()
                                              + "\" kept SER_RS485_TERMINATE_BUS off"))
      << log.dump ();
}

TEST_F (SerialPortTest, KernelInterfaceOnFailingInAConfigOrAWrite)
{
  stores.write_shell (port1_shell ("RS485", false, "SERIAL1_RS485_KERNEL=on\n"));
  ASSERT_NE (create (1), nullptr);
  ASSERT_GE (klass ()->open (port), 0) << log.dump ();
  // Makes sure the stored speed is 9600 before the failures, so the checks at the end compare with
  // a known value.
  ASSERT_EQ (settled ("root.Serial.Ser1.BaudRate", "9600"), "9600");
  clear_observations ();
  // The driver's record can still be read but not written, so the failure comes at the second step
  // of the exchange.
  SerialDriverStub::get ().rs485.set_error = EIO;
  // Changes mode and speed together. The kernel's refusal fails the whole configuration, so the
  // 19200 must not be stored.
  config ("RS422", 19200, 8, 1, "None");
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_kernel: Setting the RS-485 "
                                      "mode of \""
                                          + pty.slave_path () + "\" failed: Input/output error"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_config failed"));

  SerialDriverStub::get ().rs485.set_error = 0;
  // Now the write succeeds and only the check after it fails; under "on" that counts as a failure
  // too.
  SerialDriverStub::get ().rs485.read_back_error = EIO;
  // A speed change sends the mode again, which is how an RS-485 error can fail a baud rate write.
  g_object_set (port, "baud_rate", 38400, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_kernel: Reading back the "
                                      "RS-485 mode of \""
                                          + pty.slave_path () + "\" failed: Input/output error"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_property failed setting baud rate "
                                      "property"));
  // Neither 19200 nor 38400 may appear in either parameter, since both changes were reported as
  // failed.
  EXPECT_EQ (param ("root.Serial.Ser1.BaudRate"), "9600"); // neither was recorded as applied
  EXPECT_EQ (param ("root.Sersrvd.COM2.BaudRate"), "9600");
}

TEST_F (SerialPortTest, KernelFailuresUnderAutoAreLoggedAndTheOpenSucceeds)
{
  ASSERT_NE (create (1), nullptr);
  const std::string device = "\"" + pty.slave_path () + "\"";
  // Each row makes one step of the exchange fail: reading the record, writing it or reading it
  // back.
  struct Case {
    int get_error, set_error, read_back_error;
    std::string message;
  };
  for (const Case &c : {
           Case { EIO, 0, 0, "Reading the RS-485 mode of " + device + " failed: Input/output error" },
           Case { 0, EPERM, 0, "Setting the RS-485 mode of " + device
                                   + " failed: Operation not permitted" },
           Case { 0, 0, EIO, "Reading back the RS-485 mode of " + device
                                 + " failed: Input/output error" } }) {
    clear_observations ();
    auto &rs485 = SerialDriverStub::get ().rs485;
    // All three errors are set in every round, zeros included, so the failure of the round before
    // does not carry over.
    rs485.get_error = c.get_error;
    rs485.set_error = c.set_error;
    rs485.read_back_error = c.read_back_error;
    // The same port is opened again in each round. Under auto an RS-485 failure is logged as an
    // error but the open still returns a descriptor.
    EXPECT_GE (klass ()->open (port), 0) << c.message;
    EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_serial_set_port_mode_kernel: " + c.message))
        << log.dump ();
    // One line for the failure and one with the settings of the open; a step that fails must not
    // set off further messages.
    EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
    EXPECT_EQ (driver_requests (), legacy_requests ("RS485"));
  }
}

} // namespace
