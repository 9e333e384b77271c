// Listening sockets of the two roles.
#pragma once

#include <string>

namespace portserver {

// A non-blocking Unix stream socket bound to PATH.  A stale socket file
// left by a server that is gone is replaced; a live one or any other file
// is an error.  Returns the descriptor or -1 with ERROR set.
int listen_unix (const std::string &path, std::string &error);

// A non-blocking TCP socket bound to ADDRESS (numeric or a host name) and
// PORT (0 picks a free one).  BOUND_PORT receives the port in use.
int listen_tcp (const std::string &address, int port, int &bound_port, std::string &error);

} // namespace portserver
