/*
 * Gives the project's programs one shared version string, a GLib option entry that requests it and
 * the line that prints it.
 */
#include "ptz_version.h"

#include <cstdio>

namespace ptz {

const char *project_version ()
{
  return PTZPORT_VERSION;
}

GOptionEntry version_option (gboolean *flag)
{
  return { "version", 'V', 0, G_OPTION_ARG_NONE, flag, "Print the version and exit", nullptr };
}

int print_version (const char *program)
{
  printf ("%s %s\n", program, project_version ());
  return 0;
}

} // namespace ptz
