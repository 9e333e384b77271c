// One thread at a time inside a port.  A port is driven by one thread at
// a time; a driver that breaks the rule must not make one thread read
// from a descriptor that another has closed and the system has handed out
// again.  So every slot that uses the port's descriptor starts with a
// PortCall: the port's owner, taken atomically when no thread is inside,
// which the same thread may take again.  A call from a
// second thread while another is inside the port fails at once with the
// slot's failure value and a (rate-limited) log line, and changes nothing.
// The same thread may enter again (a callback, a chained-up slot).
#pragma once

#include "ptz_port.h"

namespace ptz {

class PortCall {
public:
  // PORT may be anything a slot is handed: what is not a port passes, for
  // the slot's own checks to report.
  explicit PortCall (PTZPort *port);
  ~PortCall ();
  PortCall (const PortCall &) = delete;
  PortCall &operator= (const PortCall &) = delete;

  // False when another thread is inside the port: the call is refused.
  bool entered () const { return entered_; }

private:
  void *inside_ = nullptr; // the port's private data while entered
  bool entered_ = true;
};

} // namespace ptz
