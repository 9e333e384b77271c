// The common output of the bench programs.  Google Benchmark's own table
// goes to stderr; stdout carries one line per figure, tab-separated:
//
//   ROW <program> <measure> <figure> <unit> <baseline> <ratio> <target>
//
// baseline is the same figure for the reference the measure is compared
// with, ratio = figure / baseline, target the bound the ratio must meet
// ("<= 1.5", ">= 0.7") or "-".  scripts/bench.sh collects the rows of
// every bench program into one table.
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
      results_[run.benchmark_name ()].push_back (result);
    }
    ConsoleReporter::ReportRuns (runs);
  }

  bool has (const std::string &name) const { return results_.count (name) != 0; }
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
  snprintf (text, sizeof text, magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f",
            value);
  return text;
}

inline void row (const char *program, const std::string &measure, double figure, const char *unit,
                 double baseline, const char *target)
{
  printf ("ROW\t%s\t%s\t%s\t%s\t%s\t%.2f\t%s\n", program, measure.c_str (),
          figure_text (figure).c_str (), unit, figure_text (baseline).c_str (),
          baseline != 0 ? figure / baseline : 0.0, target);
  fflush (stdout);
}

} // namespace ptzbench
