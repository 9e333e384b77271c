// The Telnet side of the RFC 2217 role: option negotiation, IAC escaping
// of data, and the subnegotiations of the COM-PORT-OPTION, as a pure unit
// (bytes in, bytes and requests out).  It holds no descriptor and makes no
// system call, so that it can be tested from tables and fuzzed; the
// connection class feeds it what the socket gave and acts on the result.
//
// Options: the server does BINARY (both ways), SUPPRESS-GO-AHEAD (both
// ways) and COM-PORT-OPTION (both ways); every other option is refused.
// Each side of each option changes state only on a request that changes
// it, and is answered only then, so that two peers never loop.
#pragma once

#include <glib.h>

#include <array>
#include <string>
#include <vector>

namespace portserver::telnet {

inline constexpr guint8 kIac = 255;
inline constexpr guint8 kDont = 254;
inline constexpr guint8 kDo = 253;
inline constexpr guint8 kWont = 252;
inline constexpr guint8 kWill = 251;
inline constexpr guint8 kSb = 250;
inline constexpr guint8 kSe = 240;

inline constexpr guint8 kOptionBinary = 0;
inline constexpr guint8 kOptionSuppressGoAhead = 3;
inline constexpr guint8 kOptionComPort = 44;

// COM-PORT-OPTION commands from a client; the server's answers add 100.
enum ComPortCommand : guint8 {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
inline constexpr guint8 kServerOffset = 100;

// Longest subnegotiation kept (the SIGNATURE text is the longest); a
// longer one closes the connection.
inline constexpr gsize kMaxSubnegotiation = 256;

// One COM-PORT-OPTION request with its value bytes.
struct ComPortRequest {
  guint8 command = 0;
  std::vector<guint8> value;
  // Bytes of Events::data that came before it: they go to the device
  // before the request is carried out.
  gsize data_before = 0;
};

// What one feed () produced.
struct Events {
  std::vector<guint8> data;             // bytes for the device, unescaped
  std::vector<guint8> reply;            // negotiation answers for the peer
  std::vector<ComPortRequest> requests; // in the order they came
  std::vector<std::string> notes;       // input ignored by the rules, for the log
  std::string error;                    // set: the input is broken, close the connection
};

class Codec {
public:
  Codec ();

  // What the server offers when a connection opens: WILL and DO BINARY,
  // WILL and DO SUPPRESS-GO-AHEAD.  The COM-PORT-OPTION is the client's
  // to ask for.
  std::vector<guint8> greeting ();

  // Reads BYTES, which may end anywhere, also inside a sequence; the rest
  // of the sequence comes with the next call.  Nothing is read after an
  // error.
  void feed (const guint8 *bytes, gsize length, Events &events);

  // Whether the peer agreed to the COM-PORT-OPTION (either direction).
  bool com_port_active () const;

  // Appends device bytes for the peer: IAC doubled, and a CR followed by
  // NUL while the server does not send in BINARY.
  void encode_data (const guint8 *bytes, gsize length, std::vector<guint8> &out) const;

private:
  enum class State { Data, Cr, Iac, Option, Sb, SbData, SbIac, Broken };
  struct Side {
    bool enabled = false;
    bool requested = false; // our request is out, the answer not yet in
  };

  static bool supported (guint8 option);
  void negotiate (guint8 verb, guint8 option, Events &events);
  void request (std::vector<guint8> &out, bool ours, guint8 option);
  void end_subnegotiation (Events &events);

  State state_ = State::Data;
  guint8 verb_ = 0;
  std::vector<guint8> sb_;
  std::array<Side, 256> ours_ {};   // what the server does (WILL/WONT)
  std::array<Side, 256> theirs_ {}; // what the peer does (DO/DONT)
};

// A server answer: IAC SB COM-PORT-OPTION (COMMAND + 100) VALUE IAC SE,
// with IAC in VALUE doubled.
void encode_answer (guint8 command, const guint8 *value, gsize length, std::vector<guint8> &out);

} // namespace portserver::telnet
