// What the reliability tests of the byte-stream paths share: the private
// system bus, SIGPIPE ignored (a server that goes away must not end the
// test), a syslog capture, temporary stores, a temporary directory that
// holds the port-manager sockets, no fallback authentication key, a
// pseudo-terminal playing the device, and ptz-port-server on that device.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace ptztest {

class PathTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    PrivateBus::system ();
    signal (SIGPIPE, SIG_IGN);
  }

  // Starts the server on the device's Unix socket with ARGS and waits for
  // READY_LINE in its log.
  void start_unix_server (const std::vector<std::string> &args, const std::string &ready_line)
  {
    server = std::make_unique<PortServerProcess> (device.slave_path (), args);
    ASSERT_TRUE (server->wait_for_line (ready_line)) << server->log ();
  }

  // Starts the server over TCP on a free loopback port, with KEY as its
  // authentication key, and stores that port in tcp_port.
  void start_tcp_server (const std::string &key)
  {
    const std::string key_file = dir.write ("key", key + "\n", 0600);
    server = std::make_unique<PortServerProcess> (
        device.slave_path (),
        std::vector<std::string> { "--tcp", "--port", "0", "--key-file", key_file });
    tcp_port = server->tcp_port ();
    ASSERT_GT (tcp_port, 0) << server->log ();
  }

  // Points a remote port at PORT on the loopback address with KEY, without
  // the auto-configuration script.
  static void aim_remote (PTZPort *remote, int port, const std::string &key)
  {
    g_object_set (remote, "auto_conf", FALSE, "server_addr", "127.0.0.1", "port", port,
                  "auth_key", key.c_str (), nullptr);
  }

  SyslogCapture syslog;
  TempStores stores;
  TempDir dir;
  ScopedEnv prefix { "PTZPORT_PORTMANAGER_SOCKET", dir.file ("pm") };
  ScopedEnv no_fallback_key { "PTZPORT_AUTH_KEY_FILE", dir.file ("no-key") };
  PtyPair device;
  std::unique_ptr<PortServerProcess> server;
  int tcp_port = -1;
};

} // namespace ptztest
