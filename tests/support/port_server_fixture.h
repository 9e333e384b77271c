// The base of the server tests: a server on the test's own pseudo-terminal,
// temporary directory (for its socket paths and files) and private system
// bus, started with the options each case needs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace ptztest {

// Its members are public: helpers of a test file may play against them.
class PortServerFixture : public ::testing::Test {
public:
  void SetUp () override { PrivateBus::system (); }

  // Starts the server on DEVICE with ARGS, through LAUNCHER when one is
  // given.  A server before this one ends first: it holds the device
  // until it has exited.
  void launch (const std::string &device, const std::vector<std::string> &args,
               const std::vector<std::string> &launcher = {})
  {
    server.reset ();
    server = std::make_unique<PortServerProcess> (launcher, device, args);
  }

  TempDir dir;
  PtyPair pty;
  std::unique_ptr<PortServerProcess> server;
};

} // namespace ptztest
