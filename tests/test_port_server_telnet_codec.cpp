// The Telnet codec of ptz-port-server's RFC 2217 role, from tables: bytes
// in, device data, negotiation answers, COM-PORT-OPTION requests and
// errors out, also when a sequence is cut anywhere between two reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_peer.h"
#include "telnet_codec.h"

namespace {

using portserver::telnet::Codec;
using portserver::telnet::Events;
using ptztest::Bytes;
using ptztest::from_hex;
using ptztest::to_hex;

// The answers to the greeting that a client such as pyserial sends, and
// its request for the COM-PORT-OPTION: after them the option is agreed.
constexpr const char *kAgreed = "ff fd 00 ff fb 00 ff fd 03 ff fb 03 ff fb 2c";
// The peer's DO and WILL for 00 and 03 only confirm what greeting () offered, so they bring no
// reply. Only its WILL 2c is new and gets a DO.
constexpr const char *kAgreedReply = "ff fd 2c";

// Expected values are compared as text, so they must be spelled as to_hex () prints them: lower
// case, one space between bytes, "" for nothing. Rows with an error are compared in every column
// too.
struct Case {
  const char *name;
  const char *input;    // after kAgreed
  const char *data;     // for the device
  const char *reply;    // to the peer
  const char *requests; // "COMMAND:VALUE|..." in hex
  bool error;
};

// In baud_with_doubled_iac, the bytes between ff fa 2c and the closing ff f0 are 01 00 00 ff ff.
// The pair stands for one ff, which leaves command 01 with the value 00 00 ff.
const Case kCases[] = {
  { "plain_data", "01 02 03", "01 02 03", "", "", false },
  { "doubled_iac_is_one_ff", "ff ff 01 ff ff", "ff 01 ff", "", "", false },
  { "baud_query", "ff fa 2c 01 00 00 00 00 ff f0", "", "", "01:00 00 00 00", false },
  { "baud_with_doubled_iac", "ff fa 2c 01 00 00 ff ff ff f0", "", "", "01:00 00 ff", false },
  { "data_around_request", "41 ff fa 2c 02 07 ff f0 42", "41 42", "", "02:07", false },
  { "signature_text", "ff fa 2c 00 61 62 ff f0", "", "", "00:61 62", false },
  { "unknown_option_do_refused", "ff fd 18", "", "ff fc 18", "", false },
  { "unknown_option_will_refused", "ff fb 1f", "", "ff fe 1f", "", false },
  { "echo_refused", "ff fd 01", "", "ff fc 01", "", false },
  { "repeated_do_not_answered", "ff fd 00 ff fd 03", "", "", "", false },
  { "dont_binary_answered_once", "ff fe 00 ff fe 00", "", "ff fc 00", "", false },
  { "nop_and_ga_skipped", "ff f1 41 ff f9 42", "41 42", "", "", false },
  { "se_outside_ignored", "ff f0 41", "41", "", "", false },
  { "other_option_subnegotiation_ignored", "ff fa 18 01 ff f0 41", "41", "", "", false },
  { "command_without_value", "ff fa 2c ff f0", "", "", "", false },
  { "iac_command_inside_subnegotiation", "ff fa 2c 01 00 ff 41 42", "", "", "", true },
  { "subnegotiation_without_se_is_bounded",
    "ff fa 2c 00 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61",
    "", "", "", true },
};

// Joins the requests in order of arrival, so that one missing, repeated or out of place changes
// the text. A request without a value would still show, as "01:".
std::string requests_text (const Events &events)
{
  std::string text;
  for (const auto &request : events.requests) {
    if (!text.empty ())
      text += "|";
    text += to_hex (Bytes { request.command }) + ":" + to_hex (request.value);
  }
  return text;
}

// Feeds kAgreed and then INPUT in pieces of STEP bytes.
Events run (const Case &c, size_t step)
{
  // STEP must not be 0, or the loop below would never advance.
  Codec codec;
  codec.greeting ();
  Events agreed;
  const Bytes opening = from_hex (kAgreed);
  codec.feed (opening.data (), opening.size (), agreed);
  EXPECT_EQ (to_hex (agreed.reply), kAgreedReply);
  EXPECT_TRUE (codec.com_port_active ());
  // A fresh Events keeps the reply to the opening out of what the case compares. It then gathers
  // the output of all pieces, as a sequence may end several feeds after it began.
  Events events;
  const Bytes input = from_hex (c.input);
  // The last piece may be shorter: the 10 bytes of baud_query in steps of 3 go as 3, 3, 3 and 1.
  for (size_t offset = 0; offset < input.size (); offset += step)
    codec.feed (input.data () + offset, std::min (step, input.size () - offset), events);
  return events;
}

class TelnetCodecCases : public ::testing::TestWithParam<Case> {};

TEST_P (TelnetCodecCases, DecodesWholeAndCutAnywhere)
{
  const Case &c = GetParam ();
  // 4096 exceeds every input, so that round feeds it whole. Step 1 cuts between every two bytes,
  // also between an ff and the byte that gives it its meaning.
  for (const size_t step : { size_t (4096), size_t (1), size_t (2), size_t (3) }) {
    const Events events = run (c, step);
    EXPECT_EQ (to_hex (events.data), c.data) << "step " << step;
    EXPECT_EQ (to_hex (events.reply), c.reply) << "step " << step;
    EXPECT_EQ (requests_text (events), c.requests) << "step " << step;
    // Only the presence of an error is compared; its text is printed on a mismatch.
    EXPECT_EQ (!events.error.empty (), c.error) << "step " << step << ": " << events.error;
  }
}

INSTANTIATE_TEST_SUITE_P (Table, TelnetCodecCases, ::testing::ValuesIn (kCases),
                          [] (const ::testing::TestParamInfo<Case> &param) {
                            // GoogleTest makes this part of the test's name, so row names must be
                            // unique and hold only letters, digits and underscores.
                            return std::string (param.param.name);
                          });

TEST (TelnetCodec, GreetingOffersBinaryAndSuppressGoAheadBothWays)
{
  Codec codec;
  EXPECT_EQ (to_hex (codec.greeting ()), "ff fb 00 ff fd 00 ff fb 03 ff fd 03");
  // The greeting does not offer 2c; the option becomes active through the peer's WILL, as in run
  // ().
  EXPECT_FALSE (codec.com_port_active ());
}

TEST (TelnetCodec, RequestBeforeTheOptionIsAgreedIsIgnored)
{
  Codec codec;
  codec.greeting ();
  Events events;
  const Bytes input = from_hex ("ff fa 2c 01 00 00 00 00 ff f0");
  codec.feed (input.data (), input.size (), events);
  EXPECT_TRUE (events.requests.empty ());
  // The dropped request leaves one note behind, so it does not vanish without a trace.
  EXPECT_EQ (events.notes.size (), 1u);
}

TEST (TelnetCodec, NothingIsReadAfterAnError)
{
  Codec codec;
  Events events;
  // ff 41 inside the subnegotiation is the error. The ff ff after it would otherwise decode to a
  // data byte ff, which the last check would catch, since both feeds share one Events.
  const Bytes input = from_hex ("ff fa 2c 01 ff 41 ff ff");
  codec.feed (input.data (), input.size (), events);
  ASSERT_FALSE (events.error.empty ());
  const Bytes more = from_hex ("41 42");
  codec.feed (more.data (), more.size (), events);
  EXPECT_TRUE (events.data.empty ());
}

TEST (TelnetCodec, DataAndAnswersDoubleIac)
{
  Codec codec;
  codec.greeting ();
  Events events;
  const Bytes opening = from_hex (kAgreed);
  codec.feed (opening.data (), opening.size (), events);
  std::vector<guint8> out;
  // The closing 0d gets no NUL after it, because the opening has agreed BINARY.
  const Bytes frame = from_hex ("ff 01 00 59 00 00 5a 0d");
  codec.encode_data (frame.data (), frame.size (), out);
  EXPECT_EQ (to_hex (out), "ff ff 01 00 59 00 00 5a 0d");
  out.clear ();
  const Bytes baud = from_hex ("00 00 ff 00");
  // An answer carries the command plus 100, so 1 goes out as 65 hex. The ff in the value is
  // doubled, while those of the framing stay single.
  portserver::telnet::encode_answer (1, baud.data (), baud.size (), out);
  EXPECT_EQ (to_hex (out), "ff fa 2c 65 00 00 ff ff 00 ff f0");
}

// Without BINARY from the server, a CR goes as CR NUL; without BINARY from
// the peer, the NUL after a CR is no data.
TEST (TelnetCodec, CarriageReturnOutsideBinary)
{
  // Neither greeting () nor an opening comes first here, so BINARY is off both ways.
  Codec codec;
  std::vector<guint8> out;
  const Bytes text = from_hex ("41 0d 42");
  codec.encode_data (text.data (), text.size (), out);
  EXPECT_EQ (to_hex (out), "41 0d 00 42");
  Events events;
  // The first CR loses its NUL; the second is followed by 0a, which is data and stays.
  const Bytes input = from_hex ("41 0d 00 42 0d 0a");
  codec.feed (input.data (), input.size (), events);
  EXPECT_EQ (to_hex (events.data), "41 0d 42 0d 0a");
}

} // namespace
