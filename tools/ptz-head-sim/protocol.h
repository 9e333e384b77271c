// The protocols the head speaks.  An engine takes the bytes the driver
// sent, cuts them into frames, runs them on the head's model and returns
// the answers in the order they are due; it never touches a descriptor
// or a clock of its own, so the same engine runs on the terminal and in
// the tests from tables of bytes.
//
// The framing rules are pure functions on byte buffers: Pelco-D sums
// address to second data byte (without its sync byte), Pelco-P XORs all
// seven bytes before its check byte (with its STX and ETX).
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "head_model.h"

namespace headsim {

enum class Protocol { PelcoD, PelcoP, Visca };

// Looks NAME ("pelco-d", "pelco-p", "visca") up; false when unknown.
bool protocol_from_name (const char *name, Protocol *protocol);
const char *protocol_name (Protocol protocol);

// Pelco-D: FF ADDR CMD1 CMD2 DATA1 DATA2 SUM.
constexpr size_t kPelcoDSize = 7;
guint8 pelco_d_check (const guint8 *frame);
std::vector<guint8> pelco_d_frame (guint8 address, guint8 command1, guint8 command2, guint8 data1,
                                   guint8 data2);
// Pelco-P: A0 ADDR-1 DATA1 DATA2 DATA3 DATA4 AF XOR.
constexpr size_t kPelcoPSize = 8;
guint8 pelco_p_check (const guint8 *frame);
std::vector<guint8> pelco_p_frame (guint8 address_byte, guint8 data1, guint8 data2, guint8 data3,
                                   guint8 data4);

// VISCA positions: a signed 16-bit value as four nibbles, most
// significant first, each in a byte of its own (0p 0q 0r 0s).
void visca_put_nibbles (std::vector<guint8> &out, gint16 value);
gint16 visca_nibbles (const guint8 *four);

// VISCA ranges: one position step is 0.075 degrees; pan -2267..2267
// (-170..+170 degrees), tilt -400..1200 (-30..+90 degrees), zoom
// 0x0000 (wide) to 0x4000 (tele).
constexpr double kViscaHundredthsPerStep = 7.5;
constexpr int kViscaPanLimit = 2267;
constexpr int kViscaTiltMinimum = -400;
constexpr int kViscaTiltMaximum = 1200;
constexpr int kViscaZoomMaximum = 0x4000;

struct Answer {
  std::vector<guint8> bytes;
  std::string meaning; // decoded, for the log and the view
};

// A frame that crossed the line, decoded, for the live view.
struct FrameRecord {
  gint64 time_us;
  bool sent;
  std::string bytes; // hex
  std::string meaning;
};

class Engine {
public:
  explicit Engine (const HeadLimits &limits, gint64 now_us) : head (limits, now_us) {}
  virtual ~Engine () = default;
  Engine (const Engine &) = delete;
  Engine &operator= (const Engine &) = delete;

  virtual Protocol protocol () const = 0;
  // The bytes received at NOW_US; the answers due at once, in order.
  virtual std::vector<Answer> receive (const guint8 *bytes, size_t count, gint64 now_us) = 0;
  // The answers that became due by NOW_US (completions of ended motions).
  virtual std::vector<Answer> tick (gint64 now_us);
  // True while an answer waits for a motion to end (tick must run).
  virtual bool waiting () const { return false; }
  // ANSWER with a check byte that does not match (a fault to inject).
  virtual void corrupt (Answer &answer) const = 0;
  // The head's address as the driver names it.
  virtual int address () const = 0;

  // The last frames received and sent, oldest first.
  void record (gint64 now_us, bool sent, const std::vector<guint8> &bytes,
               const std::string &meaning);
  const std::deque<FrameRecord> &recent () const { return recent_; }

  HeadModel head;
  // Commands to refuse as busy, set by the fault script.
  int busy_left = 0;
  // Whether the driver's line runs at the speed the head wants; the
  // message names REQUIRED_BAUD when not.
  std::function<bool ()> line_speed_ok = [] { return true; };
  int required_baud = 0;

protected:
  // Takes a pending busy fault: true when this command is to be refused.
  bool take_busy ();

private:
  std::deque<FrameRecord> recent_;
};

// ADDRESS: Pelco 1-255; VISCA 1-7.
std::unique_ptr<Engine> make_engine (Protocol protocol, int address, gint64 now_us);

} // namespace headsim
