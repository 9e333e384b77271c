// --version of every program of the project: "NAME VERSION", the version
// of the build (the one pkg-config reports for ptzport).
#pragma once

#include <glib.h>

namespace ptz {

const char *project_version ();

// The --version entry of a program's GOptionEntry table, setting FLAG.
GOptionEntry version_option (gboolean *flag);

// Prints "PROGRAM VERSION" on standard output; returns exit status 0.
int print_version (const char *program);

} // namespace ptz
