/*
 * Speaks Telnet with the COM-PORT-OPTION to one client of the host's device. Input enters at
 * received (), where the codec splits it into data for the host and requests for handle (), whose
 * answers gather in one buffer and leave together. Line settings change through change_line (),
 * which respects the lock and leaves the settings in force for the answer, so a refused client
 * sees the old value. Once the option is active, update_poll () chooses between a modem wait and a
 * timer; both lead to poll_lines (), which sends the notifications.
 */
#include "rfc2217_connection.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_serial_rules.h"
#include "ptz_version.h"
#include "ptzmirel_common.h"

namespace portserver {

namespace {

using telnet::ComPortCommand;

// Device data held for a client that suspended it, before it is dropped.
constexpr gsize kMaxHeld = 1024 * 1024;

// Every line below can be triggered per message by any peer: limited.
ptz::LimitedLog line_changes;
ptz::LimitedLog refusals;
ptz::LimitedLog ignored_input;

// Parity values of the COM-PORT-OPTION and of the parity enumeration.
struct ParityCode {
  guint8 code;
  gint parity;
};
constexpr ParityCode kParityCodes[] = {
  { 1, PTZ_PARITY_NONE }, { 2, PTZ_PARITY_ODD },   { 3, PTZ_PARITY_EVEN },
  { 4, PTZ_PARITY_MARK }, { 5, PTZ_PARITY_SPACE },
};

// SET-CONTROL values.
enum Control : guint8 {
  kFlowQuery = 0,
  kFlowNone = 1,
  kFlowXonXoff = 2,
  kFlowHardware = 3,
  kBreakQuery = 4,
  kBreakOn = 5,
  kBreakOff = 6,
  kDtrQuery = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsQuery = 10,
  kRtsOn = 11,
  kRtsOff = 12,
  kInboundQuery = 13,
  kInboundNone = 14,
  kInboundXonXoff = 15,
  kInboundHardware = 16,
  kFlowDcd = 17,
  kInboundDtr = 18,
  kFlowDsr = 19,
};

// Modem and line state bits of the notifications.
struct StateBit {
  int device_bit;
  guint8 state_bit;
};
constexpr StateBit kModemBits[]
    = { { TIOCM_CD, 0x80 }, { TIOCM_RI, 0x40 }, { TIOCM_DSR, 0x20 }, { TIOCM_CTS, 0x10 } };
// The low four bits say what changed since the last reading, the high four above say how the lines
// stand now; poll_lines () relies on this split.
constexpr guint8 kDeltaCts = 0x01, kDeltaDsr = 0x02, kTrailingRi = 0x04, kDeltaCd = 0x08;
// Break, framing, parity and overrun errors, as last_errors_ counts them.
constexpr guint8 kLineErrorBits[] = { 0x10, 0x08, 0x04, 0x02 };

// A parity missing from the table is reported as code 1, none, so the client still gets a valid
// answer.
guint8 code_of_parity (gint parity)
{
  for (const auto &entry : kParityCodes)
    if (entry.parity == parity)
      return entry.code;
  return 1;
}

const char *parity_text (gint parity)
{
  const char *name = ptz::serial::parity_name (parity);
  return name ? name : "?";
}

guint8 outbound_flow (const Device::Line &line)
{
  return line.rtscts ? kFlowHardware : line.xonxoff ? kFlowXonXoff : kFlowNone;
}

guint8 inbound_flow (const Device::Line &line)
{
  return line.rtscts ? kInboundHardware : line.xonxoff ? kInboundXonXoff : kInboundNone;
}

void answer (guint8 command, const guint8 *value, gsize length, std::vector<guint8> &answers)
{
  telnet::encode_answer (command, value, length, answers);
}

void answer_byte (guint8 command, guint8 value, std::vector<guint8> &answers)
{
  answer (command, &value, 1, answers);
}

} // namespace

Rfc2217Connection::Rfc2217Connection (StreamHost &host, guint id, int fd, Role role,
                                      std::string peer, std::string source)
    : StreamConnection (host, id, fd, role, std::move (peer), std::move (source))
{}

Rfc2217Connection::~Rfc2217Connection ()
{
  // The timer and the modem wait both carry a bare pointer to this object, so neither may outlive
  // it.
  if (poll_timer_)
    g_source_remove (poll_timer_);
  modem_wait_.reset ();
  // A BREAK this client started does not outlive it.
  if (break_on_ && host_.device ().break_on ())
    host_.device ().set_break (false);
}

void Rfc2217Connection::started () { send (codec_.greeting ()); }

void Rfc2217Connection::push_device_data (const guint8 *data, gsize length)
{
  if (ended ())
    return;
  if (suspended_) {
    // Exactly kMaxHeld bytes are still held; one more fails the connection, since dropping bytes
    // would leave an unnoticed gap in the stream.
    if (held_.size () + length > kMaxHeld) {
      fail ("suspended its data for more than " + std::to_string (kMaxHeld) + " bytes");
      return;
    }
    held_.insert (held_.end (), data, data + length);
    return;
  }
  // Telnet gives the byte 0xFF a meaning of its own, so device data must pass through the codec
  // before it is sent.
  std::vector<guint8> encoded;
  codec_.encode_data (data, length, encoded);
  send (encoded);
}

// Keeps data and requests in the order the client sent them. With "AB", a baud rate request, then
// "CD", data_before is 2: "AB" goes to the host, the rate is handled, and "CD" follows after the
// loop.
void Rfc2217Connection::received (const guint8 *data, gsize length)
{
  telnet::Events events;
  codec_.feed (data, length, events);
  send (events.reply);
  for (const std::string &note : events.notes)
    ignored_input.log (LOG_INFO, "client %u: %s", id (), note.c_str ());
  std::vector<guint8> answers;
  gsize delivered = 0;
  for (const telnet::ComPortRequest &request : events.requests) {
    if (request.data_before > delivered) {
      host_.stream_data (*this, events.data.data () + delivered, request.data_before - delivered);
      delivered = request.data_before;
    }
    handle (request, answers);
    // Handling a request can end the connection, for example when resuming sends held data; the
    // remaining requests, data and answers are then dropped.
    if (ended ())
      return;
  }
  if (events.data.size () > delivered)
    host_.stream_data (*this, events.data.data () + delivered, events.data.size () - delivered);
  send (answers);
  // A protocol error fails the connection only after the valid input before it has been delivered
  // and answered.
  if (!events.error.empty ()) {
    fail (events.error);
    return;
  }
  // Runs once, when the option first becomes active. Masks set earlier start no polling until this
  // flag is set; the client then gets the present modem state without waiting for a change.
  if (!com_port_seen_ && codec_.com_port_active ()) {
    com_port_seen_ = true;
    update_poll ();
    poll_lines (true);
  }
}

// LINE is filled even when the device cannot be read: it then holds the last settings seen, so
// that callers have something to answer with.
bool Rfc2217Connection::read_line (Device::Line &line)
{
  if (host_.device ().read_line (last_line_)) {
    line = last_line_;
    return true;
  }
  line = last_line_;
  return false;
}

// A holder of 0 means nobody has the lock. Otherwise the refusal is logged and the caller skips
// its change, but it still answers the client.
bool Rfc2217Connection::locked_out (const char *what)
{
  const guint holder = host_.lock_holder ();
  if (holder == 0)
    return false;
  refusals.log (LOG_WARNING,
                "client %u: %s not changed: the lock is held by client %u; answered with the "
                "value in force",
                id (), what, holder);
  return true;
}

// Applies CHANGE to a copy of the current settings and leaves in LINE what the device ends up
// with, which the caller then reports. CHANGE is a plain function pointer, so the lambdas passed
// in cannot capture; the new value travels in VALUE.
void Rfc2217Connection::change_line (const char *what, void (*change) (Device::Line &, gint),
                                     gint value, Device::Line &line)
{
  read_line (line);
  Device::Line wanted = line;
  change (wanted, value);
  const bool same = wanted.baud_rate == line.baud_rate && wanted.data_bits == line.data_bits
                    && wanted.stop_bits == line.stop_bits && wanted.parity == line.parity
                    && wanted.rtscts == line.rtscts && wanted.xonxoff == line.xonxoff;
  // A request for what is already set stops here, so it neither touches the device nor logs a
  // refusal while another client holds the lock.
  if (same || locked_out (what))
    return;
  Device::Line in_force = line;
  const bool held = host_.device ().set_line (wanted, in_force);
  line = in_force;
  // Remembered after a refusal too, as the fallback for a later read_line () that fails.
  last_line_ = in_force;
  // The host hears only of changes that took effect.
  if (held) {
    host_.stream_changed_line (*this);
    line_changes.log (LOG_INFO,
                      "client %u: line settings: %d baud, %d data bits, %d stop bits, parity %s, "
                      "rtscts %d, xonxoff %d",
                      id (), line.baud_rate, line.data_bits, line.stop_bits,
                      parity_text (line.parity), line.rtscts, line.xonxoff);
  } else {
    refusals.log (LOG_WARNING,
                  "client %u: %s refused: the device keeps %d baud, %d data bits, %d stop bits, "
                  "parity %s, rtscts %d, xonxoff %d",
                  id (), what, line.baud_rate, line.data_bits, line.stop_bits,
                  parity_text (line.parity), line.rtscts, line.xonxoff);
  }
}

// Cases that deal with a request return; those that find a value of the wrong length or range
// break, which leads to the log line at the end and sends no answer.
void Rfc2217Connection::handle (const telnet::ComPortRequest &request, std::vector<guint8> &answers)
{
  const std::vector<guint8> &value = request.value;
  const bool one_byte = value.size () == 1;
  const guint8 byte = one_byte ? value[0] : 0;
  Device::Line line;
  switch (request.command) {
  case telnet::kSignature: {
    if (!value.empty ())
      return; // the client's own signature: nothing to answer
    const std::string signature = std::string ("ptz-port-server ") + ptz::project_version ();
    answer (request.command, reinterpret_cast<const guint8 *> (signature.data ()),
            signature.size (), answers);
    return;
  }
  case telnet::kSetBaudRate: {
    if (value.size () != 4)
      break;
    // The rate comes with its high byte first: 00 00 25 80 gives 0x25 * 256 + 0x80 = 9472 + 128 =
    // 9600. The answer is packed the same way.
    const guint32 baud = (guint32 (value[0]) << 24) | (guint32 (value[1]) << 16)
                         | (guint32 (value[2]) << 8) | value[3];
    // Zero asks for the current rate. A rate above G_MAXINT32 would not fit the signed field, so
    // it is also answered with the current rate and changes nothing.
    if (baud == 0 || baud > G_MAXINT32)
      read_line (line);
    else
      change_line (
          "baud rate", [] (Device::Line &l, gint v) { l.baud_rate = v; }, static_cast<gint> (baud),
          line);
    const guint32 kept = static_cast<guint32> (line.baud_rate);
    const guint8 bytes[4]
        = { guint8 (kept >> 24), guint8 (kept >> 16), guint8 (kept >> 8), guint8 (kept) };
    answer (request.command, bytes, sizeof bytes, answers);
    return;
  }
  case telnet::kSetDataSize:
    if (!one_byte)
      break;
    if (byte == 0)
      read_line (line);
    else
      change_line (
          "data size", [] (Device::Line &l, gint v) { l.data_bits = v; }, byte, line);
    answer_byte (request.command, static_cast<guint8> (line.data_bits), answers);
    return;
  case telnet::kSetParity: {
    if (!one_byte)
      break;
    const auto code
        = std::find_if (std::begin (kParityCodes), std::end (kParityCodes),
                        [byte] (const ParityCode &entry) { return entry.code == byte; });
    // Codes outside the table, 0 among them, count as a query and leave the parity alone.
    if (code == std::end (kParityCodes))
      read_line (line);
    else
      change_line (
          "parity", [] (Device::Line &l, gint v) { l.parity = v; }, code->parity, line);
    answer_byte (request.command, code_of_parity (line.parity), answers);
    return;
  }
  case telnet::kSetStopSize:
    if (!one_byte)
      break;
    // 3 asks for 1.5 stop bits, which the line settings do not have.
    if (byte != 1 && byte != 2)
      read_line (line);
    else
      change_line (
          "stop size", [] (Device::Line &l, gint v) { l.stop_bits = v; }, byte, line);
    answer_byte (request.command, static_cast<guint8> (line.stop_bits), answers);
    return;
  case telnet::kSetControl:
    if (!one_byte)
      break;
    handle_control (byte, answers);
    return;
  case telnet::kFlowControlSuspend:
    suspended_ = true;
    return;
  case telnet::kFlowControlResume:
    if (suspended_) {
      // The flag must be cleared before the push, or push_device_data () would put the bytes
      // straight back into held_. The swap empties held_ first, so nothing is sent twice.
      suspended_ = false;
      std::vector<guint8> held;
      held.swap (held_);
      push_device_data (held.data (), held.size ());
    }
    return;
  case telnet::kSetLineStateMask:
    if (!one_byte)
      break;
    line_state_mask_ = byte;
    answer_byte (request.command, byte, answers);
    // A mask going to or from zero can stop or start the watching, so the choice is made again
    // after each change.
    update_poll ();
    return;
  case telnet::kSetModemStateMask:
    if (!one_byte)
      break;
    modem_state_mask_ = byte;
    answer_byte (request.command, byte, answers);
    update_poll ();
    return;
  case telnet::kPurgeData: {
    if (!one_byte || byte < 1 || byte > 3)
      break;
    // 1 purges input, 2 output and 3 both: for 3 neither comparison excludes a direction.
    const bool input = byte != 2;
    const bool output = byte != 1;
    // Data held for this client is its own to drop; the device's buffers
    // hold the lock holder's bytes while another client has the lock.
    if (input)
      held_.clear ();
    if (!locked_out ("purge")) {
      // Unlike a purge skipped because of the lock, one that the device fails gets no answer at
      // all.
      if (!host_.device ().purge (input, output)) {
        refusals.log (LOG_WARNING, "client %u: purge %u not done by the device", id (), byte);
        return;
      }
    }
    answer_byte (request.command, byte, answers);
    return;
  }
  default:
    break;
  }
  ignored_input.log (LOG_INFO,
                     "client %u: ignored COM-PORT-OPTION command %u with %zu bytes of value", id (),
                     request.command, value.size ());
}

void Rfc2217Connection::handle_control (guint8 value, std::vector<guint8> &answers)
{
  const guint8 command = telnet::kSetControl;
  Device &device = host_.device ();
  Device::Line line;
  // Both flags are assigned each time, so choosing one kind of flow control switches the other
  // off, and kFlowNone clears both.
  const auto set_flow = [] (Device::Line &l, gint flow) {
    l.rtscts = flow == kFlowHardware;
    l.xonxoff = flow == kFlowXonXoff;
  };
  switch (value) {
  case kFlowNone:
  case kFlowXonXoff:
  case kFlowHardware:
    change_line ("flow control", set_flow, value, line);
    answer_byte (command, outbound_flow (line), answers);
    return;
  // The inbound values lie 13 above the outbound ones in the same order, so 16 (kInboundHardware)
  // becomes 3 (kFlowHardware) and set_flow serves both.
  case kInboundNone:
  case kInboundXonXoff:
  case kInboundHardware:
    // The line settings control both directions together.
    change_line ("flow control", set_flow, value - (kInboundNone - kFlowNone), line);
    answer_byte (command, inbound_flow (line), answers);
    return;
  // The line settings have no field for DCD or DSR flow control, so those two requests change
  // nothing and are answered like the query.
  case kFlowQuery:
  case kFlowDcd:
  case kFlowDsr:
    read_line (line);
    answer_byte (command, outbound_flow (line), answers);
    return;
  case kInboundQuery:
  case kInboundDtr:
    read_line (line);
    answer_byte (command, inbound_flow (line), answers);
    return;
  case kBreakOn:
  case kBreakOff:
    if (!locked_out ("BREAK")) {
      // break_on_ records a BREAK that this client itself started, and only once the device
      // accepted it; the destructor uses it to decide whether to end the BREAK.
      if (device.set_break (value == kBreakOn))
        break_on_ = value == kBreakOn;
      else
        refusals.log (LOG_WARNING, "client %u: BREAK not changed by the device", id ());
    }
    // The answer comes from the device's state, not from the request, so a locked or failed change
    // reports what is really set.
    [[fallthrough]];
  case kBreakQuery:
    answer_byte (command, device.break_on () ? kBreakOn : kBreakOff, answers);
    return;
  case kDtrOn:
  case kDtrOff:
  case kRtsOn:
  case kRtsOff: {
    const bool dtr = value == kDtrOn || value == kDtrOff;
    const bool on = value == kDtrOn || value == kRtsOn;
    if (!locked_out (dtr ? "DTR" : "RTS")
        && !device.set_modem_bit (dtr ? TIOCM_DTR : TIOCM_RTS, on))
      refusals.log (LOG_WARNING, "client %u: the device has no %s line to change", id (),
                    dtr ? "DTR" : "RTS");
    // Turned into the matching query so that the code below reads the line back and answers with
    // its real state, even when the change was refused.
    value = dtr ? kDtrQuery : kRtsQuery;
  }
    [[fallthrough]];
  case kDtrQuery:
  case kRtsQuery: {
    const bool dtr = value == kDtrQuery;
    int bits = 0;
    const bool raised = device.modem_bits (bits) && (bits & (dtr ? TIOCM_DTR : TIOCM_RTS));
    // A device without modem-control lines has neither line raised.
    answer_byte (command, dtr ? (raised ? kDtrOn : kDtrOff) : (raised ? kRtsOn : kRtsOff), answers);
    return;
  }
  default:
    ignored_input.log (LOG_INFO, "client %u: ignored SET-CONTROL value %u", id (), value);
    return;
  }
}

// Brings the watching in line with the masks, the option state and the device. It can be called
// repeatedly: a wait or timer that is already running and still wanted is kept.
void Rfc2217Connection::update_poll ()
{
  Device &device = host_.device ();
  int bits = 0;
  // Reading the bits here only tests whether the device has modem lines; the value itself is not
  // used.
  const bool modem = com_port_seen_ && modem_state_mask_ != 0 && device.modem_bits (bits);
  const bool errors = com_port_seen_ && line_state_mask_ != 0;
  // A failed wait is not tried again on this connection; the flag makes the timer below take over
  // the modem lines.
  if (modem_wait_ && modem_wait_->failed ()) {
    modem_wait_.reset ();
    modem_wait_failed_ = true;
  }
  // The callback ends in update_poll () so that a wait which has failed is noticed and replaced by
  // the timer.
  if (modem && !modem_wait_ && !modem_wait_failed_)
    modem_wait_ = std::make_unique<ModemWait> (device.descriptor (), [this] {
      poll_lines (false);
      update_poll ();
    });
  else if (!modem)
    modem_wait_.reset ();
  // Error counters have no wait of their own here, so watching them needs the timer even while a
  // modem wait runs.
  const bool wanted = errors || (modem && !modem_wait_);
  if (wanted && poll_timer_ == 0) {
    poll_timer_ = g_timeout_add (kModemPollMs, on_poll, this);
  } else if (!wanted && poll_timer_ != 0) {
    g_source_remove (poll_timer_);
    poll_timer_ = 0;
  }
}

gboolean Rfc2217Connection::on_poll (gpointer data)
{
  // The timer keeps repeating until update_poll () or the destructor removes it.
  static_cast<Rfc2217Connection *> (data)->poll_lines (false);
  return G_SOURCE_CONTINUE;
}

// Sends NOTIFY-MODEMSTATE when a watched modem line changed (ANNOUNCE:
// the state as it is), and NOTIFY-LINESTATE for watched line errors the
// driver counted since the last look.
void Rfc2217Connection::poll_lines (bool announce)
{
  if (ended ())
    return;
  Device &device = host_.device ();
  std::vector<guint8> notes;
  int bits = 0;
  if (modem_state_mask_ != 0 && device.modem_bits (bits)) {
    guint8 state = 0;
    for (const auto &entry : kModemBits)
      if (bits & entry.device_bit)
        state |= entry.state_bit;
    // A negative value means no reading yet. The first reading therefore sets no change bits and
    // can only be sent as an announcement.
    if (last_modem_bits_ >= 0) {
      const int changed = bits ^ last_modem_bits_;
      if (changed & TIOCM_CTS)
        state |= kDeltaCts;
      if (changed & TIOCM_DSR)
        state |= kDeltaDsr;
      // The ring indicator counts only when it drops: a rise sets its state bit but no change bit,
      // so it causes no notification by itself.
      if ((changed & TIOCM_RI) && !(bits & TIOCM_RI))
        state |= kTrailingRi;
      if (changed & TIOCM_CD)
        state |= kDeltaCd;
    }
    // Example: CTS rises with all other lines low. The state is 0x10 | 0x01 = 0x11, its low half
    // is not zero, and a mask of 0xFF sends 0x11.
    const bool changed = last_modem_bits_ >= 0 && (state & 0x0f) != 0;
    // Stored even if the mask hides the change, so a later look does not report it again.
    last_modem_bits_ = bits;
    if ((announce || changed) && (state & modem_state_mask_) != 0)
      answer_byte (telnet::kNotifyModemState, state & modem_state_mask_, notes);
  }
  serial_icounter_struct counts {};
  if (line_state_mask_ != 0 && device.error_counts (counts)) {
    const guint64 now[4] = { guint64 (counts.brk), guint64 (counts.frame), guint64 (counts.parity),
                             guint64 (counts.overrun) };
    guint8 state = 0;
    // The first reading only sets the baseline, so errors counted before this client began
    // watching are not reported. If the framing count then goes from 3 to 4, index 1 differs and
    // sets 0x08. The order of the counters must match kLineErrorBits.
    for (int i = 0; i < 4; i++)
      if (errors_read_ && now[i] != last_errors_[i])
        state |= kLineErrorBits[i];
    std::copy (std::begin (now), std::end (now), last_errors_);
    errors_read_ = true;
    if ((state & line_state_mask_) != 0)
      answer_byte (telnet::kNotifyLineState, state & line_state_mask_, notes);
  }
  send (notes);
}

} // namespace portserver
