// The head seen from a browser, served with libsoup: GET /state is the
// head's state as JSON, GET / one page without outside assets that polls
// it and draws the pan heading on a dial, tilt on a gauge and zoom on a
// bar, with the recent frames.  Everything runs in the main context of
// the simulator, so the view reads the engine without locks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol.h"

namespace headsim {

// The head's state as one JSON object (see the manual page).
std::string state_json (const Engine &engine, gint64 now_us);

// Splits "ADDRESS:PORT", "[IPV6]:PORT" or "PORT" (loopback); false with
// ERROR when ENDPOINT is none of these or its address is not numeric.
bool parse_listen_address (const std::string &endpoint, std::string &host, int &port,
                           std::string &error);

class HttpView {
public:
  // UPDATE brings the engine to the present before a state is served.
  HttpView (Engine &engine, std::function<void ()> update);
  ~HttpView ();
  HttpView (const HttpView &) = delete;
  HttpView &operator= (const HttpView &) = delete;

  // Listens on ENDPOINT; false with ERROR when it cannot.
  bool listen (const std::string &endpoint, std::string &error);
  // "http://HOST:PORT/" of the socket listened on.
  const std::string &url () const { return url_; }

private:
  struct Server;
  Engine &engine_;
  std::function<void ()> update_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

} // namespace headsim
