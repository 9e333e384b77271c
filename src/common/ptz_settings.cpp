// Settings store (an INI key file) and shell settings (a KEY=value file).
// A changed file must take effect for the next port, so every call looks
// at the file again; its bytes are read (and the settings parsed) only
// when the file changed since the last call, so the handful of values a
// constructor reads cost one read.  Only regular files of at most
// ptz::kSettingsFileLimit bytes are read; anything else is refused with
// one warning and the defaults apply.
#include "ptzmirel_common.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "ptz_file.h"
#include "ptz_log.h"
#include "ptz_paths.h"
#include "ptz_raii.h"

namespace {

// A file that exists but cannot be used is reported once per path and
// process; a missing file just means defaults.  WHAT may hold bytes of the
// file (a parser's message), so it is escaped.
void warn_once (const std::string &path, const char *what)
{
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> guard (mutex);
  if (warned.insert (path).second) {
    ptz::GCharPtr escaped (g_strescape (what, nullptr));
    ptz::log (LOG_WARNING, "%s: %s '%s' unusable (%s), using defaults", "ptz_settings",
              "settings file", path.c_str (), escaped.get ());
  }
}

// The last version read of one file, with what was made of it.
template <typename Parsed> struct CachedFile {
  std::mutex mutex;
  std::string path;
  bool known = false;  // STAMP is the version last read from PATH
  ptz::FileStamp stamp;
  bool usable = false; // that version parsed
  Parsed parsed {};
};

// Brings CACHE up to the file at PATH, reading and parsing (with PARSE,
// which returns false and a reason for a file it cannot use) only a
// changed file.  False when the file is missing or unusable.  Lock held.
template <typename Parsed, typename Parse>
bool refresh (CachedFile<Parsed> &cache, const std::string &path, Parse parse)
{
  const ptz::FileContents file = ptz::read_regular_file (
      path, ptz::kSettingsFileLimit, cache.known && cache.path == path ? &cache.stamp : nullptr);
  if (file.result == ptz::FileRead::Unchanged)
    return cache.usable;
  cache.path = path;
  cache.known = false;
  cache.usable = false;
  cache.parsed = Parsed {};
  if (file.result == ptz::FileRead::Missing)
    return false;
  if (file.result != ptz::FileRead::Ok) {
    warn_once (path, ptz::file_read_problem (file, ptz::kSettingsFileLimit).c_str ());
    return false;
  }
  cache.known = true;
  cache.stamp = file.stamp;
  std::string problem;
  if (!parse (file.data, cache.parsed, problem)) {
    warn_once (path, problem.c_str ());
    cache.parsed = Parsed {};
    return false;
  }
  cache.usable = true;
  return true;
}

bool parse_settings (const std::string &data, ptz::GKeyFilePtr &out, std::string &problem)
{
  out.reset (g_key_file_new ());
  ptz::ErrorSlot error;
  if (g_key_file_load_from_data (out.get (), data.data (), data.size (), G_KEY_FILE_NONE,
                                 error.out ()))
    return true;
  problem = error.message ();
  return false;
}

bool keep_text (const std::string &data, std::string &out, std::string &)
{
  out = data;
  return true;
}

CachedFile<ptz::GKeyFilePtr> &settings_cache ()
{
  static auto *cache = new CachedFile<ptz::GKeyFilePtr>;
  return *cache;
}

CachedFile<std::string> &shell_cache ()
{
  static auto *cache = new CachedFile<std::string>;
  return *cache;
}

std::string group_name (const gchar *prefix, gint index)
{
  return std::string (prefix ? prefix : "") + std::to_string (index);
}

bool parse_boolean (const gchar *text, gboolean *out)
{
  static constexpr const char *kTrue[] = { "yes", "true", "1", "on" };
  static constexpr const char *kFalse[] = { "no", "false", "0", "off" };
  for (const char *word : kTrue)
    if (g_ascii_strcasecmp (text, word) == 0) {
      *out = TRUE;
      return true;
    }
  for (const char *word : kFalse)
    if (g_ascii_strcasecmp (text, word) == 0) {
      *out = FALSE;
      return true;
    }
  return false;
}

// Removes one level of shell quoting from VALUE: 'text', "text" or bare.
std::string unquote (std::string value)
{
  while (!value.empty () && g_ascii_isspace (value.back ()))
    value.pop_back ();
  if (value.size () >= 2 && (value.front () == '"' || value.front () == '\'')
      && value.back () == value.front ())
    return value.substr (1, value.size () - 2);
  const auto comment = value.find (" #");
  if (comment != std::string::npos)
    value.erase (comment);
  while (!value.empty () && g_ascii_isspace (value.back ()))
    value.pop_back ();
  return value;
}

} // namespace

gchar *ptz_settings_get_custom_string (const gchar *group, const gchar *key)
{
  g_return_val_if_fail (group != NULL && key != NULL, NULL);
  auto &cache = settings_cache ();
  std::lock_guard<std::mutex> guard (cache.mutex);
  if (!refresh (cache, ptz::fixed_path (ptz::FixedPath::SettingsFile), parse_settings))
    return nullptr;
  return g_key_file_get_string (cache.parsed.get (), group, key, nullptr);
}

gboolean ptz_settings_get_custom_int (const gchar *group, const gchar *key, gint *out)
{
  g_return_val_if_fail (group != NULL && key != NULL && out != NULL, FALSE);
  ptz::GCharPtr text (ptz_settings_get_custom_string (group, key));
  if (!text)
    return FALSE;
  gint64 value = 0;
  if (!g_ascii_string_to_signed (g_strstrip (text.get ()), 10, G_MININT, G_MAXINT, &value,
                                 nullptr))
    return FALSE;
  *out = static_cast<gint> (value);
  return TRUE;
}

gboolean ptz_settings_get_custom_boolean (const gchar *group, const gchar *key, gboolean *out)
{
  g_return_val_if_fail (group != NULL && key != NULL && out != NULL, FALSE);
  ptz::GCharPtr text (ptz_settings_get_custom_string (group, key));
  return text && parse_boolean (g_strstrip (text.get ()), out);
}

gchar *ptz_settings_get_string (const gchar *prefix, gint index, const gchar *key)
{
  return ptz_settings_get_custom_string (group_name (prefix, index).c_str (), key);
}

gboolean ptz_settings_get_int (const gchar *prefix, gint index, const gchar *key, gint *out)
{
  return ptz_settings_get_custom_int (group_name (prefix, index).c_str (), key, out);
}

gboolean ptz_settings_get_boolean (const gchar *prefix, gint index, const gchar *key,
                                   gboolean *out)
{
  return ptz_settings_get_custom_boolean (group_name (prefix, index).c_str (), key, out);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
gchar *ptz_settings_shell_get_string (const gchar *format, gint index)
{
  g_return_val_if_fail (format != NULL, NULL);
  const std::string wanted (ptz::GCharPtr (g_strdup_printf (format, index)).get ());
  const std::string path = ptz::fixed_path (ptz::FixedPath::ShellSettingsFile);

  auto &cache = shell_cache ();
  std::lock_guard<std::mutex> guard (cache.mutex);
  if (!refresh (cache, path, keep_text))
    return nullptr;
  ptz::GStrvPtr lines (g_strsplit (cache.parsed.c_str (), "\n", -1));
  gchar *found = nullptr;
  for (gchar **line = lines.get (); *line; ++line) {
    const gchar *p = *line;
    while (g_ascii_isspace (*p))
      ++p;
    if (g_str_has_prefix (p, "export "))
      p += 7;
    const gchar *equals = strchr (p, '=');
    if (*p == '#' || equals == nullptr)
      continue;
    if (std::string (p, equals) != wanted)
      continue;
    g_free (found); // the last assignment wins, as in the shell
    found = g_strdup (unquote (equals + 1).c_str ());
  }
  return found;
}
#pragma GCC diagnostic pop

gboolean ptz_settings_shell_get_boolean (gboolean *out, const gchar *format, gint index)
{
  g_return_val_if_fail (out != NULL && format != NULL, FALSE);
  ptz::GCharPtr text (ptz_settings_shell_get_string (format, index));
  return text && parse_boolean (text.get (), out);
}
