/*
 * Splits a Telnet byte stream into device data, negotiation replies and COM-PORT-OPTION requests,
 * and encodes the opposite direction. feed () drives a state machine one byte at a time; it passes
 * finished option commands to negotiate () and finished subnegotiations to end_subnegotiation (),
 * and all three add to the caller's Events. The option state that negotiate () keeps also decides
 * how a CR is treated in each direction and whether COM-PORT-OPTION requests are accepted.
 */
#include "telnet_codec.h"

namespace portserver::telnet {

namespace {

constexpr guint8 kCr = 13;
constexpr guint8 kNul = 0;

// The options the server does, both ways.
constexpr guint8 kSupportedOptions[] = { kOptionBinary, kOptionSuppressGoAhead, kOptionComPort };

} // namespace

Codec::Codec () = default;

bool Codec::supported (guint8 option)
{
  for (const guint8 entry : kSupportedOptions)
    if (entry == option)
      return true;
  return false;
}

// Marks the request as pending, which is how negotiate () later tells the peer's answer from a
// request of its own. An option already enabled or pending adds nothing.
void Codec::request (std::vector<guint8> &out, bool ours, guint8 option)
{
  Side &side = ours ? ours_[option] : theirs_[option];
  if (side.enabled || side.requested)
    return;
  side.requested = true;
  // Three appends rather than an insert of a list, which GCC 12's
  // optimiser misjudges as writing past the vector (-Wstringop-overflow).
  out.push_back (kIac);
  out.push_back (ours ? kWill : kDo);
  out.push_back (option);
}

// On a fresh codec this yields four requests of three bytes, 12 bytes in all, and leaves all four
// sides pending.
std::vector<guint8> Codec::greeting ()
{
  std::vector<guint8> out;
  for (const guint8 option : { kOptionBinary, kOptionSuppressGoAhead }) {
    request (out, true, option);
    request (out, false, option);
  }
  return out;
}

bool Codec::com_port_active () const
{
  return ours_[kOptionComPort].enabled || theirs_[kOptionComPort].enabled;
}

// A change of state is answered; a request for the state already in
// force, or the answer to a request of ours, is not.
void Codec::negotiate (guint8 verb, guint8 option, Events &events)
{
  // DO and DONT speak about our side, WILL and WONT about the peer's. An unprompted DO 44 enables
  // ours_[44] and is answered with WILL 44.
  const bool about_ours = verb == kDo || verb == kDont;
  const bool enable = verb == kDo || verb == kWill;
  Side &side = about_ours ? ours_[option] : theirs_[option];
  const guint8 yes = about_ours ? kWill : kDo;
  const guint8 no = about_ours ? kWont : kDont;
  const bool was_requested = side.requested;
  // Cleared for a refusal as well as for a consent, so that the next command for this side counts
  // as the peer's own request.
  side.requested = false;
  if (enable) {
    // An unsupported side is never enabled, so each request for it is refused anew, while a DONT
    // or WONT for it ends silently below.
    if (!supported (option)) {
      events.reply.insert (events.reply.end (), { kIac, no, option });
      events.notes.push_back ("refused option " + std::to_string (option));
      return;
    }
    if (side.enabled)
      return;
    side.enabled = true;
    if (!was_requested)
      events.reply.insert (events.reply.end (), { kIac, yes, option });
    return;
  }
  if (!side.enabled)
    return;
  side.enabled = false;
  if (!was_requested)
    events.reply.insert (events.reply.end (), { kIac, no, option });
}

void Codec::end_subnegotiation (Events &events)
{
  // sb_ holds at least the option byte here, since State::Sb stores it before any other byte is
  // read.
  const guint8 option = sb_[0];
  if (option != kOptionComPort) {
    events.notes.push_back ("ignored a subnegotiation of option " + std::to_string (option));
    return;
  }
  if (!com_port_active ()) {
    events.notes.push_back (
        "ignored a COM-PORT-OPTION subnegotiation before the option was agreed");
    return;
  }
  if (sb_.size () < 2) {
    events.notes.push_back ("ignored a COM-PORT-OPTION subnegotiation without a command");
    return;
  }
  // The bytes 44 1 0 0 37 128 become command 1 with the value 0 0 37 128. If "AB" came before them
  // in the same feed, data_before is 2.
  events.requests.push_back (ComPortRequest {
      sb_[1], std::vector<guint8> (sb_.begin () + 2, sb_.end ()), events.data.size () });
}

void Codec::feed (const guint8 *bytes, gsize length, Events &events)
{
  for (gsize i = 0; i < length && state_ != State::Broken; i++) {
    const guint8 byte = bytes[i];
    switch (state_) {
    case State::Cr:
      // Set before the fall-through, so that an IAC right after the CR can still move on to
      // State::Iac. The CR itself is already in the data: 13 0 65 gives 13 65, also when split
      // over two calls.
      state_ = State::Data;
      // Outside BINARY a CR travels as CR NUL or CR LF; the NUL is no data.
      if (byte == kNul)
        break;
      [[fallthrough]];
    case State::Data:
      if (byte == kIac) {
        state_ = State::Iac;
      } else {
        events.data.push_back (byte);
        if (byte == kCr && !theirs_[kOptionBinary].enabled)
          state_ = State::Cr;
      }
      break;
    case State::Iac:
      state_ = State::Data;
      if (byte == kIac) {
        events.data.push_back (kIac);
      } else if (byte >= kWill) {
        verb_ = byte;
        state_ = State::Option;
      } else if (byte == kSb) {
        state_ = State::Sb;
      } else if (byte == kSe) {
        events.notes.push_back ("ignored SE outside a subnegotiation");
      } else if (byte < kSe) {
        events.notes.push_back ("ignored unknown command IAC " + std::to_string (byte));
      }
      // NOP, DM, BRK, IP, AO, AYT, EC, EL and GA have no meaning for a
      // serial line here and are skipped.
      break;
    case State::Option:
      negotiate (verb_, byte, events);
      state_ = State::Data;
      break;
    case State::Sb:
      sb_.assign (1, byte);
      state_ = State::SbData;
      break;
    case State::SbData:
      if (byte == kIac) {
        state_ = State::SbIac;
        break;
      }
      // The option byte counts towards the limit, so 255 bytes fit after it; a doubled IAC counts
      // as one.
      if (sb_.size () >= kMaxSubnegotiation) {
        events.error
            = "subnegotiation longer than " + std::to_string (kMaxSubnegotiation) + " bytes";
        state_ = State::Broken;
        break;
      }
      sb_.push_back (byte);
      break;
    case State::SbIac:
      if (byte == kIac) {
        state_ = State::SbData;
        if (sb_.size () >= kMaxSubnegotiation) {
          events.error
              = "subnegotiation longer than " + std::to_string (kMaxSubnegotiation) + " bytes";
          state_ = State::Broken;
          break;
        }
        sb_.push_back (kIac);
      } else if (byte == kSe) {
        state_ = State::Data;
        // Runs before sb_ is cleared, because the request is built from it.
        end_subnegotiation (events);
        sb_.clear ();
      } else {
        // A subnegotiation that never ended: its bytes cannot be told
        // from the commands that follow.
        events.error = "IAC " + std::to_string (byte) + " inside a subnegotiation";
        // No path leads out of Broken, so later calls read nothing.
        state_ = State::Broken;
      }
      break;
    case State::Broken:
      break;
    }
  }
}

void Codec::encode_data (const guint8 *bytes, gsize length, std::vector<guint8> &out) const
{
  // Sending depends on our BINARY side, whereas feed () looks at the peer's; the two can differ.
  const bool binary = ours_[kOptionBinary].enabled;
  // Only an estimate of the escapes, 174 bytes for 160; the vector still grows if more are needed.
  out.reserve (out.size () + length + length / 16 + 4);
  for (gsize i = 0; i < length; i++) {
    out.push_back (bytes[i]);
    if (bytes[i] == kIac)
      out.push_back (kIac);
    else if (bytes[i] == kCr && !binary)
      out.push_back (kNul);
  }
}

void encode_answer (guint8 command, const guint8 *value, gsize length, std::vector<guint8> &out)
{
  out.insert (out.end (),
              { kIac, kSb, kOptionComPort, static_cast<guint8> (command + kServerOffset) });
  // Only the value is escaped: command 1 with 0 0 37 128 gives 255 250 44 101 0 0 37 128 255 240.
  for (gsize i = 0; i < length; i++) {
    out.push_back (value[i]);
    if (value[i] == kIac)
      out.push_back (kIac);
  }
  out.insert (out.end (), { kIac, kSe });
}

} // namespace portserver::telnet
