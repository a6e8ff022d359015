/*
 * Reads the loosely typed JSON arguments of a tool call into integers, booleans, time bounds,
 * agent lists, project scopes and session references. Each reader starts with lookup, so a missing
 * key, a JSON null and a non-object argument all give that reader's default. Malformed values
 * throw ToolError::invalid_params naming the key. Only project_arg queries the store, and it turns
 * store failures into an internal error instead.
 */
#include "lirn/tools/args.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "lirn/store/store.hpp"
#include "lirn/tools/decimal.hpp"
#include "lirn/tools/scope.hpp"
#include "lirn/tools/tool_error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::tools {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// The argument's value, or nullptr when absent or null (or `args` is no object).
const Json* lookup(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// nullopt means the value is not a whole number, which int_arg refuses. In-range numbers pass as
// they are, and out-of-range ones saturate, so 18446744073709551615 becomes kI64Max and -1e300
// becomes kI64Min.
std::optional<int64_t> read_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 lies outside int64, and casting such a double is undefined, so both ends saturate
    // before the cast.
    if (d >= 9223372036854775808.0) return kI64Max;
    if (d <= -9223372036854775808.0) return kI64Min;
    return static_cast<int64_t>(d);
  }
  // Strings are trimmed first, so " 5 " reads as 5.
  if (v.is_string()) return parse_decimal_i64(text::trim(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// Lower-cased, with every character that is not a letter or digit removed.
std::string normalise(std::string_view s) {
  const std::string lower = text::to_lower(s);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    const auto d = utf8::decode(lower, i);
    if (d.valid && text::is_alphanumeric(d.cp)) out.append(lower, i, d.len);
    i += d.len;
  }
  return out;
}

std::string valid_ids() {
  std::string out;
  for (const AgentId a : AgentId::all()) {
    if (!out.empty()) out += ", ";
    out += a.as_str();
  }
  return out;
}

[[noreturn]] void not_agent_list() { throw ToolError::invalid_params("`agents` must be an array of agent ids"); }

}  // namespace

// Only a present value is clamped; the default returns as given, so a default of 500 with max 30
// stays 500.
int64_t int_arg(const Json& args, std::string_view key, int64_t default_value, int64_t min, int64_t max) {
  const Json* v = lookup(args, key);
  if (!v) return default_value;
  const auto n = read_integer(*v);
  if (!n) throw ToolError::invalid_params(fmt::format("`{}` must be an integer", key));
  return std::clamp(*n, min, max);
}

int64_t int_arg(const Json& args, const IntParam& param) {
  // Without a default the minimum is used, and without a maximum the full int64 range applies, so
  // kFromSeq read from empty arguments gives 0.
  return int_arg(args, param.key, param.default_value.value_or(param.min), param.min, param.max_or_limit());
}

bool bool_arg(const Json& args, std::string_view key) {
  const Json* v = lookup(args, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Matching is exact and case-sensitive with no trimming, so "TRUE" and " true" fall through to
    // the refusal.
    if (s == "true") return true;
    if (s == "false") return false;
  }
  throw ToolError::invalid_params(fmt::format("`{}` must be a boolean", key));
}

std::optional<int64_t> since_arg(const Json& args, int64_t now_ms) {
  const Json* v = lookup(args, "since");
  if (!v) return std::nullopt;
  if (!v->is_string()) throw ToolError::invalid_params("`since` must be a string");
  const auto& s = v->get_ref<const std::string&>();
  // Blank text counts as absent, but parse_since gets the untrimmed text.
  if (text::trim(s).empty()) return std::nullopt;
  if (auto ms = parse_since(s, now_ms)) return ms;
  throw ToolError::invalid_params(
      fmt::format("`since` not understood: `{}` (use 30m / 24h / 7d / 2w or an ISO date/time)",
                  text::escape_line(text::excerpt(s))));
}

// Tries the exact id first, then each agent's normalised id or display name in AgentId::all()
// order, then the aliases compared in normalised form, so "OpenCode-Next" matches "opencodenext".
std::optional<AgentId> parse_agent(std::string_view entry) {
  if (auto exact = AgentId::from_str(entry)) return exact;
  const std::string n = normalise(entry);
  for (const AgentId a : AgentId::all()) {
    if (normalise(a.as_str()) == n || normalise(a.display_name()) == n) return a;
  }
  if (n == "claude") return AgentId::ClaudeCode;
  if (n == "deepseek") return AgentId::Dsh;
  if (n == "opencode2" || n == "opencodenext") return AgentId::Opencode;
  return std::nullopt;
}

std::vector<AgentId> agents_arg(const Json& args) {
  const Json* v = lookup(args, "agents");
  if (!v) return {};
  std::vector<std::string> entries;
  // Array elements are never split on commas, so ["codex, pi"] is one unknown agent.
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_string()) not_agent_list();
      entries.push_back(e.get<std::string>());
    }
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    size_t start = 0;
    while (true) {
      // Empty pieces are kept, so "a,,b" yields "a", "" and "b"; the loop below skips the blank
      // ones.
      const size_t comma = s.find(',', start);
      entries.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    not_agent_list();
  }
  std::vector<AgentId> out;
  for (const auto& raw : entries) {
    const std::string_view entry = text::trim(raw);
    if (entry.empty()) continue;
    const auto agent = parse_agent(entry);
    if (!agent) {
      throw ToolError::invalid_params(
          fmt::format("unknown agent `{}`; valid ids: {}", text::escape_line(text::excerpt(entry)), valid_ids()));
    }
    // Resolved duplicates are dropped in first-mention order, so "claude, Codex ,claude-code"
    // gives ClaudeCode, then Codex.
    if (std::find(out.begin(), out.end(), *agent) == out.end()) out.push_back(*agent);
  }
  return out;
}

// Blank or absent input gives the default All scope. A resolved path list gives Paths, and a miss
// builds NoMatch text that lists the known projects.
ProjectScope project_arg(Store& store, const Json& args) {
  const Json* v = lookup(args, "project");
  if (!v) return {};
  if (!v->is_string()) throw ToolError::invalid_params("`project` must be a string");
  const std::string_view wanted = text::trim(v->get_ref<const std::string&>());
  if (wanted.empty()) return {};
  std::vector<ProjectInfo> projects;
  try {
    projects = store.list_projects(true);
  } catch (const std::exception& e) {
    throw ToolError::internal_from(e);
  }
  ProjectScope scope;
  scope.paths = resolve_project_paths(wanted, projects);
  if (!scope.paths.empty()) {
    scope.kind = ProjectScope::Kind::Paths;
    return scope;
  }
  scope.kind = ProjectScope::Kind::NoMatch;
  std::string& t = scope.text;
  t = fmt::format("No indexed project matches `{}`.\n\n", text::escape_line(text::excerpt(wanted)));
  if (projects.empty()) {
    t += "The index has no projects yet.";
    return scope;
  }
  t += "Known projects (most recently active first):\n";
  size_t listed = 0;
  // Projects without a path are skipped without counting toward the cap of 15, and the list
  // follows the order list_projects returns.
  for (const auto& p : projects) {
    if (p.project_path.empty()) continue;
    if (listed == 15) break;
    t += fmt::format("- {} — {} · {} session{}\n", text::escape_line(p.project_path),
                     text::escape_line(p.project_name), p.sessions, p.sessions == 1 ? "" : "s");
    ++listed;
  }
  t += "\nPass one of these paths (or the project name), or omit `project` to cover everything.";
  return scope;
}

// Splits at the last '#' only when its suffix parses as a decimal, so "opencode:/db#x#7" gives key
// "opencode:/db#x" and seq 7, while "codex:019a#abc" keeps its '#'.
SessionRef parse_session_ref(std::string_view text) {
  std::string_view t = text::trim(text);
  constexpr std::string_view kPrefix = "lirn://session/";
  if (t.starts_with(kPrefix)) t.remove_prefix(kPrefix.size());
  const size_t hash = t.rfind('#');
  if (hash != std::string_view::npos) {
    if (auto seq = parse_decimal_i64(t.substr(hash + 1))) return {std::string(t.substr(0, hash)), seq};
  }
  return {std::string(t), std::nullopt};
}

}  // namespace lirn::tools
