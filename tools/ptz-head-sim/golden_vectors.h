// Golden vectors: commands and the exact bytes the head answers, one
// table per protocol, played in order on a fresh head at address 1.
// WAIT_MS is the time to let pass before the command (for a motion to
// end where the protocol does not say so itself); a VISCA completion
// that waits for a motion is part of the answer.  The tests play the
// tables through the engine and through the terminal, and check that
// the manual page shows them.
#pragma once

#include <cstddef>

#include "protocol.h"

namespace headsim {

// One exchange. Each row relies on the state the rows before it left behind, so inserting,
// removing or moving one can change the answers expected further down.
struct GoldenVector {
  const char *what;
  int wait_ms;
  const char *command; // hex words
  const char *answer;  // hex words; empty: no answer
};

// The last byte is the sum of the bytes after FF, modulo 256: 01 + 4B + 03 + E8 is 137 hex, so 37.
// Positions are 16 bits, high byte first: 03 E8 is 1000, or 10.00 degrees. Tilt below zero is sent
// modulo a full turn, so -1000 becomes 35000, 88 B8. At the rates named, pan needs 100 ms and zoom
// 250 ms, so a wait of 400 ms covers both. The packet for head 2 has a correct sum (02 + 51 = 53),
// so only its address can cause it to be ignored.
constexpr GoldenVector kPelcoDVectors[] = {
  { "query pan", 0, "FF 01 00 51 00 00 52", "FF 01 00 59 00 00 5A" },
  { "query tilt", 0, "FF 01 00 53 00 00 54", "FF 01 00 5B 00 00 5C" },
  { "query zoom", 0, "FF 01 00 55 00 00 56", "FF 01 00 5D 00 00 5E" },
  { "go to pan 10.00 degrees (at 100 degrees/s)", 0, "FF 01 00 4B 03 E8 37", "" },
  { "go to tilt -10.00 degrees, sent as 35000", 0, "FF 01 00 4D 88 B8 8E", "" },
  { "go to zoom 16384 (at 65536 steps/s)", 0, "FF 01 00 4F 40 00 90", "" },
  { "query pan, 400 ms later", 400, "FF 01 00 51 00 00 52", "FF 01 00 59 03 E8 45" },
  { "query tilt", 0, "FF 01 00 53 00 00 54", "FF 01 00 5B 88 B8 9C" },
  { "query zoom", 0, "FF 01 00 55 00 00 56", "FF 01 00 5D 40 00 9E" },
  { "set preset 1", 0, "FF 01 00 03 00 01 05", "" },
  { "pan right at speed 20, tilt up at 10", 0, "FF 01 00 0A 20 10 3B", "" },
  { "stop", 0, "FF 01 00 00 00 00 01", "" },
  { "query pan with a wrong check byte: ignored", 0, "FF 01 00 51 00 00 53", "" },
  { "query pan for head 2: ignored", 0, "FF 02 00 51 00 00 53", "" },
  { "go to preset 1", 0, "FF 01 00 07 00 01 09", "" },
  { "query pan, 400 ms later", 400, "FF 01 00 51 00 00 52", "FF 01 00 59 03 E8 45" },
};

// The same exchanges as for Pelco-D in the other framing: A0 in front, AF behind the data, then
// the XOR of all bytes before it. A0, 51 and AF give 5E. The address byte counts from zero, so
// head 1 is 00 and head 2 is 01. In the go to pan row the check byte happens to be AF as well, so
// a reader must go by the length of eight bytes and not stop at a second AF.
constexpr GoldenVector kPelcoPVectors[] = {
  { "query pan", 0, "A0 00 00 51 00 00 AF 5E", "A0 00 00 59 00 00 AF 56" },
  { "query tilt", 0, "A0 00 00 53 00 00 AF 5C", "A0 00 00 5B 00 00 AF 54" },
  { "query zoom", 0, "A0 00 00 55 00 00 AF 5A", "A0 00 00 5D 00 00 AF 52" },
  { "go to pan 10.00 degrees (at 100 degrees/s)", 0, "A0 00 00 4B 03 E8 AF AF", "" },
  { "go to tilt -10.00 degrees, sent as 35000", 0, "A0 00 00 4D 88 B8 AF 72", "" },
  { "go to zoom 16384 (at 65536 steps/s)", 0, "A0 00 00 4F 40 00 AF 00", "" },
  { "query pan, 400 ms later", 400, "A0 00 00 51 00 00 AF 5E", "A0 00 00 59 03 E8 AF BD" },
  { "query tilt", 0, "A0 00 00 53 00 00 AF 5C", "A0 00 00 5B 88 B8 AF 64" },
  { "query zoom", 0, "A0 00 00 55 00 00 AF 5A", "A0 00 00 5D 40 00 AF 12" },
  { "set preset 1", 0, "A0 00 00 03 00 01 AF 0D", "" },
  { "pan right at speed 20, tilt up at 10", 0, "A0 00 00 0A 20 10 AF 35", "" },
  { "stop", 0, "A0 00 00 00 00 00 AF 0F", "" },
  { "query pan with a wrong check byte: ignored", 0, "A0 00 00 51 00 00 AF 5F", "" },
  { "query pan for head 2: ignored", 0, "A0 01 00 51 00 00 AF 5F", "" },
  { "go to preset 1", 0, "A0 00 00 07 00 01 AF 09", "" },
  { "query pan, 400 ms later", 400, "A0 00 00 51 00 00 AF 5E", "A0 00 00 59 03 E8 AF BD" },
};

// Positions travel as four bytes with one hex digit each: 0F 0D 0A 08 is FDA8, or -600 as a signed
// 16-bit number. The relative move adds to that: -600 + 100 is -500 (FE0C), and 200 - 100 is 100
// (0064). In "zoom direct 1000" the number is hexadecimal. Answers with 41 and then 51 are the
// acknowledgement and the completion on socket 1. No row needs a wait, because the completion
// itself marks the end of a motion. Home leaves the zoom alone, as the last inquiry shows.
constexpr GoldenVector kViscaVectors[] = {
  { "address set: this head is 1, the next 2", 0, "88 30 01 FF", "88 30 02 FF" },
  { "IF_Clear broadcast, passed on", 0, "88 01 00 01 FF", "88 01 00 01 FF" },
  { "IF_Clear", 0, "81 01 00 01 FF", "90 50 FF" },
  { "power inquiry: on", 0, "81 09 04 00 FF", "90 50 02 FF" },
  { "pan-tilt position inquiry", 0, "81 09 06 12 FF", "90 50 00 00 00 00 00 00 00 00 FF" },
  { "zoom position inquiry", 0, "81 09 04 47 FF", "90 50 00 00 00 00 FF" },
  { "pan-tilt stop: done at once", 0, "81 01 06 01 18 14 03 03 FF", "90 41 FF 90 51 FF" },
  { "absolute pan -600 (-45 degrees), tilt 200 (+15 degrees): completion when there", 0,
    "81 01 06 02 18 14 0F 0D 0A 08 00 00 0C 08 FF", "90 41 FF 90 51 FF" },
  { "pan-tilt position inquiry", 0, "81 09 06 12 FF", "90 50 0F 0D 0A 08 00 00 0C 08 FF" },
  { "relative pan +100, tilt -100", 0, "81 01 06 03 18 14 00 00 06 04 0F 0F 09 0C FF",
    "90 41 FF 90 51 FF" },
  { "pan-tilt position inquiry", 0, "81 09 06 12 FF", "90 50 0F 0E 00 0C 00 00 06 04 FF" },
  { "zoom direct 1000: completion when there", 0, "81 01 04 47 01 00 00 00 FF",
    "90 41 FF 90 51 FF" },
  { "zoom position inquiry", 0, "81 09 04 47 FF", "90 50 01 00 00 00 FF" },
  { "absolute pan 3000, beyond the travel: not executable", 0,
    "81 01 06 02 18 14 00 0B 0B 08 00 00 00 00 FF", "90 61 41 FF" },
  { "pan-tilt command cut short: syntax error", 0, "81 01 06 FF", "90 60 02 FF" },
  { "cancel socket 1, empty", 0, "81 21 FF", "90 61 05 FF" },
  { "power off", 0, "81 01 04 00 03 FF", "90 41 FF 90 51 FF" },
  { "pan-tilt drive left while off: not executable", 0, "81 01 06 01 18 14 01 03 FF",
    "90 61 41 FF" },
  { "power inquiry: off", 0, "81 09 04 00 FF", "90 50 03 FF" },
  { "power on", 0, "81 01 04 00 02 FF", "90 41 FF 90 51 FF" },
  { "home: completion when there", 0, "81 01 06 04 FF", "90 41 FF 90 51 FF" },
  { "pan-tilt position inquiry", 0, "81 09 06 12 FF", "90 50 00 00 00 00 00 00 00 00 FF" },
  { "packet for head 2: ignored", 0, "82 09 06 12 FF", "" },
  { "zoom position inquiry", 0, "81 09 04 47 FF", "90 50 01 00 00 00 FF" },
};

// The tables differ in length, so each goes with its count; the pointer refers to one of the
// constant arrays above.
struct GoldenTable {
  Protocol protocol;
  const GoldenVector *vectors;
  size_t count;
};

// The counts come from the arrays, so a vector added above is included without a change here; a
// new protocol needs its own row.
constexpr GoldenTable kGoldenTables[] = {
  { Protocol::PelcoD, kPelcoDVectors, sizeof kPelcoDVectors / sizeof kPelcoDVectors[0] },
  { Protocol::PelcoP, kPelcoPVectors, sizeof kPelcoPVectors / sizeof kPelcoPVectors[0] },
  { Protocol::Visca, kViscaVectors, sizeof kViscaVectors / sizeof kViscaVectors[0] },
};

} // namespace headsim
