// The head's mechanics: three axes that either run at a velocity until a
// limit, travel to a target at a rate, or stand still.  Positions are
// computed from the time the model is advanced to, so they are exact for
// any timing of the driver, and the model knows nothing of any protocol.
//
// Units: pan and tilt in hundredths of a degree (tilt up is positive),
// zoom in the protocol's own steps from 0 (wide) to the axis maximum;
// rates in units per second.
#pragma once

#include <glib.h>

#include <map>
#include <optional>

namespace headsim {

constexpr double kFullTurn = 36000.0;

struct Axis {
  double position = 0;
  double minimum = 0;
  double maximum = 0;
  bool wraps = false;  // pan of a head that turns without end: modulo one turn
  double velocity = 0; // signed
  std::optional<double> target;
  double target_rate = 0;

  void advance (double seconds);
  void move (double units_per_second);
  void travel_to (double where, double rate);
  void stop () { move (0); }
  bool busy () const { return target.has_value () || velocity != 0; }
  bool travelling () const { return target.has_value (); }
};

struct Position {
  double pan, tilt, zoom;
};

// The travel of a head: pan either endless or between two limits.
struct HeadLimits {
  bool pan_wraps;
  double pan_minimum, pan_maximum;
  double tilt_minimum, tilt_maximum;
  double zoom_maximum;
};

class HeadModel {
public:
  HeadModel (const HeadLimits &limits, gint64 now_us);

  // Brings every axis to the time NOW_US (monotonic microseconds).
  void advance (gint64 now_us);
  bool moving () const { return pan.busy () || tilt.busy () || zoom.busy (); }
  Position position () const { return { pan.position, tilt.position, zoom.position }; }

  // Commands at a rate the fault script may scale (speed_factor).
  void move (Axis &axis, double rate) { axis.move (rate * speed_factor); }
  void travel_to (Axis &axis, double where, double rate)
  {
    axis.travel_to (where, rate * speed_factor);
  }
  void stop_all ();

  Axis pan, tilt, zoom;
  double speed_factor = 1;
  bool power = true;
  std::map<int, Position> presets;

private:
  gint64 last_update_;
};

} // namespace headsim
