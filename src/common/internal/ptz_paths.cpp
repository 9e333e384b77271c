/*
 * Finds a path through one table of variables and defaults, reading the environment anew on each
 * call, so a changed variable counts from the next call on.
 */
#include "ptz_paths.h"

#include <cstdlib>

namespace ptz {

namespace {

struct PathEntry {
  FixedPath which;
  const char *variable;
  const char *fallback;
};

constexpr PathEntry kPaths[] = {
  { FixedPath::SettingsFile, "PTZPORT_SETTINGS_FILE", "/etc/ptz/settings.conf" },
  { FixedPath::ShellSettingsFile, "PTZPORT_SHELL_SETTINGS_FILE", "/etc/ptz/shell-settings" },
  { FixedPath::ParameterFile, "PTZPORT_PARAMETER_FILE", "/var/lib/ptz/parameters.conf" },
  { FixedPath::PortManagerSocket, "PTZPORT_PORTMANAGER_SOCKET",
    "/var/run/ptz/portmanagerdsocket" },
  { FixedPath::SerialSetup, "PTZPORT_SERIAL_SETUP", "/sbin/serial-setup" },
  { FixedPath::AutoConfScript, "PTZPORT_AUTOCONF_SCRIPT", "/usr/sbin/ptz_server_ipaddr.sh" },
  { FixedPath::AuthKeyFile, "PTZPORT_AUTH_KEY_FILE", "/etc/ptz/remote-auth-key" },
};

} // namespace

std::string fixed_path (FixedPath which)
{
  for (const auto &entry : kPaths) {
    if (entry.which != which)
      continue;
    const char *value = secure_getenv (entry.variable);
    return (value && *value) ? value : entry.fallback;
  }
  // Reached only for a value without a row in kPaths: a new FixedPath needs its row there, or
  // callers get an empty path.
  return {};
}

} // namespace ptz
