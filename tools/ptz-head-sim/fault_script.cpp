/*
 * Turns lines of text into fault commands and hands them to the apply callback in order. A script
 * file and standard input both append to one queue, and run() empties it from the front until a
 * wait starts a timer. While wait_source_ is set nothing is taken from the queue; on_wait_over()
 * clears it and resumes. load_file() only checks and queues, so nothing from a file takes effect
 * until start() or another call of run(). Lines are kept as text and parsed when their turn comes.
 */
#include "fault_script.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ptz_raii.h"
#include "sim_log.h"

namespace headsim {

namespace {

// Both the parser and fault_name() read this table. The limits are inclusive.
constexpr struct {
  const char *word;
  Fault fault;
  double minimum, maximum;
  bool whole; // a whole number
} kFaults[] = {
  { "drop", Fault::Drop, 0, 1000000, true },       { "late", Fault::Late, 0, 600000, true },
  { "corrupt", Fault::Corrupt, 0, 1000000, true }, { "busy", Fault::Busy, 0, 1000000, true },
  { "speed", Fault::Speed, 0.01, 100, false },     { "wait", Fault::Wait, 0, 600000, true },
};

// Bounds what is held back while waiting for a newline; on_input() measures only the unfinished
// rest, after the complete lines are taken out.
constexpr size_t kMaxInputLine = 1024;

} // namespace

const char *fault_name (Fault fault)
{
  for (const auto &entry : kFaults)
    if (entry.fault == fault)
      return entry.word;
  return "?";
}

bool parse_script_line (const std::string &line, std::optional<ScriptCommand> &command,
                        std::string &error)
{
  // An empty command with a true result is how a blank or comment line is told apart from a real
  // one.
  command.reset ();
  // Splitting leaves empty words between neighbouring separators, so those are dropped: "drop
  // 3\r" still gives just "drop" and "3". Having \r among the separators admits files with CRLF
  // line ends.
  ptz::GStrvPtr words (g_strsplit_set (line.c_str (), " \t\r", -1));
  std::vector<const char *> parts;
  for (gchar **word = words.get (); *word; word++)
    if (**word)
      parts.push_back (*word);
  // Only a # that begins the first word makes a comment. In "drop 3 # twice" it counts as a
  // further word, and the line is refused.
  if (parts.empty () || parts[0][0] == '#')
    return true;
  for (const auto &entry : kFaults) {
    if (g_strcmp0 (entry.word, parts[0]) != 0)
      continue;
    if (parts.size () != 2) {
      error = std::string ("\"") + entry.word + "\" takes one number";
      return false;
    }
    char *end = nullptr;
    // g_ascii_strtod() sets errno only on overflow or underflow, so an older value must be cleared
    // first.
    errno = 0;
    const double value = g_ascii_strtod (parts[1], &end);
    // The whole word must be used up, so "3x" fails. The range is tested before the cast, which
    // keeps a number like 1e300 away from long long. "wait 1.5" is refused because 1.5 differs
    // from 1, while "speed 1.5" passes.
    if (errno != 0 || end == parts[1] || *end != '\0' || value < entry.minimum
        || value > entry.maximum
        || (entry.whole && value != static_cast<double> (static_cast<long long> (value)))) {
      gchar *range = g_strdup_printf ("%s %g to %g", entry.whole ? "a whole number" : "a number",
                                      entry.minimum, entry.maximum);
      error = std::string ("\"") + entry.word + "\" takes " + range + ", not \"" + parts[1] + "\"";
      g_free (range);
      return false;
    }
    command = ScriptCommand { entry.fault, value };
    return true;
  }
  error = std::string ("unknown command \"") + parts[0] + "\"";
  return false;
}

ScriptRunner::ScriptRunner (std::function<void (const ScriptCommand &)> apply)
    : apply_ (std::move (apply))
{}

// Both sources carry a bare pointer to this object, so they must be gone before it is.
ScriptRunner::~ScriptRunner ()
{
  if (wait_source_)
    g_source_remove (wait_source_);
  if (input_watch_)
    g_source_remove (input_watch_);
}

bool ScriptRunner::load_file (const char *path, std::string &error)
{
  gchar *contents = nullptr;
  ptz::ErrorSlot read_error;
  if (!g_file_get_contents (path, &contents, nullptr, read_error.out ())) {
    error = read_error.message ();
    return false;
  }
  ptz::GCharPtr owner (contents);
  ptz::GStrvPtr lines (g_strsplit (contents, "\n", -1));
  int number = 0;
  // Blank lines count too, so the number matches what an editor shows. The empty piece after a
  // final newline parses as a blank line.
  for (gchar **line = lines.get (); *line; line++) {
    number++;
    std::optional<ScriptCommand> command;
    std::string line_error;
    if (!parse_script_line (*line, command, line_error)) {
      error = std::string (path) + ":" + std::to_string (number) + ": " + line_error;
      return false;
    }
    if (command)
      queue_.push_back ({ std::string (path) + ":" + std::to_string (number), *line });
  }
  return true;
}

void ScriptRunner::watch_standard_input ()
{
  input_watch_ = g_unix_fd_add (
      STDIN_FILENO, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
}

gboolean ScriptRunner::on_input (gint fd, GIOCondition, gpointer data)
{
  auto &self = *static_cast<ScriptRunner *> (data);
  char buffer[256];
  const ssize_t count = read (fd, buffer, sizeof buffer);
  // Nothing was read but the input is still open, so the watch stays.
  if (count < 0 && (errno == EAGAIN || errno == EINTR))
    return G_SOURCE_CONTINUE;
  if (count <= 0) {
    if (count < 0)
      log_line ("reading standard input failed: %s; no more commands", g_strerror (errno));
    // Returning G_SOURCE_REMOVE destroys the source; the id is cleared so that the destructor does
    // not remove it a second time. Commands already queued still run.
    self.input_watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  self.input_partial_.append (buffer, static_cast<size_t> (count));
  size_t newline;
  // One read may bring several lines or part of one; the part stays in input_partial_ for the next
  // call.
  while ((newline = self.input_partial_.find ('\n')) != std::string::npos) {
    self.queue_.push_back ({ "standard input:" + std::to_string (++self.input_line_),
                             self.input_partial_.substr (0, newline) });
    self.input_partial_.erase (0, newline + 1);
  }
  if (self.input_partial_.size () > kMaxInputLine) {
    log_line ("standard input:%d: line longer than %zu bytes skipped", ++self.input_line_,
              kMaxInputLine);
    self.input_partial_.clear ();
  }
  // During a wait the new lines only queue up, and on_wait_over() takes them later.
  if (!self.wait_source_)
    self.run ();
  return G_SOURCE_CONTINUE;
}

gboolean ScriptRunner::on_wait_over (gpointer data)
{
  auto &self = *static_cast<ScriptRunner *> (data);
  // Must be cleared before run(), whose loop would otherwise stop at once.
  self.wait_source_ = 0;
  self.run ();
  return G_SOURCE_REMOVE;
}

void ScriptRunner::run ()
{
  while (!queue_.empty () && !wait_source_) {
    // A copy, since pop_front() destroys the element.
    const Line line = queue_.front ();
    queue_.pop_front ();
    std::optional<ScriptCommand> command;
    std::string error;
    if (!parse_script_line (line.text, command, error)) {
      log_line ("%s: %s; skipped", line.source.c_str (), error.c_str ());
      continue;
    }
    if (!command)
      continue;
    log_line ("%s: %s %g", line.source.c_str (), fault_name (command->fault), command->value);
    if (command->fault == Fault::Wait) {
      // "wait 0" starts no timer, and the loop goes straight on to the next line.
      if (command->value > 0)
        wait_source_ = g_timeout_add (static_cast<guint> (command->value), on_wait_over, this);
      continue;
    }
    apply_ (*command);
  }
}

} // namespace headsim
