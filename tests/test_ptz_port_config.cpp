// The configuration record: serialised form, round trips, copies, errors.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "ptz_port_config.h"
#include "ptzmirel_common.h"
#include "scripted_peer.h"
#include "serial_record.h"
#include "syslog_capture.h"

namespace {

// Renders the whole array as text, so a failed comparison prints both byte strings. The array
// still belongs to the caller.
std::string hex (GArray *array)
{
  return ptztest::to_hex (array->data, array->len);
}

// Builds an input record byte by byte. The array comes from the library's own creator, and the
// count passed to GLib is in elements, which equals bytes only while an element is one byte wide.
// The caller drops the reference.
GArray *bytes (const std::vector<guint8> &values)
{
  GArray *array = ptz_serialize_create_array ();
  g_array_append_vals (array, values.data (), static_cast<guint> (values.size ()));
  return array;
}

// A stack record whose four flags read 0, 1, 1, 0 in wire order. Its strings start as literals, so
// such a record is only serialised, copied or compared and never given to
// ptz_port_config_deallocate.
PTZPortConfig serial_record (const char *mode, const char *parity)
{
  return ptztest::serial_record ({ .mode = mode, .parity = parity, .xonxoff = 1, .bias = 1 });
}

TEST (ConfigSerialize, NullAndNoneGiveOneZeroValue)
{
  // Value initialisation leaves the type at 0, so a missing record and one of type none share the
  // same four bytes and cannot be told apart after reading.
  PTZPortConfig none {};
  GArray *a = ptz_port_config_serialize (nullptr);
  GArray *b = ptz_port_config_serialize (&none);
  EXPECT_EQ (hex (a), "00 00 00 00");
  EXPECT_EQ (hex (b), "00 00 00 00");
  g_array_unref (a);
  g_array_unref (b);
}

TEST (ConfigSerialize, SerialAndCoaxWireBytes)
{
  PTZPortConfig serial = serial_record ("RS485", "None");
  GArray *a = ptz_port_config_serialize (&serial);
  // Integers are big-endian and four bytes wide: 00 00 25 80 is 9600 baud. A string is its length
  // and then its characters without a terminator, so RS485 gives 00 00 00 05 and five bytes. The
  // last four words are rtscts 0, xonxoff 1, bias 1 and termination 0.
  EXPECT_EQ (hex (a), "00 00 00 01 00 00 00 05 52 53 34 38 35 00 00 25 80 00 00 00 08 "
                      "00 00 00 01 00 00 00 04 4e 6f 6e 65 00 00 00 00 00 00 00 01 "
                      "00 00 00 01 00 00 00 00");
  g_array_unref (a);

  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  GArray *b = ptz_port_config_serialize (&coax);
  EXPECT_EQ (hex (b), "00 00 00 02 ff ff ff ff"); // NULL text differs from ""
  g_array_unref (b);
}

// Uses EXPECT throughout, so one run reports every field that differs. EXPECT_STREQ treats NULL as
// equal only to NULL, which keeps a lost NULL from passing as an empty string.
void expect_same_fields (const PTZPortConfig &got, const PTZPortConfig &want)
{
  EXPECT_EQ (got.type, want.type);
  EXPECT_STREQ (got.port_mode, want.port_mode);
  EXPECT_EQ (got.baud_rate, want.baud_rate);
  EXPECT_EQ (got.data_bits, want.data_bits);
  EXPECT_EQ (got.stop_bits, want.stop_bits);
  EXPECT_STREQ (got.parity, want.parity);
  EXPECT_EQ (got.flow_control_rtscts, want.flow_control_rtscts);
  EXPECT_EQ (got.flow_control_xonxoff, want.flow_control_xonxoff);
  EXPECT_EQ (got.bias, want.bias);
  EXPECT_EQ (got.termination, want.termination);
}

TEST (ConfigSerialize, RoundTripsKeepEveryField)
{
  PTZPortConfig serial_full = serial_record ("RS422", "Mark");
  PTZPortConfig serial_null = serial_record (nullptr, nullptr);
  PTZPortConfig serial_empty = serial_record ("", "");
  // One flag set in each: a reader that swaps two flags is caught.
  std::vector<PTZPortConfig> one_flag;
  // Walks the flags through pointers to members, giving four records that differ only in which
  // flag is 1.
  for (gint32 PTZPortConfig::*flag :
       { &PTZPortConfig::flow_control_rtscts, &PTZPortConfig::flow_control_xonxoff,
         &PTZPortConfig::bias, &PTZPortConfig::termination }) {
    PTZPortConfig record = serial_record ("RS232", "Space");
    // The helper turns on xonxoff and bias, so all four must be cleared before one is set.
    record.flow_control_rtscts = record.flow_control_xonxoff = record.bias = record.termination = 0;
    record.*flag = 1;
    one_flag.push_back (record);
  }
  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = const_cast<gchar *> ("coaxctrl");
  PTZPortConfig coax_null {};
  coax_null.type = PTZ_PORT_CONFIG_COAX;
  PTZPortConfig none {};

  std::vector<const PTZPortConfig *> records = { &serial_full, &serial_null, &serial_empty,
                                                 &coax,        &coax_null,   &none };
  // Pointers into the vector are taken only after it is complete, since a later push_back could
  // move the records.
  for (const PTZPortConfig &record : one_flag)
    records.push_back (&record);
  for (const PTZPortConfig *record : records) {
    GArray *first = ptz_port_config_serialize (record);
    SCOPED_TRACE (hex (first));
    PTZPortConfig *read_back = ptz_port_config_deserialize (first);
    ASSERT_NE (read_back, nullptr);
    // Comparing fields checks the reader against the input. Serialising the result again then
    // checks that the bytes are reproduced exactly.
    expect_same_fields (*read_back, *record);
    GArray *second = ptz_port_config_serialize (read_back);
    EXPECT_EQ (hex (first), hex (second));
    ptz_port_config_deallocate (read_back);
    g_array_unref (first);
    g_array_unref (second);
  }
}

TEST (ConfigDeserialize, UnknownTypeEmptyAndTruncated)
{
  ptztest::SyslogCapture log;
  EXPECT_EQ (ptz_port_config_deserialize (nullptr), nullptr);
  GArray *empty = ptz_serialize_create_array ();
  EXPECT_EQ (ptz_port_config_deserialize (empty), nullptr);
  g_array_unref (empty);
  // A missing or empty array is refused silently, unlike the unknown and truncated records below,
  // which each log an error.
  EXPECT_TRUE (log.lines ().empty ());

  GArray *three = bytes ({ 0, 0, 0, 3 });
  EXPECT_EQ (ptz_port_config_deserialize (three), nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_config_deserialize: PTZPortConfigType 3 - not implemented"));
  g_array_unref (three);

  // Every proper prefix of a serial record is refused with one error, and
  // nothing is read past the end (ASan would catch it).
  PTZPortConfig serial = serial_record ("RS485", "Even");
  GArray *whole = ptz_port_config_serialize (&serial);
  // A cut of 0 would be the silent empty case, so the loop starts at 1. This record is 49 bytes
  // long, so the cuts run from 1 to 48, and the first three end inside the type word.
  for (guint cut = 1; cut < whole->len; ++cut) {
    // Each cut needs an empty log, because the check below expects exactly one line.
    log.clear ();
    GArray *prefix = ptz_serialize_create_array ();
    g_array_append_vals (prefix, whole->data, cut);
    EXPECT_EQ (ptz_port_config_deserialize (prefix), nullptr) << "cut at " << cut;
    EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
    EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_config_deserialize: truncated record ("
                                            + std::to_string (cut) + " bytes)"))
        << log.dump ();
    g_array_unref (prefix);
  }
  g_array_unref (whole);

  // A string length far beyond the array is refused without allocating it.
  GArray *huge = bytes ({ 0, 0, 0, 2, 0x7f, 0xff, 0xff, 0xff, 'x' });
  EXPECT_EQ (ptz_port_config_deserialize (huge), nullptr);
  g_array_unref (huge);
}

TEST (ConfigDeserialize, TrailingBytesAreIgnoredAndArrayUnchanged)
{
  // Type 2, length 1 and the letter x use nine bytes; the three nines are left over. The length
  // check below shows that reading does not consume the array.
  GArray *array = bytes ({ 0, 0, 0, 2, 0, 0, 0, 1, 'x', 9, 9, 9 });
  PTZPortConfig *config = ptz_port_config_deserialize (array);
  ASSERT_NE (config, nullptr);
  EXPECT_STREQ (config->port_mode, "x");
  EXPECT_EQ (array->len, 12u);
  ptz_port_config_deallocate (config);
  g_array_unref (array);
}

TEST (ConfigCopy, IsIndependentOfTheOriginal)
{
  PTZPortConfig serial = serial_record ("RS485", "Odd");
  PTZPortConfig *original = ptz_port_config_copy (&serial);
  PTZPortConfig *copy = ptz_port_config_copy (original);
  // The source is freed before the copy is read, so a string shared between the two would show up
  // as a use after free.
  ptz_port_config_deallocate (original);
  EXPECT_STREQ (copy->port_mode, "RS485");
  EXPECT_STREQ (copy->parity, "Odd");
  EXPECT_EQ (copy->baud_rate, 9600);
  EXPECT_EQ (copy->flow_control_xonxoff, 1);
  ptz_port_config_deallocate (copy);

  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = const_cast<gchar *> ("coaxctrl");
  coax.baud_rate = 1234; // a field the coax type does not use
  PTZPortConfig *coax_copy = ptz_port_config_copy (&coax);
  EXPECT_STREQ (coax_copy->port_mode, "coaxctrl");
  // The copy takes only what its type uses and leaves the rest zero, so 1234 does not carry over.
  EXPECT_EQ (coax_copy->baud_rate, 0);
  ptz_port_config_deallocate (coax_copy);
}

TEST (ConfigCopy, NullIsLoggedAndDeallocateNullDoesNothing)
{
  ptztest::SyslogCapture log;
  EXPECT_EQ (ptz_port_config_copy (nullptr), nullptr);
  ptz_port_config_deallocate (nullptr);
  // One line for two calls: the copy logged it, and the deallocation added nothing.
  EXPECT_EQ (log.lines ().size (), 1u);
  EXPECT_TRUE (log.contains (LOG_ERR, "Can not copy PTZPortConfig. Got NULL pointer"));
}

TEST (ConfigCopyDeathTest, UnknownTypeEndsTheProcess)
{
  // The threadsafe style runs the test binary again for each death statement instead of relying on
  // a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  PTZPortConfig bad {};
  bad.type = 7;
  EXPECT_DEATH (ptz_port_config_copy (&bad), "ptz_port_config.*ptz_port_config_copy");
  EXPECT_DEATH (ptz_port_config_deallocate (&bad), "ptz_port_config.*ptz_port_config_deallocate");
}

// Serialising an unknown type is recoverable: it logs and returns NULL, whereas copying or
// deallocating the same record ends the process.
TEST (ConfigSerialize, UnknownTypeIsLogged)
{
  ptztest::SyslogCapture log;
  PTZPortConfig bad {};
  bad.type = 7;
  EXPECT_EQ (ptz_port_config_serialize (&bad), nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_config_serialize: PTZPortConfigType 7 - not implemented"));
}

} // namespace
