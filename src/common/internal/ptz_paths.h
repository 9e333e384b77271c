// Fixed paths and commands of the system.  Each one can be redirected for
// a deployment or a test by one environment variable, read with
// secure_getenv, so that set-uid programs never honour it.
//
//   PTZPORT_SETTINGS_FILE        settings store        /etc/ptz/settings.conf
//   PTZPORT_SHELL_SETTINGS_FILE  shell settings        /etc/ptz/shell-settings
//   PTZPORT_PARAMETER_FILE       parameter store       /var/lib/ptz/parameters.conf
//   PTZPORT_PORTMANAGER_SOCKET   port-manager socket   /var/run/ptz/portmanagerdsocket
//                                (prefix; the port index follows)
//   PTZPORT_SERIAL_SETUP         serial setup command  /sbin/serial-setup
//   PTZPORT_AUTOCONF_SCRIPT      remote auto-config    /usr/sbin/ptz_server_ipaddr.sh
//   PTZPORT_AUTH_KEY_FILE        remote fallback key   /etc/ptz/remote-auth-key
#pragma once

#include <string>

namespace ptz {

enum class FixedPath {
  SettingsFile,
  ShellSettingsFile,
  ParameterFile,
  PortManagerSocket,
  SerialSetup,
  AutoConfScript,
  AuthKeyFile,
};

// The path in force now: the variable's value when set and non-empty,
// otherwise the default.
std::string fixed_path (FixedPath which);

} // namespace ptz
