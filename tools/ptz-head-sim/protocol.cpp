/*
 * Turns raw bytes from the line into motion of a simulated head and into the replies that the head
 * would send. Bytes passed to receive() gather in a pending buffer until they form a whole frame
 * or packet, which is then checked for address and line speed, decoded and applied to the shared
 * head object. The head is advanced to the present before a command acts on it, so that old motion
 * is settled at the old rates. The Pelco engine replies to position queries alone, while the VISCA
 * engine acknowledges commands and reports the end of longer motions later, from receive() or
 * tick(). Each frame that is decoded or rejected also goes, with its meaning, into a short
 * history.
 */
#include "protocol.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "sim_log.h"

namespace headsim {

namespace {

// One table serves both directions of the name lookup, so a protocol added here is known to
// protocol_from_name() and protocol_name() alike.
constexpr struct {
  const char *name;
  Protocol protocol;
} kProtocolNames[] = {
  { "pelco-d", Protocol::PelcoD },
  { "pelco-p", Protocol::PelcoP },
  { "visca", Protocol::Visca },
};

// Upper bound of the history that record() keeps; older entries fall out first.
constexpr size_t kRecentFrames = 16;

// The attribute stands on a separate declaration because GCC does not accept it on a function
// definition. It makes the compiler check the arguments against the pattern.
std::string format (const char *pattern, ...) G_GNUC_PRINTF (1, 2);
std::string format (const char *pattern, ...)
{
  // GLib allocates a buffer of the needed length, so no text is cut off; the buffer is copied into
  // the string and then released with g_free().
  va_list args;
  va_start (args, pattern);
  gchar *text = g_strdup_vprintf (pattern, args);
  va_end (args);
  std::string out (text);
  g_free (text);
  return out;
}

} // namespace

// The match is exact and case-sensitive, and NAME must not be null. On failure *PROTOCOL keeps its
// old value, so the caller has to look at the result first.
bool protocol_from_name (const char *name, Protocol *protocol)
{
  for (const auto &entry : kProtocolNames)
    if (std::strcmp (entry.name, name) == 0) {
      *protocol = entry.protocol;
      return true;
    }
  return false;
}

// The result is a string literal, which stays valid for the whole run and must not be freed.
const char *protocol_name (Protocol protocol)
{
  for (const auto &entry : kProtocolNames)
    if (entry.protocol == protocol)
      return entry.name;
  return "unknown";
}

// Sums the five bytes between the sync byte and the check byte, modulo 256. The bytes add up as
// int and the cast drops the carry: 01 00 51 00 00 gives 52, while F0 20 00 00 00 gives 10.
guint8 pelco_d_check (const guint8 *frame)
{
  return static_cast<guint8> (frame[1] + frame[2] + frame[3] + frame[4] + frame[5]);
}

std::vector<guint8> pelco_d_frame (guint8 address, guint8 command1, guint8 command2, guint8 data1,
                                   guint8 data2)
{
  // The last byte is a placeholder. The check does not read it, so it can be computed on the frame
  // in place.
  std::vector<guint8> frame = { 0xFF, address, command1, command2, data1, data2, 0 };
  frame[6] = pelco_d_check (frame.data ());
  return frame;
}

// XOR of everything before the check byte, the sync byte and the end byte AF included. For A0 00
// 00 51 00 00 AF this is 5E.
guint8 pelco_p_check (const guint8 *frame)
{
  guint8 check = 0;
  for (size_t i = 0; i < kPelcoPSize - 1; i++)
    check ^= frame[i];
  return check;
}

// ADDRESS_BYTE goes on the wire as it is; the caller has already made the shift to numbering from
// zero.
std::vector<guint8> pelco_p_frame (guint8 address_byte, guint8 data1, guint8 data2, guint8 data3,
                                   guint8 data4)
{
  std::vector<guint8> frame = { 0xA0, address_byte, data1, data2, data3, data4, 0xAF, 0 };
  frame[7] = pelco_p_check (frame.data ());
  return frame;
}

// Appends four bytes with the highest nibble first and the upper half of each byte zero. The value
// goes through its unsigned form so that the shifts work on plain bits: -2 is FFFE and becomes 0F
// 0F 0F 0E.
void visca_put_nibbles (std::vector<guint8> &out, gint16 value)
{
  const guint16 bits = static_cast<guint16> (value);
  for (int shift = 12; shift >= 0; shift -= 4)
    out.push_back (static_cast<guint8> ((bits >> shift) & 0x0F));
}

// Inverse of visca_put_nibbles(): 0F 0F 0F 0E gives -2. The upper halves are masked off here, so a
// caller that wants to reject them must test with nibbles_ok() beforehand.
gint16 visca_nibbles (const guint8 *four)
{
  const guint16 bits = static_cast<guint16> ((four[0] & 0x0F) << 12 | (four[1] & 0x0F) << 8
                                             | (four[2] & 0x0F) << 4 | (four[3] & 0x0F));
  return static_cast<gint16> (bits);
}

// Without an override, time passing moves the head but produces no replies; the Pelco engine uses
// it this way.
std::vector<Answer> Engine::tick (gint64 now_us)
{
  head.advance (now_us);
  return {};
}

void Engine::record (gint64 now_us, bool sent, const std::vector<guint8> &bytes,
                     const std::string &meaning)
{
  // Newest at the back, oldest at the front. The bytes are stored as text, so an entry does not
  // depend on the receive buffer.
  recent_.push_back ({ now_us, sent, hex (bytes), meaning });
  while (recent_.size () > kRecentFrames)
    recent_.pop_front ();
}

// Each call that returns true uses up one of the commands to be refused. Call it just once for a
// command, and after the tests for address and the like, or frames meant for other heads would use
// up the count.
bool Engine::take_busy ()
{
  if (busy_left <= 0)
    return false;
  busy_left--;
  return true;
}

namespace {

// ---- Pelco-D and Pelco-P: one command set in two framings ----

// Extended commands (command 2 odd, with command 1 zero).
constexpr guint8 kSetPreset = 0x03;
constexpr guint8 kClearPreset = 0x05;
constexpr guint8 kGoToPreset = 0x07;
constexpr guint8 kSetZoomSpeed = 0x25;
constexpr guint8 kSetPanPosition = 0x4B;
constexpr guint8 kSetTiltPosition = 0x4D;
constexpr guint8 kSetZoomPosition = 0x4F;
// Each query has its response eight higher: 51 is answered by 59, 53 by 5B and 55 by 5D.
constexpr guint8 kQueryPan = 0x51;
constexpr guint8 kQueryTilt = 0x53;
constexpr guint8 kQueryZoom = 0x55;
constexpr guint8 kPanResponse = 0x59;
constexpr guint8 kTiltResponse = 0x5B;
constexpr guint8 kZoomResponse = 0x5D;

// Standard command 2 bits.
constexpr guint8 kPanRight = 0x02;
constexpr guint8 kPanLeft = 0x04;
constexpr guint8 kTiltUp = 0x08;
constexpr guint8 kTiltDown = 0x10;
constexpr guint8 kZoomTele = 0x20;
constexpr guint8 kZoomWide = 0x40;

// Pan endless, tilt -90..+90 degrees, zoom 0 (wide) to 65535 (tele).
constexpr double kPelcoTiltLimit = 9000.0;
// In order: endless pan, lowest and highest pan, lowest and highest tilt, highest zoom. Angles are
// in hundredths of a degree.
constexpr HeadLimits kPelcoLimits
    = { true, 0, kFullTurn, -kPelcoTiltLimit, kPelcoTiltLimit, 65535.0 };
constexpr guint8 kMaxSpeed = 0x3F;
constexpr double kDegreePerStep = 100.0; // speed step 1 = 1 degree/s
constexpr double kPanTurbo = 10000.0;    // speed 0x40 and above: 100 degrees/s
constexpr double kZoomStep = 16384.0;    // per zoom-speed step (0..3) and second

// On the wire an angle is an unsigned value modulo one turn, so -10.00
// degrees of tilt is 35000.
guint16 wire_angle (double hundredths)
{
  // Rounding comes before the modulo, so 35999.6 becomes 36000 and then 0 and not the invalid
  // 36000. The remainder of a negative number is negative in C++, hence the correction below.
  long long value = std::llround (hundredths);
  value %= 36000;
  if (value < 0)
    value += 36000;
  return static_cast<guint16> (value);
}

// Values from half a turn up stand for negative angles: 27000 is -90.00 degrees. The value is not
// checked here, so callers must refuse 36000 and above themselves.
double angle_from_wire (guint16 value) { return value >= 18000 ? value - kFullTurn : value; }

// 20 hex gives 3200, which is 32 degrees/s; 3F gives 63 degrees/s and from 40 on it jumps to 100.
double pan_speed (guint8 data) { return data > kMaxSpeed ? kPanTurbo : data * kDegreePerStep; }

// Tilt has no turbo step: speeds above 3F are held at 63 degrees/s.
double tilt_speed (guint8 data) { return (data > kMaxSpeed ? kMaxSpeed : data) * kDegreePerStep; }

// Serves both framings. The differences lie in the small helpers for size, sync byte, address byte
// and check, and the command handling is common to the two.
class PelcoEngine final : public Engine {
public:
  PelcoEngine (Protocol protocol, int address, gint64 now_us)
      : Engine (kPelcoLimits, now_us), protocol_ (protocol), address_ (address)
  {}

  Protocol protocol () const override { return protocol_; }
  int address () const override { return address_; }

  // BYTES may hold part of a frame, one frame or several. An incomplete tail stays in pending_ for
  // the next call, and the answers are in the order of the frames.
  std::vector<Answer> receive (const guint8 *bytes, size_t count, gint64 now_us) override
  {
    std::vector<Answer> answers;
    pending_.insert (pending_.end (), bytes, bytes + count);
    parse_pending (now_us, answers);
    return answers;
  }

  // Both framings end in their check byte.
  void corrupt (Answer &answer) const override
  {
    // Turning over all eight bits always gives a different value, so the check is sure to fail at
    // the receiver.
    if (!answer.bytes.empty ())
      answer.bytes.back () ^= 0xFF;
  }

private:
  bool pelco_p () const { return protocol_ == Protocol::PelcoP; }
  size_t frame_size () const { return pelco_p () ? kPelcoPSize : kPelcoDSize; }
  guint8 sync () const { return pelco_p () ? 0xA0 : 0xFF; }
  // Pelco-P numbers its heads from zero on the wire.
  guint8 address_byte () const
  {
    return static_cast<guint8> (pelco_p () ? address_ - 1 : address_);
  }
  bool check_matches (const guint8 *frame) const
  {
    // Pelco-P has a fixed end byte as well, and a frame without it is rejected even when its XOR
    // is right.
    if (pelco_p ())
      return frame[6] == 0xAF && pelco_p_check (frame) == frame[7];
    return pelco_d_check (frame) == frame[6];
  }

  // A response is an ordinary frame with command 1 zero, the response code as command 2 and the
  // value split over the data bytes, high byte first. It carries this head's own address.
  Answer answer (guint8 command2, guint16 value, const char *what) const
  {
    // 35000 is 88B8 hex, so high is 88 and low is B8.
    const guint8 high = static_cast<guint8> (value >> 8), low = static_cast<guint8> (value & 0xFF);
    Answer out;
    out.bytes = pelco_p () ? pelco_p_frame (address_byte (), 0x00, command2, high, low)
                           : pelco_d_frame (address_byte (), 0x00, command2, high, low);
    out.meaning = format ("%s %u", what, value);
    return out;
  }

  // Takes every whole frame from the pending bytes.  A frame starts at a
  // sync byte; bytes before one are dropped, and a sync byte whose frame
  // fails the check is dropped alone, so the next sync byte (which may
  // lie inside the rejected frame) starts the search again.
  void parse_pending (gint64 now_us, std::vector<Answer> &answers)
  {
    auto &bytes = pending_;
    const size_t size = frame_size ();
    size_t start = 0;
    while (true) {
      while (start < bytes.size () && bytes[start] != sync ())
        start++;
      // START does not pass the end of the buffer, so the unsigned subtraction cannot wrap. Too
      // few bytes means that the rest is still on its way.
      if (bytes.size () - start < size)
        break;
      // Points into pending_. Used bytes are therefore erased after the loop and not frame by
      // frame, and nothing called from here may change pending_.
      const guint8 *frame = bytes.data () + start;
      if (!check_matches (frame)) {
        log_line ("bad checksum, frame %s ignored", hex (frame, size).c_str ());
        record (now_us, false, std::vector<guint8> (frame, frame + size), "bad checksum, ignored");
        // With FF FF 01 ..., where the first FF is noise, moving on by one byte finds the real
        // frame at the second FF; skipping a whole frame size would lose it.
        start++;
        continue;
      }
      handle_frame (frame, now_us, answers);
      start += size;
    }
    if (start > 0) {
      if (start > bytes.size ())
        start = bytes.size ();
      bytes.erase (bytes.begin (), bytes.begin () + static_cast<std::ptrdiff_t> (start));
    }
  }

  void handle_frame (const guint8 *frame, gint64 now_us, std::vector<Answer> &answers)
  {
    const size_t size = frame_size ();
    const std::vector<guint8> bytes (frame, frame + size);
    // The tests run from the outside in: address, line speed, busy. A frame that fails one of the
    // first two does not use up a busy refusal.
    if (frame[1] != address_byte ()) {
      if (verbose)
        log_line ("frame for address %d ignored: %s", pelco_p () ? frame[1] + 1 : frame[1],
                  hex (frame, size).c_str ());
      record (now_us, false, bytes, "for another address, ignored");
      return;
    }
    if (!line_speed_ok ()) {
      log_line ("line speed differs from %d baud; frame %s not understood", required_baud,
                hex (frame, size).c_str ());
      record (now_us, false, bytes, "at the wrong line speed, not understood");
      return;
    }
    if (verbose)
      log_line ("received %s", hex (frame, size).c_str ());
    // A busy Pelco head stays silent: there is no reply, and the controller has no sign that the
    // frame was lost.
    if (take_busy ()) {
      log_line ("busy: frame %s ignored", hex (frame, size).c_str ());
      record (now_us, false, bytes, "ignored while busy");
      return;
    }
    // Must come before the command. A new rate would otherwise also count for the time already
    // gone, and a query would report an old position.
    head.advance (now_us);
    const guint8 command1 = frame[2], command2 = frame[3];
    std::string meaning;
    // The lowest bit of command 2 separates the two command sets; the direction bits begin at 02,
    // so a standard command is even.
    if (command2 & 0x01) {
      if (command1 != 0) {
        log_line ("extended command %02x with command 1 %02x ignored", command2, command1);
        meaning = "extended command with command 1 set, ignored";
      } else {
        meaning = extended_command (command2, frame[4], frame[5], answers);
      }
    } else {
      meaning = standard_command (command1, command2, frame[4], frame[5]);
    }
    record (now_us, false, bytes, meaning);
  }

  // Speed 3 gives 65536 per second, the full range in about one second; speed 0 gives 16384 and
  // takes about four.
  double zoom_rate () const { return kZoomStep * (zoom_speed_ + 1); }

  std::string standard_command (guint8 command1, guint8 command2, guint8 data1, guint8 data2)
  {
    double pan = 0, tilt = 0, zoom = 0;
    const bool right = command2 & kPanRight, left = command2 & kPanLeft;
    const bool up = command2 & kTiltUp, down = command2 & kTiltDown;
    const bool tele = command2 & kZoomTele, wide = command2 & kZoomWide;
    // Two opposite bits cancel out and leave the axis at rate zero instead of favouring one side.
    if (right != left)
      pan = right ? pan_speed (data1) : -pan_speed (data1);
    if (up != down)
      tilt = up ? tilt_speed (data2) : -tilt_speed (data2);
    if (tele != wide)
      zoom = tele ? zoom_rate () : -zoom_rate ();
    // All three axes get a rate from every standard command, so a frame with pan bits alone also
    // halts tilt and zoom. Command 2 = 0A with data 20 and 10 gives pan +32.00 and tilt +16.00
    // degrees/s.
    head.move (head.pan, pan);
    head.move (head.tilt, tilt);
    head.move (head.zoom, zoom);
    std::string meaning;
    // Judged by the rates and not the bits: pan right at speed 0 counts as a stop too.
    if (pan == 0 && tilt == 0 && zoom == 0) {
      log_line ("stop");
      meaning = "stop";
    } else {
      log_line ("move: pan %+.2f, tilt %+.2f degrees/s, zoom %+.0f/s", pan / 100, tilt / 100, zoom);
      meaning = format ("move: pan %+.2f, tilt %+.2f degrees/s, zoom %+.0f/s", pan / 100,
                        tilt / 100, zoom);
    }
    // These bits have no effect on the head, but the motion bits of the same frame are still
    // carried out.
    if (command1 != 0 || (command2 & 0x80))
      log_line ("focus, iris and camera bits %02x %02x ignored", command1, command2 & 0x80);
    return meaning;
  }

  std::string extended_command (guint8 command2, guint8 data1, guint8 data2,
                                std::vector<Answer> &answers)
  {
    // Data 1 is the high byte: 23 28 is 9000, or 90.00 degrees. Presets and the zoom speed use
    // data 2 alone and do not look at data 1.
    const guint16 value = static_cast<guint16> (data1 << 8 | data2);
    switch (command2) {
    case kSetPreset:
    case kClearPreset:
    case kGoToPreset: {
      if (data2 == 0) {
        log_line ("preset 0 does not exist; command %02x ignored", command2);
        return "preset 0, ignored";
      }
      if (command2 == kSetPreset) {
        // Stores where the head is at this moment, even in the middle of a motion; setting a
        // preset again overwrites it.
        head.presets[data2] = head.position ();
        log_line ("preset %d set: pan %.2f, tilt %.2f, zoom %.0f", data2, head.pan.position / 100,
                  head.tilt.position / 100, head.zoom.position);
        return format ("set preset %d", data2);
      }
      if (command2 == kClearPreset) {
        head.presets.erase (data2);
        log_line ("preset %d cleared", data2);
        return format ("clear preset %d", data2);
      }
      // Looked up with find() because operator[] would create the missing preset.
      const auto found = head.presets.find (data2);
      if (found == head.presets.end ()) {
        log_line ("preset %d is not set; go-to ignored", data2);
        return format ("go to preset %d, not set: ignored", data2);
      }
      // Each axis travels at its own rate, so they may arrive at different times. Zoom uses the
      // speed last set with the zoom speed command.
      head.travel_to (head.pan, found->second.pan, kPanTurbo);
      head.travel_to (head.tilt, found->second.tilt, tilt_speed (kMaxSpeed));
      head.travel_to (head.zoom, found->second.zoom, zoom_rate ());
      log_line ("going to preset %d", data2);
      return format ("go to preset %d", data2);
    }
    case kSetZoomSpeed:
      if (data2 > 3) {
        log_line ("zoom speed %d out of range 0-3; ignored", data2);
        return "zoom speed out of range, ignored";
      }
      // Taken up by the next zoom command; a zoom already running keeps the rate it was started
      // with.
      zoom_speed_ = data2;
      log_line ("zoom speed %d", data2);
      return format ("zoom speed %d", data2);
    case kSetPanPosition:
      if (value >= 36000) {
        log_line ("pan position %u out of range 0-35999; ignored", value);
        return "pan position out of range, ignored";
      }
      head.travel_to (head.pan, value, kPanTurbo);
      log_line ("pan to %.2f degrees", value / 100.0);
      return format ("pan to %.2f degrees", value / 100.0);
    case kSetTiltPosition: {
      const double angle = angle_from_wire (value);
      // Both tests are needed. 36000 would turn into angle 0 and pass the limit, so the raw value
      // is tested as well; the second test refuses the gap from 9001 to 26999.
      if (value >= 36000 || std::fabs (angle) > kPelcoTiltLimit) {
        log_line ("tilt position %u out of range; ignored", value);
        return "tilt position out of range, ignored";
      }
      head.travel_to (head.tilt, angle, tilt_speed (kMaxSpeed));
      log_line ("tilt to %.2f degrees", angle / 100);
      return format ("tilt to %.2f degrees", angle / 100);
    }
    case kSetZoomPosition:
      head.travel_to (head.zoom, value, zoom_rate ());
      log_line ("zoom to %u", value);
      return format ("zoom to %u", value);
    case kQueryPan:
      answers.push_back (answer (kPanResponse, wire_angle (head.pan.position), "pan position"));
      return "query pan";
    case kQueryTilt:
      answers.push_back (answer (kTiltResponse, wire_angle (head.tilt.position), "tilt position"));
      return "query tilt";
    case kQueryZoom:
      // The zoom range ends at 65535, the largest value that fits the 16 bits of the response.
      answers.push_back (answer (
          kZoomResponse, static_cast<guint16> (std::lround (head.zoom.position)), "zoom position"));
      return "query zoom";
    default:
      log_line ("extended command %02x not supported; ignored", command2);
      return format ("extended command %02X not supported, ignored", command2);
    }
  }

  Protocol protocol_;
  int address_;
  // Starts at the fastest of the four speeds.
  int zoom_speed_ = 3;
  std::vector<guint8> pending_; // bytes received, not yet a whole frame
};

// ---- VISCA ----

constexpr HeadLimits kViscaLimits = { false,
                                      -kViscaPanLimit *kViscaHundredthsPerStep,
                                      kViscaPanLimit *kViscaHundredthsPerStep,
                                      kViscaTiltMinimum *kViscaHundredthsPerStep,
                                      kViscaTiltMaximum *kViscaHundredthsPerStep,
                                      static_cast<double> (kViscaZoomMaximum) };
// Counts the header and the terminator too, and also bounds what may gather in the buffer without
// a terminator.
constexpr size_t kViscaMaxPacket = 16;
constexpr guint8 kViscaEnd = 0xFF;
constexpr guint8 kViscaBroadcast = 0x88;
constexpr int kViscaSockets = 2;
// Pan speed 01-18 at 5 degrees/s per step, tilt speed 01-14 at 4.5.
constexpr guint8 kViscaPanSpeedMax = 0x18;
// 14 hex is 20 steps, so full tilt speed is 90 degrees/s; full pan speed is 24 steps or 120
// degrees/s.
constexpr guint8 kViscaTiltSpeedMax = 0x14;
constexpr double kViscaPanRatePerStep = 500.0;
constexpr double kViscaTiltRatePerStep = 450.0;
// Zoom speed 0-7: (speed + 1) / 8 of the range per second; the standard
// tele and wide commands run at speed 3, direct positions at speed 7.
constexpr double kViscaZoomRatePerStep = kViscaZoomMaximum / 8.0;
// Speed 3 covers half of the range in a second, speed 7 all of it.
constexpr int kViscaZoomStandardSpeed = 3;
constexpr int kViscaZoomDirectSpeed = 7;
constexpr int kViscaMemories = 0x80;

// What a command moves, for the socket that waits for it to end.
enum Axes { kNoAxes = 0, kPanTiltAxes = 1, kZoomAxis = 2, kAllAxes = 3 };

// Rounds to the nearest step, since a head in motion is usually between two steps; a plain cast
// would cut towards zero.
int steps_from (double hundredths)
{
  return static_cast<int> (std::lround (hundredths / kViscaHundredthsPerStep));
}

// Commands that take time occupy one of two sockets until their axes come to rest. The axes of
// occupied sockets do not overlap, because command() cancels an older command on the same axes
// before it stores the new one.
class ViscaEngine final : public Engine {
public:
  ViscaEngine (int address, gint64 now_us) : Engine (kViscaLimits, now_us), address_ (address) {}

  Protocol protocol () const override { return Protocol::Visca; }
  int address () const override { return address_; }

  std::vector<Answer> receive (const guint8 *bytes, size_t count, gint64 now_us) override
  {
    std::vector<Answer> answers;
    pending_.insert (pending_.end (), bytes, bytes + count);
    parse_pending (now_us, answers);
    // Comes after parsing, so a command whose axes are already at rest gets its completion in the
    // same batch, behind its acknowledgement.
    complete_ended (answers);
    return answers;
  }

  std::vector<Answer> tick (gint64 now_us) override
  {
    std::vector<Answer> answers;
    // Must precede complete_ended(), which would otherwise judge the axes by their state at the
    // last call.
    head.advance (now_us);
    complete_ended (answers);
    return answers;
  }

  // True while a started command still owes its completion, that is, while tick() may yet produce
  // an answer.
  bool waiting () const override
  {
    for (const auto &socket : sockets_)
      if (socket.axes != kNoAxes)
        return true;
    return false;
  }

  // VISCA carries no check byte: the byte before the terminator is
  // changed instead, which a driver sees as a wrong reply.
  void corrupt (Answer &answer) const override
  {
    // The terminator is left alone, so the packet still has its proper end: 90 41 FF becomes 90 40
    // FF.
    if (answer.bytes.size () >= 2)
      answer.bytes[answer.bytes.size () - 2] ^= 0x01;
  }

private:
  struct Socket {
    // Doubles as the mark for a free socket: kNoAxes means that nothing is waiting here.
    int axes = kNoAxes; // what the command in this socket waits for
    std::string meaning;
  };

  // The head's address with the top bit set, in the upper half of the byte: head 1 replies with
  // 90, head 7 with F0.
  guint8 reply_header () const { return static_cast<guint8> ((address_ + 8) << 4); }

  Answer reply (std::vector<guint8> body, std::string meaning) const
  {
    Answer out;
    out.bytes.reserve (body.size () + 2);
    out.bytes.push_back (reply_header ());
    for (const guint8 byte : body)
      out.bytes.push_back (byte);
    out.bytes.push_back (kViscaEnd);
    out.meaning = std::move (meaning);
    return out;
  }

  Answer syntax_error () const { return reply ({ 0x60, 0x02 }, "syntax error"); }
  Answer buffer_full () const { return reply ({ 0x60, 0x03 }, "command buffer full"); }

  bool axes_idle (int axes) const
  {
    // Pan and tilt count as one motion: as long as either moves, the pair is not idle.
    if ((axes & kPanTiltAxes) && (head.pan.busy () || head.tilt.busy ()))
      return false;
    if ((axes & kZoomAxis) && head.zoom.busy ())
      return false;
    return true;
  }

  void complete_ended (std::vector<Answer> &answers)
  {
    for (int i = 0; i < kViscaSockets; i++) {
      Socket &socket = sockets_[i];
      if (socket.axes == kNoAxes || !axes_idle (socket.axes))
        continue;
      // Index 0 is socket 1, so its completion is 51. The text is built from the socket's meaning,
      // and the socket may be freed only after that.
      answers.push_back (
          reply ({ static_cast<guint8> (0x51 + i) },
                 format ("completion, socket %d: %s ended", i + 1, socket.meaning.c_str ())));
      socket = Socket ();
    }
  }

  // Packets end in FF; a byte with the top bit set starts one.  Bytes
  // before a start byte are noise and dropped.
  void parse_pending (gint64 now_us, std::vector<Answer> &answers)
  {
    auto &bytes = pending_;
    while (!bytes.empty ()) {
      size_t start = 0;
      // FF has its top bit set too but is a terminator, so it has to be left out as a start byte;
      // stray terminators are dropped with the noise.
      while (start < bytes.size () && (!(bytes[start] & 0x80) || bytes[start] == kViscaEnd))
        start++;
      if (start > 0) {
        log_line ("bytes %s outside a packet ignored", hex (bytes.data (), start).c_str ());
        bytes.erase (bytes.begin (), bytes.begin () + static_cast<std::ptrdiff_t> (start));
        continue;
      }
      size_t end = 0;
      while (end < bytes.size () && bytes[end] != kViscaEnd)
        end++;
      if (end == bytes.size ()) {
        // An unfinished packet may wait for more bytes up to the limit. Beyond it the buffer is
        // emptied, and the rest of that packet is later dropped as noise up to the next start
        // byte.
        if (bytes.size () > kViscaMaxPacket) {
          too_long (bytes, now_us, answers);
          bytes.clear ();
        }
        return;
      }
      // Copied out before the erase below, which would invalidate anything that points into the
      // buffer.
      const std::vector<guint8> packet (bytes.begin (),
                                        bytes.begin () + static_cast<std::ptrdiff_t> (end + 1));
      bytes.erase (bytes.begin (), bytes.begin () + static_cast<std::ptrdiff_t> (end + 1));
      if (packet.size () > kViscaMaxPacket)
        too_long (packet, now_us, answers);
      else
        handle_packet (packet, now_us, answers);
    }
  }

  // PACKET must hold more than kViscaMaxPacket bytes, as both callers make sure, because that many
  // are read for the log and the history.
  void too_long (const std::vector<guint8> &packet, gint64 now_us, std::vector<Answer> &answers)
  {
    log_line ("packet of more than %zu bytes from %s ignored", kViscaMaxPacket,
              hex (packet.data (), kViscaMaxPacket).c_str ());
    record (now_us, false, std::vector<guint8> (packet.begin (), packet.begin () + kViscaMaxPacket),
            "longer than 16 bytes, ignored");
    // The header's lower half names the receiver; a head that is not meant stays silent, so two
    // heads on one line do not reply at once.
    if ((packet[0] & 0x0F) == address_)
      answers.push_back (reply ({ 0x60, 0x01 }, "message length error"));
  }

  void handle_packet (const std::vector<guint8> &packet, gint64 now_us,
                      std::vector<Answer> &answers)
  {
    const guint8 header = packet[0];
    const std::string text = hex (packet);
    if ((header & 0xF0) != 0x80) {
      log_line ("packet %s not from controller 0 ignored", text.c_str ());
      record (now_us, false, packet, "not from controller 0, ignored");
      return;
    }
    // Has to come before the address test: 88 carries receiver 8, which would otherwise be taken
    // for another head.
    if (header == kViscaBroadcast) {
      broadcast (packet, now_us, answers);
      return;
    }
    if ((header & 0x0F) != address_) {
      if (verbose)
        log_line ("packet for address %d ignored: %s", header & 0x0F, text.c_str ());
      record (now_us, false, packet, "for another address, ignored");
      return;
    }
    if (!line_speed_ok ()) {
      log_line ("line speed differs from %d baud; packet %s not understood", required_baud,
                text.c_str ());
      record (now_us, false, packet, "at the wrong line speed, not understood");
      return;
    }
    if (verbose)
      log_line ("received %s", text.c_str ());
    head.advance (now_us);
    // the message between the header and the terminator
    const guint8 *body = packet.data () + 1;
    // A packet starts with a byte other than FF and ends in FF, so it has at least two bytes and
    // the subtraction cannot wrap. 81 01 06 04 FF leaves a body of three bytes; 81 FF leaves none
    // and ends as a syntax error.
    const size_t length = packet.size () - 2;
    std::string meaning;
    if (length == 1 && (body[0] & 0xF0) == 0x20)
      meaning = cancel (body[0] & 0x0F, answers);
    else if (length >= 1 && body[0] == 0x01)
      meaning = command (body, length, answers);
    else if (length >= 1 && body[0] == 0x09)
      meaning = inquiry (body, length, answers);
    else {
      answers.push_back (syntax_error ());
      meaning = "not a command, an inquiry or a cancel: syntax error";
    }
    // The log line depends on the wording: command() and inquiry() must keep "syntax error" in the
    // text they return.
    if (meaning.find ("syntax error") != std::string::npos)
      log_line ("packet %s: syntax error", text.c_str ());
    record (now_us, false, packet, meaning);
  }

  void broadcast (const std::vector<guint8> &packet, gint64 now_us, std::vector<Answer> &answers)
  {
    const std::string text = hex (packet);
    if (packet.size () == 4 && packet[1] == 0x30 && packet[2] >= 1 && packet[2] <= 7) {
      // Each head takes the number it receives and hands on the next one. 88 30 01 FF makes this
      // head 1 and sends on 88 30 02 FF; later replies use the new address.
      address_ = packet[2];
      Answer next;
      next.bytes = { kViscaBroadcast, 0x30, static_cast<guint8> (address_ + 1), kViscaEnd };
      next.meaning = format ("address set: passed on, next head %d", address_ + 1);
      answers.push_back (next);
      log_line ("address set: head at address %d", address_);
      record (now_us, false, packet, format ("address set: this head is %d", address_));
      return;
    }
    if (packet.size () == 5 && packet[1] == 0x01 && packet[2] == 0x00 && packet[3] == 0x01) {
      clear_sockets ();
      Answer passed;
      passed.bytes = packet;
      passed.meaning = "IF_Clear broadcast passed on";
      answers.push_back (passed);
      log_line ("command buffers cleared");
      record (now_us, false, packet, "IF_Clear broadcast");
      return;
    }
    log_line ("broadcast %s not understood; ignored", text.c_str ());
    record (now_us, false, packet, "broadcast not understood, ignored");
  }

  // Forgets the waiting commands without a completion or cancellation reply. The motion itself is
  // not touched and goes on.
  void clear_sockets ()
  {
    for (auto &socket : sockets_)
      socket = Socket ();
  }

  // NUMBER is the lower half of a byte, 0 to 15. 81 21 FF cancels socket 1, and head 1 replies 90
  // 61 04 FF.
  std::string cancel (int number, std::vector<Answer> &answers)
  {
    const guint8 code = static_cast<guint8> (0x60 + number);
    // The range is tested first, so that the array is not read outside its two sockets.
    if (number < 1 || number > kViscaSockets || sockets_[number - 1].axes == kNoAxes) {
      answers.push_back (reply ({ code, 0x05 }, format ("no command in socket %d", number)));
      return format ("cancel socket %d: empty", number);
    }
    Socket &socket = sockets_[number - 1];
    // Stopping needs the socket's axes and the reply needs its meaning, so the socket is cleared
    // last.
    stop_axes (socket.axes);
    answers.push_back (
        reply ({ code, 0x04 }, format ("socket %d: %s canceled", number, socket.meaning.c_str ())));
    socket = Socket ();
    log_line ("socket %d canceled", number);
    return format ("cancel socket %d", number);
  }

  void stop_axes (int axes)
  {
    if (axes & kPanTiltAxes) {
      head.pan.stop ();
      head.tilt.stop ();
    }
    if (axes & kZoomAxis)
      head.zoom.stop ();
  }

  // A parsed command: what it moves, whether its completion waits for
  // the motion to end, and what it does.
  struct Action {
    std::string meaning;
    // Decides three things in command(): which socket is taken, which waiting commands are
    // replaced, and which axes must come to rest before the completion.
    int axes = kNoAxes;
    // If false, the completion follows the acknowledgement at once, even when the axes keep
    // moving, as after a zoom or drive command.
    bool waits = false;
    bool needs_power = true;
    // Set for a well-formed command that the head cannot obey, which gets another reply than a
    // syntax error. It must point to a string literal, since nobody frees it.
    const char *refusal = nullptr; // why it cannot run now
    // May stay empty when refusal is set. Calling an empty std::function throws, so command()
    // tests the refusal first.
    std::function<void ()> run;
  };

  // The data bytes of a position use their lower half alone; a set upper half makes the command a
  // syntax error.
  static bool nibbles_ok (const guint8 *bytes, size_t count)
  {
    for (size_t i = 0; i < count; i++)
      if (bytes[i] & 0xF0)
        return false;
    return true;
  }

  // Fills ACTION from BODY (01 ...); false when the bytes are no command.
  bool parse_command (const guint8 *body, size_t length, Action &action)
  {
    // Wants the exact total length as well as the leading bytes. Once it holds, the bytes up to
    // TOTAL can be read without further tests.
    auto is = [&] (std::initializer_list<guint8> prefix, size_t total) {
      if (length != total || prefix.size () > length)
        return false;
      size_t i = 0;
      for (guint8 byte : prefix)
        if (body[i++] != byte)
          return false;
      return true;
    };
    if (is ({ 0x01, 0x04, 0x00 }, 4) && (body[3] == 0x02 || body[3] == 0x03)) {
      const bool on = body[3] == 0x02;
      action.meaning = on ? "power on" : "power off";
      // Without this a head that is off could not be switched on again.
      action.needs_power = false;
      // Switching off stops all axes, so it claims them all and thereby cancels the commands that
      // wait for them. Switching on moves nothing.
      action.axes = on ? kNoAxes : kAllAxes;
      action.run = [this, on] {
        head.power = on;
        if (!on)
          head.stop_all ();
      };
      return true;
    }
    if (is ({ 0x01, 0x04, 0x07 }, 4)) {
      const guint8 code = body[3];
      int direction = 0, speed = kViscaZoomStandardSpeed;
      if (code == 0x00)
        direction = 0;
      else if (code == 0x02 || code == 0x03)
        direction = code == 0x02 ? 1 : -1;
      else if ((code & 0xF0) == 0x20 || (code & 0xF0) == 0x30) {
        // 20-27 is tele and 30-37 wide, with the speed in the lower half. 25 is tele at speed 5,
        // or 6/8 of the range per second.
        if ((code & 0x0F) > 7)
          return false;
        direction = (code & 0xF0) == 0x20 ? 1 : -1;
        speed = code & 0x0F;
      } else
        return false;
      action.axes = kZoomAxis;
      action.meaning = direction == 0
                           ? "zoom stop"
                           : format ("zoom %s at speed %d", direction > 0 ? "tele" : "wide", speed);
      action.run = [this, direction, speed] {
        head.move (head.zoom, direction * kViscaZoomRatePerStep * (speed + 1));
      };
      return true;
    }
    if (is ({ 0x01, 0x04, 0x47 }, 7)) {
      if (!nibbles_ok (body + 3, 4))
        return false;
      // Taken back to unsigned: 8000 hex would otherwise be -32768 and slip past the upper limit
      // below.
      const int value = static_cast<guint16> (visca_nibbles (body + 3));
      action.axes = kZoomAxis;
      action.waits = true;
      action.meaning = format ("zoom to %d", value);
      if (value > kViscaZoomMaximum)
        action.refusal = "zoom position beyond 4000";
      action.run = [this, value] {
        head.travel_to (head.zoom, value, kViscaZoomRatePerStep * (kViscaZoomDirectSpeed + 1));
      };
      return true;
    }
    if (is ({ 0x01, 0x04, 0x3F }, 5)) {
      const guint8 what = body[3], memory = body[4];
      if (what > 2 || memory >= kViscaMemories)
        return false;
      if (what == 0) {
        action.meaning = format ("reset memory %d", memory);
        action.run = [this, memory] { head.presets.erase (memory); };
      } else if (what == 1) {
        action.meaning = format ("set memory %d", memory);
        action.run = [this, memory] { head.presets[memory] = head.position (); };
      } else {
        action.meaning = format ("recall memory %d", memory);
        action.axes = kAllAxes;
        action.waits = true;
        const auto found = head.presets.find (memory);
        // An unset memory is well-formed and therefore refused, not a syntax error. run stays
        // empty in this case.
        if (found == head.presets.end ()) {
          action.refusal = "memory not set";
        } else {
          // Copied by value, so the action does not hold on to an entry of the map.
          const Position where = found->second;
          action.run = [this, where] {
            travel (where.pan, where.tilt, kViscaPanSpeedMax, kViscaTiltSpeedMax);
            head.travel_to (head.zoom, where.zoom,
                            kViscaZoomRatePerStep * (kViscaZoomDirectSpeed + 1));
          };
        }
      }
      return true;
    }
    if (length >= 3 && body[1] == 0x06)
      return parse_pan_tilt (body, length, action);
    return false;
  }

  // Speeds are in protocol steps, angles in hundredths of a degree.
  void travel (double pan, double tilt, int pan_speed, int tilt_speed)
  {
    head.travel_to (head.pan, pan, pan_speed * kViscaPanRatePerStep);
    head.travel_to (head.tilt, tilt, tilt_speed * kViscaTiltRatePerStep);
  }

  bool parse_pan_tilt (const guint8 *body, size_t length, Action &action)
  {
    // Set before the bytes are checked. On false the action may be half filled, and the caller
    // must not use it.
    action.axes = kPanTiltAxes;
    const guint8 code = body[2];
    if ((code == 0x04 || code == 0x05) && length == 3) {
      action.waits = true;
      action.meaning = code == 0x04 ? "pan-tilt home" : "pan-tilt reset";
      action.run = [this] { travel (0, 0, kViscaPanSpeedMax, kViscaTiltSpeedMax); };
      return true;
    }
    if (length < 5)
      return false;
    const int pan_speed = body[3], tilt_speed = body[4];
    const bool pan_speed_ok = pan_speed >= 1 && pan_speed <= kViscaPanSpeedMax;
    const bool tilt_speed_ok = tilt_speed >= 1 && tilt_speed <= kViscaTiltSpeedMax;
    // Pan direction 1 is left and 2 right, tilt direction 1 is up and 2 down, and 3 stops either
    // axis. Speeds 0A and 05 with directions 2 and 1 give pan +50.00 and tilt +22.50 degrees/s.
    if (code == 0x01 && length == 7) {
      const int pan_direction = body[5], tilt_direction = body[6];
      if (pan_direction < 1 || pan_direction > 3 || tilt_direction < 1 || tilt_direction > 3)
        return false;
      // a stopped axis needs no valid speed
      if ((pan_direction != 3 && !pan_speed_ok) || (tilt_direction != 3 && !tilt_speed_ok))
        return false;
      const double pan = pan_direction == 3
                             ? 0
                             : (pan_direction == 2 ? 1 : -1) * pan_speed * kViscaPanRatePerStep;
      const double tilt = tilt_direction == 3
                              ? 0
                              : (tilt_direction == 1 ? 1 : -1) * tilt_speed * kViscaTiltRatePerStep;
      action.meaning
          = pan == 0 && tilt == 0
                ? std::string ("pan-tilt stop")
                : format ("pan-tilt drive: pan %+.2f, tilt %+.2f degrees/s", pan / 100, tilt / 100);
      action.run = [this, pan, tilt] {
        head.move (head.pan, pan);
        head.move (head.tilt, tilt);
      };
      return true;
    }
    if ((code == 0x02 || code == 0x03) && length == 13) {
      if (!pan_speed_ok || !tilt_speed_ok || !nibbles_ok (body + 5, 8))
        return false;
      const bool relative = code == 0x03;
      // Held as int, so adding a relative offset to the current position cannot overflow 16 bits
      // before the limits are tested.
      int pan = visca_nibbles (body + 5), tilt = visca_nibbles (body + 9);
      if (relative) {
        // The offset counts from the position now, not from the target of a motion under way. This
        // relies on handle_packet() having advanced the head.
        pan += steps_from (head.pan.position);
        tilt += steps_from (head.tilt.position);
      }
      action.waits = true;
      action.meaning
          = format ("pan-tilt %s: to pan %d, tilt %d (%.3f, %.3f degrees)",
                    relative ? "relative" : "absolute", pan, tilt,
                    pan * kViscaHundredthsPerStep / 100, tilt * kViscaHundredthsPerStep / 100);
      // A target outside the travel is refused as a whole; the head does not go to the nearest
      // limit instead.
      if (pan < -kViscaPanLimit || pan > kViscaPanLimit || tilt < kViscaTiltMinimum
          || tilt > kViscaTiltMaximum)
        action.refusal = "position beyond the head's travel";
      action.run = [this, pan, tilt, pan_speed, tilt_speed] {
        travel (pan * kViscaHundredthsPerStep, tilt * kViscaHundredthsPerStep, pan_speed,
                tilt_speed);
      };
      return true;
    }
    return false;
  }

  std::string command (const guint8 *body, size_t length, std::vector<Answer> &answers)
  {
    // Handled ahead of everything else: it needs neither a socket nor power and does not use up a
    // busy refusal.
    if (length == 3 && body[1] == 0x00 && body[2] == 0x01) {
      clear_sockets ();
      answers.push_back (reply ({ 0x50 }, "IF_Clear done"));
      log_line ("command buffers cleared");
      return "IF_Clear";
    }
    Action action;
    // Parsing leaves the head as it is; changes happen in run(). A command can thus still be
    // refused below without any effect.
    if (!parse_command (body, length, action)) {
      answers.push_back (syntax_error ());
      return "command not understood: syntax error";
    }
    if (take_busy ()) {
      answers.push_back (buffer_full ());
      log_line ("busy: %s refused, command buffer full", action.meaning.c_str ());
      return action.meaning + ": refused, buffer full";
    }
    // The command that this one replaces gives up its socket: the lowest
    // socket that is free or held by such a command takes it.
    int socket = -1;
    // With pan-tilt in socket 1 and zoom in socket 2, a new zoom command takes socket 2. A memory
    // recall claims all axes, takes socket 1 and replaces both.
    for (int i = 0; i < kViscaSockets && socket < 0; i++)
      if (sockets_[i].axes == kNoAxes || (sockets_[i].axes & action.axes))
        socket = i;
    // Reached when both sockets are held and the new command claims no axes, such as setting a
    // memory. A command that moves something overlaps with one of the two and finds a place.
    if (socket < 0) {
      answers.push_back (buffer_full ());
      return action.meaning + ": refused, buffer full";
    }
    const guint8 number = static_cast<guint8> (socket + 1);
    const char *refusal = action.refusal;
    // Power off outweighs a refusal found while parsing, so that is the reason reported.
    if (action.needs_power && !head.power)
      refusal = "power is off";
    // Tested before older commands are canceled: a refused command leaves running motions and
    // their sockets as they were. The reply names the socket that it would have taken.
    if (refusal) {
      answers.push_back (reply ({ static_cast<guint8> (0x60 + number), 0x41 },
                                format ("not executable: %s", refusal)));
      log_line ("%s not executable: %s", action.meaning.c_str (), refusal);
      return format ("%s: not executable, %s", action.meaning.c_str (), refusal);
    }
    // Goes through both sockets, since the replaced command need not be in the chosen one. The
    // cancellations are sent ahead of the acknowledgement; 61 04 belongs to socket 1.
    for (int i = 0; i < kViscaSockets; i++)
      if (sockets_[i].axes != kNoAxes && (sockets_[i].axes & action.axes)) {
        answers.push_back (
            reply ({ static_cast<guint8> (0x61 + i), 0x04 },
                   format ("socket %d: %s canceled", i + 1, sockets_[i].meaning.c_str ())));
        sockets_[i] = Socket ();
      }
    action.run ();
    log_line ("%s", action.meaning.c_str ());
    answers.push_back (reply ({ static_cast<guint8> (0x40 + number) },
                              format ("acknowledged, socket %d", number)));
    // A waiting command is entered in its socket, and complete_ended() sends the completion once
    // its axes are idle. The others are finished here and leave the socket free.
    if (action.waits) {
      sockets_[socket].axes = action.axes;
      sockets_[socket].meaning = action.meaning;
    } else {
      answers.push_back (reply ({ static_cast<guint8> (0x50 + number) },
                                format ("completion, socket %d", number)));
    }
    return action.meaning;
  }

  // Inquiries are answered with 50, without a socket number. They take no socket, do not count as
  // busy refusals and work with the power off.
  std::string inquiry (const guint8 *body, size_t length, std::vector<Answer> &answers)
  {
    if (length == 3 && body[1] == 0x06 && body[2] == 0x12) {
      const int pan = steps_from (head.pan.position), tilt = steps_from (head.tilt.position);
      std::vector<guint8> out = { 0x50 };
      // Four nibbles for pan, then four for tilt: pan -2 and tilt 3 are sent as 0F 0F 0F 0E 00 00
      // 00 03.
      visca_put_nibbles (out, static_cast<gint16> (pan));
      visca_put_nibbles (out, static_cast<gint16> (tilt));
      answers.push_back (reply (out, format ("pan %d, tilt %d", pan, tilt)));
      return "pan-tilt position inquiry";
    }
    if (length == 3 && body[1] == 0x04 && body[2] == 0x47) {
      const int zoom = static_cast<int> (std::lround (head.zoom.position));
      std::vector<guint8> out = { 0x50 };
      visca_put_nibbles (out, static_cast<gint16> (zoom));
      answers.push_back (reply (out, format ("zoom %d", zoom)));
      return "zoom position inquiry";
    }
    if (length == 3 && body[1] == 0x04 && body[2] == 0x00) {
      answers.push_back (reply ({ 0x50, static_cast<guint8> (head.power ? 0x02 : 0x03) },
                                head.power ? "power on" : "power off"));
      return "power inquiry";
    }
    answers.push_back (syntax_error ());
    return "inquiry not understood: syntax error";
  }

  // Not fixed: an address-set broadcast overwrites the number given at construction.
  int address_;
  // Index 0 is socket 1 on the wire.
  Socket sockets_[kViscaSockets];
  // The start of a packet whose terminator has not arrived yet, kept between calls of receive().
  std::vector<guint8> pending_;
};

} // namespace

// The caller owns the engine. NOW_US is the time from which the head's motion is reckoned, so it
// must come from the same clock as the later calls.
std::unique_ptr<Engine> make_engine (Protocol protocol, int address, gint64 now_us)
{
  if (protocol == Protocol::Visca)
    return std::make_unique<ViscaEngine> (address, now_us);
  return std::make_unique<PelcoEngine> (protocol, address, now_us);
}

} // namespace headsim
