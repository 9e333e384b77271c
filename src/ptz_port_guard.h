// One thread at a time inside a port.  A port is driven by one thread at
// a time; a driver that breaks the rule must not make one thread read
// from a descriptor that another has closed and the system has handed out
// again.  So every slot that uses the port's descriptor runs inside a
// per-port recursive mutex that is only tried: a call from a second
// thread while another is inside the port fails at once with the slot's
// failure value and a (rate-limited) log line, and changes nothing.  The
// same thread may enter again (a callback or a chained-up slot).
#pragma once

#include <type_traits>

#include "ptz_port.h"

namespace ptz {

class PortCall {
public:
  explicit PortCall (PTZPort *port);
  ~PortCall ();
  PortCall (const PortCall &) = delete;
  PortCall &operator= (const PortCall &) = delete;

  // False when another thread is inside the port: the call is refused.
  bool entered () const { return mutex_ != nullptr; }

private:
  GRecMutex *mutex_ = nullptr;
};

template <auto Slot, auto... Failure> struct GuardedSlot;

template <typename R, typename... Args, R (*Slot) (PTZPort *, Args...), auto... Failure>
struct GuardedSlot<Slot, Failure...> {
  static R call (PTZPort *port, Args... args)
  {
    const PortCall entry (port);
    if (!entry.entered ()) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return static_cast<R> ((Failure, ...));
    }
    return Slot (port, args...);
  }
};

// SLOT run inside the port's call guard; FAILURE (none for a slot
// returning nothing) is what a refused call returns.
template <auto Slot, auto... Failure> inline constexpr auto guarded = &GuardedSlot<Slot, Failure...>::call;

} // namespace ptz
