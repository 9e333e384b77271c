// The mapping from a port's mode, RTS polarity, termination and delays to
// the kernel's RS-485 record, and the report of what a driver kept.  The
// requests themselves are tested through the port in
// test_ptz_port_serial.cpp.
#include <gtest/gtest.h>

#include <string>

#include "ptz_port_serial_mode.h"

namespace {

using ptz::serial::kRs485TerminateBus;
using ptz::serial::Rs485Request;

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
  serial_rs485 record {};
  record.flags = kAfterSend | kTerminate | kAddressing;
  record.delay_rts_before_send = 3;
  record.delay_rts_after_send = 4;
  record.addr_recv = 9;
  return record;
}

struct MappingCase {
  const char *name;
  Rs485Request request;
  guint32 flags;
  guint32 before;
  guint32 after;
};

class Mapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P (Mapping, GivesTheRecord)
{
  const MappingCase &c = GetParam ();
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

TEST (Mapping, ModeOffAndUnknownModesLeaveTheRecordAlone)
{
  for (gint mode : { 0, 5, -1 }) {
    serial_rs485 wanted = driver_record ();
    wanted.flags = 0x7777;
    EXPECT_FALSE (ptz::serial::rs485_wanted (driver_record (), { mode, 0, 1, true, true, 1, 1 },
                                             &wanted))
        << mode;
    EXPECT_EQ (wanted.flags, 0x7777u);
  }
}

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
  serial_rs485 read_back = wanted;
  read_back.flags = c.read_flags;
  read_back.delay_rts_before_send = c.read_before;
  EXPECT_EQ (ptz::serial::rs485_kept (wanted, read_back), c.kept);
}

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
  struct Case {
    const char *text;
    bool known;
    Rs485Interface value;
  };
  for (const Case &c : { Case { "auto", true, Rs485Interface::Auto },
                         Case { "on", true, Rs485Interface::On },
                         Case { "off", true, Rs485Interface::Off },
                         Case { "On", false, Rs485Interface::Auto },
                         Case { "yes", false, Rs485Interface::Auto },
                         Case { "", false, Rs485Interface::Auto },
                         Case { nullptr, false, Rs485Interface::Auto } }) {
    Rs485Interface value = Rs485Interface::Auto;
    EXPECT_EQ (ptz::serial::rs485_interface_value (c.text, &value), c.known)
        << (c.text ? c.text : "(null)");
    EXPECT_EQ (value, c.value);
  }
}

} // namespace
