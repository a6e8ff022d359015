#pragma once

// The benchmark table: rows of repeated timings shown as median and min-max, and
// goals shown as a measured ratio beside its limit.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Samples {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

inline std::string fmt(const char* format, double v) {
  char buf[512];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Seconds with a unit that keeps three significant figures readable.
inline std::string fmt_secs(double s) {
  if (s < 0.001) return fmt("%.0f us", s * 1e6);
  if (s < 1) return fmt("%.1f ms", s * 1e3);
  return fmt("%.2f s", s);
}
inline std::string fmt_mb(double bytes) { return fmt("%.1f MB", bytes / 1e6); }

struct Row {
  std::string name;
  Samples samples;  // seconds; empty for a row that only carries a note
  std::string note;
};

struct Goal {
  Goal(std::string name_, std::string measured_, std::string limit_, bool met_, bool applies_ = true,
       std::string advice_ = "")
      : name(std::move(name_)), measured(std::move(measured_)), limit(std::move(limit_)), met(met_),
        applies(applies_), advice(std::move(advice_)) {}
  std::string name;
  std::string measured;
  std::string limit;
  bool met = false;
  bool applies = true;  // false when the corpus is not the one the goal is stated for
  std::string advice;   // what the numbers point at, shown when the goal is missed
};

class Report {
 public:
  void section(const std::string& title) { rows_.push_back({"## " + title, {}, ""}); }
  void row(Row r) { rows_.push_back(std::move(r)); }
  void goal(Goal g) { goals_.push_back(std::move(g)); }
  bool all_goals_met() const {
    return std::all_of(goals_.begin(), goals_.end(), [](const Goal& g) { return g.met || !g.applies; });
  }

  void print(std::ostream& out) const {
    char line[512];
    snprintf(line, sizeof line, "%-54s %11s  %-21s %s\n", "measurement", "median", "min-max", "notes");
    out << line << std::string(120, '-') << "\n";
    for (const Row& r : rows_) {
      if (r.name.rfind("## ", 0) == 0) {
        out << r.name.substr(3) << "\n";
        continue;
      }
      const std::string median = r.samples.empty() ? "" : fmt_secs(r.samples.median());
      const std::string range =
          r.samples.empty() ? "" : fmt_secs(r.samples.min()) + " - " + fmt_secs(r.samples.max());
      snprintf(line, sizeof line, "  %-52s %11s  %-21s %s\n", r.name.c_str(), median.c_str(), range.c_str(),
               r.note.c_str());
      out << line;
    }
    out << "\nGoals (ratios measured side by side in this run)\n" << std::string(120, '-') << "\n";
    for (const Goal& g : goals_) {
      const char* verdict = !g.applies ? (g.met ? "met*" : "missed*") : g.met ? "met" : "MISSED";
      snprintf(line, sizeof line, "  %-60s %-14s %-16s %s\n", g.name.c_str(), g.measured.c_str(), g.limit.c_str(),
               verdict);
      out << line;
      if (!g.met && !g.advice.empty()) out << "      -> " << g.advice << "\n";
    }
    if (std::any_of(goals_.begin(), goals_.end(), [](const Goal& g) { return !g.applies; })) {
      out << "  * stated for another corpus size; indicative only here\n";
    }
  }

 private:
  std::vector<Row> rows_;
  std::vector<Goal> goals_;
};

}  // namespace bench
