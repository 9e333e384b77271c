// The common output of the bench programs.  Google Benchmark's own table
// goes to stderr; stdout carries one line per figure, tab-separated:
//
//   ROW <program> <measure> <figure> <unit> <baseline> <ratio> <target> <bound>
//
// baseline is the same figure for the reference the measure is compared
// with, measured in the same run doing the same work; ratio = figure /
// baseline, target the bound the ratio must meet ("<= 1.5", ">= 0.7").
// A figure that has no measured reference has baseline, ratio and target
// "-" and may instead have a bound in its own unit ("<= 10").  Unused
// columns are "-".  Lines "TABLE <text>" are printed by scripts/bench.sh
// as they are, after the rows; the programs that compare against several
// references print their own side-by-side table that way.  scripts/bench.sh
// collects the rows of every bench program into one table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace ptzbench {

// Per-iteration real time and counters of one run of a benchmark.
struct Result {
  double seconds_per_iteration = 0;
  std::map<std::string, double> counters;
};

// Collects every run by benchmark name; with repetitions, at() gives the
// run of median time.
class Collector : public benchmark::ConsoleReporter {
public:
  Collector ()
  {
    SetOutputStream (&std::cerr);
    SetErrorStream (&std::cerr);
  }

  void ReportRuns (const std::vector<Run> &runs) override
  {
    for (const auto &run : runs) {
      if (run.error_occurred)
        ++errors;
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
        continue;
      Result result;
      result.seconds_per_iteration
          = run.real_accumulated_time / static_cast<double> (run.iterations);
      for (const auto &[name, counter] : run.counters)
        result.counters[name] = counter.value;
      // Programs that register their repetitions themselves name them
      // NAME/rep:K; they count as runs of NAME.
      std::string name = run.benchmark_name ();
      const size_t repetition = name.rfind ("/rep:");
      if (repetition != std::string::npos)
        name.erase (repetition);
      results_[name].push_back (result);
    }
    ConsoleReporter::ReportRuns (runs);
  }

  bool has (const std::string &name) const { return results_.count (name) != 0; }
  bool has_counter (const std::string &name, const std::string &counter) const
  {
    for (const auto &result : results_.at (name))
      if (result.counters.count (counter))
        return true;
    return false;
  }
  // The median over the repetitions of one counter.
  double median (const std::string &name, const std::string &counter) const
  {
    std::vector<double> values;
    for (const auto &result : results_.at (name))
      if (result.counters.count (counter))
        values.push_back (result.counters.at (counter));
    if (values.empty ())
      return 0;
    std::sort (values.begin (), values.end ());
    const size_t middle = values.size () / 2;
    return values.size () % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  // Every run of NAME, in the order they ran.
  const std::vector<Result> &runs (const std::string &name) const { return results_.at (name); }
  Result at (const std::string &name) const
  {
    auto runs = results_.at (name);
    std::sort (runs.begin (), runs.end (), [] (const Result &a, const Result &b) {
      return a.seconds_per_iteration < b.seconds_per_iteration;
    });
    return runs[runs.size () / 2];
  }

  int errors = 0;

private:
  std::map<std::string, std::vector<Result>> results_;
};

// A figure with three or four significant digits, without exponents.
inline std::string figure_text (double value)
{
  char text[64];
  const double magnitude = value < 0 ? -value : value;
  snprintf (text, sizeof text,
            magnitude >= 100  ? "%.0f"
            : magnitude >= 10 ? "%.1f"
                              : "%.2f",
            value);
  return text;
}

// A figure against a baseline measured in the same run.
inline void row (const char *program, const std::string &measure, double figure, const char *unit,
                 double baseline, const char *target)
{
  printf ("ROW\t%s\t%s\t%s\t%s\t%s\t%.2f\t%s\t-\n", program, measure.c_str (),
          figure_text (figure).c_str (), unit, figure_text (baseline).c_str (),
          baseline != 0 ? figure / baseline : 0.0, target);
  fflush (stdout);
}

// The same with the ratio given, for a ratio taken run by run (the
// median of the runs' ratios) rather than of the two medians.
inline void row (const char *program, const std::string &measure, double figure, const char *unit,
                 double baseline, double ratio, const char *target)
{
  printf ("ROW\t%s\t%s\t%s\t%s\t%s\t%.2f\t%s\t-\n", program, measure.c_str (),
          figure_text (figure).c_str (), unit, figure_text (baseline).c_str (), ratio, target);
  fflush (stdout);
}

// A figure held against a fixed bound in its own unit ("<= 10"), or
// against nothing ("-").
inline void bound_row (const char *program, const std::string &measure, double figure,
                       const char *unit, const char *bound)
{
  printf ("ROW\t%s\t%s\t%s\t%s\t-\t-\t-\t%s\n", program, measure.c_str (),
          figure_text (figure).c_str (), unit, bound);
  fflush (stdout);
}

// Benchmark's own Initialize, with the contestants' repetitions taking
// turns in random order, so that drift of a busy machine favours neither
// side.  A flag given on the command line comes later and wins.  False
// when an argument was not understood.
inline bool initialize_interleaved (int *argc, char **argv)
{
  static std::vector<char *> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign (argv, argv + *argc);
  args.insert (args.begin () + 1, interleave);
  *argc = static_cast<int> (args.size ());
  args.push_back (nullptr);
  benchmark::Initialize (argc, args.data ());
  return !benchmark::ReportUnrecognizedArguments (*argc, args.data ());
}

} // namespace ptzbench
