/*
 * Moves three independent axes by elapsed time: HeadModel::advance() turns the clock into seconds
 * since its last call, and each Axis closes in on its target or runs at its velocity. The two
 * exclude each other, as move() drops the target and travel_to() clears the velocity. Commands do
 * not bring the position up to date, so the model must be advanced to the present before one is
 * given.
 */
#include "head_model.h"

#include <cmath>

namespace headsim {

void Axis::advance (double seconds)
{
  if (target) {
    double distance = *target - position;
    // Takes the shorter way round: from 35000 to 1000 the difference of -34000 becomes +2000.
    if (wraps) {
      distance = std::fmod (distance, kFullTurn);
      if (distance > kFullTurn / 2)
        distance -= kFullTurn;
      else if (distance < -kFullTurn / 2)
        distance += kFullTurn;
    }
    const double step = target_rate * seconds;
    if (step >= std::fabs (distance)) {
      position = *target;
      target.reset ();
    } else {
      position += distance > 0 ? step : -step;
    }
  } else if (velocity != 0) {
    position += velocity * seconds;
  }
  if (wraps) {
    // fmod() keeps the sign, so -500 stays -500 and one turn is added to give 35500.
    position = std::fmod (position, kFullTurn);
    if (position < 0)
      position += kFullTurn;
  } else if (position < minimum) {
    position = minimum;
    velocity = 0;
  } else if (position > maximum) {
    position = maximum;
    velocity = 0;
  }
}

void Axis::move (double units_per_second)
{
  target.reset ();
  velocity = units_per_second;
}

void Axis::travel_to (double where, double rate)
{
  velocity = 0;
  target = where;
  target_rate = rate;
}

namespace {

Axis make_axis (double minimum, double maximum, bool wraps)
{
  Axis axis;
  axis.minimum = minimum;
  axis.maximum = maximum;
  axis.wraps = wraps;
  return axis;
}

} // namespace

HeadModel::HeadModel (const HeadLimits &limits, gint64 now_us)
    : pan (make_axis (limits.pan_minimum, limits.pan_maximum, limits.pan_wraps)),
      tilt (make_axis (limits.tilt_minimum, limits.tilt_maximum, false)),
      zoom (make_axis (0, limits.zoom_maximum, false)), last_update_ (now_us)
{}

void HeadModel::advance (gint64 now_us)
{
  // Time never runs backwards here; an earlier time counts as no time passed.
  if (now_us < last_update_)
    now_us = last_update_;
  const double seconds = static_cast<double> (now_us - last_update_) / 1e6;
  last_update_ = now_us;
  pan.advance (seconds);
  tilt.advance (seconds);
  zoom.advance (seconds);
}

void HeadModel::stop_all ()
{
  pan.stop ();
  tilt.stop ();
  zoom.stop ();
}

} // namespace headsim
