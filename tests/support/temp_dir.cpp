/*
 * Gives tests a temporary directory and environment settings that last as long as the objects
 * holding them. TempStores joins the two: its variables name files inside its own directory, while
 * parameters are read back through the library after a sync, not from the file. Its members are
 * destroyed in reverse order, so the variables are restored before the directory is deleted.
 */
#include "temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <stdexcept>

#include "ptzmirel_common.h"

namespace ptztest {
namespace {

// Works depth first, because g_rmdir removes only an empty directory. A symbolic link to a
// directory is unlinked rather than entered, so its target outside the tree keeps its contents.
void remove_tree (const std::string &path)
{
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir) {
    while (const gchar *name = g_dir_read_name (dir)) {
      const std::string child = path + "/" + name;
      if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR)
          && !g_file_test (child.c_str (), G_FILE_TEST_IS_SYMLINK))
        remove_tree (child);
      else
        g_unlink (child.c_str ());
    }
    g_dir_close (dir);
  }
  g_rmdir (path.c_str ());
}

} // namespace

TempDir::TempDir ()
{
  gchar *made = g_dir_make_tmp ("ptzport-test-XXXXXX", nullptr);
  if (made == nullptr)
    throw std::runtime_error ("cannot make a temporary directory");
  path_ = made;
  g_free (made);
}

TempDir::~TempDir () { remove_tree (path_); }

std::string TempDir::write (const std::string &name, const std::string &contents, int mode) const
{
  const std::string full = file (name);
  g_file_set_contents (full.c_str (), contents.data (), static_cast<gssize> (contents.size ()),
                       nullptr);
  // Set explicitly so that the umask does not decide the final mode; a script written with 0755
  // has to be executable.
  g_chmod (full.c_str (), mode);
  return full;
}

std::string read_file (const std::string &path)
{
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &contents, &length, nullptr))
    return {};
  std::string result (contents, length);
  g_free (contents);
  return result;
}

ScopedEnv::ScopedEnv (const std::string &name, const std::string &value) : name_ (name)
{
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // separates a variable that was set but empty, restored as empty, from one that was absent,
  // which is unset again.
  if (const char *old = getenv (name.c_str ())) {
    had_value_ = true;
    old_value_ = old;
  }
  setenv (name.c_str (), value.c_str (), 1);
}

ScopedEnv::~ScopedEnv ()
{
  if (had_value_)
    setenv (name_.c_str (), old_value_.c_str (), 1);
  else
    unsetenv (name_.c_str ());
}

// The paths come from dir_, which is declared first in the class and so is constructed before the
// three variables.
TempStores::TempStores ()
    : settings_ ("PTZPORT_SETTINGS_FILE", dir_.file ("settings.conf")),
      shell_ ("PTZPORT_SHELL_SETTINGS_FILE", dir_.file ("shell-settings")),
      parameters_ ("PTZPORT_PARAMETER_FILE", dir_.file ("parameters.conf"))
{
}

void TempStores::write_settings (const std::string &ini) const { dir_.write ("settings.conf", ini); }

void TempStores::write_shell (const std::string &text) const { dir_.write ("shell-settings", text); }

std::string TempStores::parameter (const std::string &name) const
{
  ptz_parhand_sync (10);
  gchar *value = ptz_parhand_get_param (name.c_str ());
  std::string result = value ? value : "";
  g_free (value);
  return result;
}

bool TempStores::has_parameter (const std::string &name) const
{
  ptz_parhand_sync (10);
  // Null means unset, so a parameter stored as an empty string still counts as present, whereas
  // parameter () returns the same text for both.
  gchar *value = ptz_parhand_get_param (name.c_str ());
  const bool present = value != nullptr;
  g_free (value);
  return present;
}

} // namespace ptztest
