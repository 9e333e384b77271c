// Faults a driver must survive, scripted: a file read at start, or lines
// arriving on standard input while the head runs.  One command a line:
//
//   drop N        the next N answers are not sent
//   late MS       every answer leaves MS milliseconds late (0: on time)
//   corrupt N     the next N answers carry a wrong check byte
//   busy N        the next N commands are refused as busy
//   speed FACTOR  motions run at FACTOR times the commanded speed
//   wait MS       the script waits MS milliseconds before its next line
//
// Blank lines and lines starting with # are skipped.  Parsing is a pure
// function; the runner feeds the lines to the head in order, holding
// back the rest of the script while a wait runs.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace headsim {

enum class Fault { Drop, Late, Corrupt, Busy, Speed, Wait };

struct ScriptCommand {
  Fault fault;
  double value;
};

// The command on LINE; nothing for a blank or comment line.  False with
// ERROR set when the line is no command.
bool parse_script_line (const std::string &line, std::optional<ScriptCommand> &command,
                        std::string &error);

// The word a fault is written with.
const char *fault_name (Fault fault);

// Faults that act on the answers, as the script set them.
struct AnswerFaults {
  int drop_left = 0;
  int corrupt_left = 0;
  int late_ms = 0;
};

class ScriptRunner {
public:
  // APPLY runs every command but wait.
  explicit ScriptRunner (std::function<void (const ScriptCommand &)> apply);
  ~ScriptRunner ();
  ScriptRunner (const ScriptRunner &) = delete;
  ScriptRunner &operator= (const ScriptRunner &) = delete;

  // Reads and checks the whole file at PATH; false with ERROR naming the
  // file and line when it cannot be read or a line is no command.
  bool load_file (const char *path, std::string &error);
  // Takes commands from standard input as lines arrive; a bad line is
  // logged and skipped.
  void watch_standard_input ();
  // Runs the loaded commands up to the first wait.
  void start () { run (); }

private:
  struct Line {
    std::string source; // "FILE:N" or "standard input:N"
    std::string text;
  };
  void run ();
  static gboolean on_wait_over (gpointer data);
  static gboolean on_input (gint fd, GIOCondition condition, gpointer data);

  std::function<void (const ScriptCommand &)> apply_;
  std::deque<Line> queue_;
  guint wait_source_ = 0;
  guint input_watch_ = 0;
  std::string input_partial_;
  int input_line_ = 0;
};

} // namespace headsim
