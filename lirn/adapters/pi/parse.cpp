#include "lirn/adapters/pi/parse.hpp"

#include <algorithm>

#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::pi {
namespace {

using json::member;
using json::string_member;

bool is_header(const Json& event) {
  const std::string* type = string_member(event, "type");
  return type != nullptr && *type == "session";
}

// Whether the file is a tree: a header of version 2 or later, and entries with ids. A
// later-version file whose entries carry no ids is read in file order rather than
// shown as its header alone.
bool is_tree(const std::vector<Json>& events) {
  const auto header = std::find_if(events.begin(), events.end(), is_header);
  if (header == events.end()) return false;
  const Json* version = member(*header, "version");
  if (version == nullptr || !version->is_number() || !(version->get<double>() >= 2)) return false;
  return std::any_of(events.begin(), events.end(),
                     [](const Json& e) { return !is_header(e) && string_member(e, "id") != nullptr; });
}

}  // namespace

PiParse parse_pi_jsonl(const std::string& path, Images images) {
  PiEvents read = read_pi_events(path);
  std::vector<Json> events =
      is_tree(read.events) ? pi_current_branch(std::move(read.events), std::nullopt) : std::move(read.events);
  PiParse parse = render_pi_session(events, PiRenderOptions{.images = images, .mended = &read.mended});
  parse.unknown_lines += read.skipped;
  return parse;
}

SessionMeta build_meta(AgentId agent, const SessionFileRef& ref, const PiParse& parse) {
  SessionMeta meta = session_meta_of(agent, ref, parse.id ? *parse.id : ref.native_id, parse.messages);
  meta.title = session_title(parse.name.value_or(""), parse.messages);
  set_project(meta, parse.cwd);
  set_times(meta, ref, parse.started_at, parse.updated_at, parse.messages);
  meta.tokens_used = parse.tokens;
  meta.model = parse.model;
  return meta;
}

}  // namespace lirn::pi
