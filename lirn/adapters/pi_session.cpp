/*
 * Turns a Pi session file into a PiSessionParse in three stages. read_pi_events reads the JSON
 * lines. pi_current_branch keeps the header and the current branch of the entry tree.
 * render_pi_session feeds those events one by one to a SessionWalk. The walk dispatches on each
 * entry's "type": messages go to a PiRender, while summaries and shown custom messages are
 * appended in their place. It also records header facts, names and model switches. finish() then
 * moves the facts and the numbered transcript out. Strings the mend rewrote are used only as
 * fallbacks, or, for the id, not at all.
 */
#include "lirn/adapters/pi_session.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/text.hpp"

namespace lirn {
namespace {

using json::member;
using json::string_member;


// The time of an entry's "timestamp": none when it is not a string, else its RFC 3339
// instant (0 when it does not parse or is not plausible).
std::optional<int64_t> entry_time(const Json& event) {
  const std::string* text = string_member(event, "timestamp");
  if (text == nullptr) return std::nullopt;
  return plausible_ms(iso_ms(*text));
}

// Holds the state of one render. take() is called once for each event, in order, then finish()
// once; finish() is rvalue-qualified because it moves the renderer's transcript out.
class SessionWalk {
 public:
  explicit SessionWalk(const PiRenderOptions& options)
      : render_(options), model_switches_(options.model_switches), mended_(options.mended) {}

  void take(const Json& event) {
    // A line without a string "type", a null line included, counts as unknown.
    const std::string* type = string_member(event, "type");
    if (type == nullptr) {
      ++out_.unknown_lines;
    } else if (*type == "session") {
      header(event);
    } else if (*type == "message") {
      message(event);
    } else if (*type == "compaction" || *type == "branch_summary") {
      summary(event);
    } else if (*type == "custom_message") {
      custom_message(event);
    } else if (*type == "model_change") {
      // Without model_switches the entry is ignored. A modelId the mend rewrote is set only as a
      // fallback model.
      if (const std::string* model = string_member(event, "modelId"); model != nullptr && model_switches_) {
        render_.set_model(*model, rewritten(*model));
      }
    } else if (*type == "session_info") {
      session_info(event);
    } else if (*type != "label" && *type != "reset" && *type != "custom" && *type != "thinking_level_change") {
      ++out_.unknown_lines;
    }
  }

  PiSessionParse finish() && {
    // value_or("") turns a cwd that was never stated into the empty string.
    out_.cwd = cwd_.value().value_or("");
    // A name left empty, as a blank session_info leaves it, gives no name at all.
    if (const auto& name = name_.value(); name && !name->empty()) out_.name = *name;
    out_.tokens = render_.tokens();
    out_.model = render_.model();
    out_.messages = render_.take_messages();
    return std::move(out_);
  }

 private:
  // True only when mend records exist and list this exact string.
  bool rewritten(const std::string& text) const { return mended_ != nullptr && mended_->contains(text); }

  void header(const Json& event) {
    // An empty id would give every such session the same key, and one the mend rewrote
    // a key no session file names (and two sessions alike).
    if (const std::string* id = string_member(event, "id"); id != nullptr && !id->empty() && !rewritten(*id)) {
      out_.id = *id;
    }
    if (const std::string* cwd = string_member(event, "cwd")) cwd_.state(*cwd, rewritten(*cwd));
    // A header with a string timestamp sets started_at, and one that does not parse or is not
    // plausible sets it to 0.
    if (const auto ts = entry_time(event)) out_.started_at = *ts;
  }

  void message(const Json& event) {
    const Json* message = member(event, "message");
    if (message == nullptr) {
      ++out_.unknown_lines;
      return;
    }
    // An entry time of 0, whether missing, unparsable or implausible, falls back to the message's
    // own "timestamp", converted by to_epoch_ms and checked again for plausibility.
    int64_t ts = entry_time(event).value_or(0);
    if (ts <= 0) {
      if (const Json* own = member(*message, "timestamp")) ts = plausible_ms(to_epoch_ms(*own));
    }
    // updated_at keeps the maximum seen, so an entry out of order cannot move it back, and a time
    // of 0 leaves it as it was.
    out_.updated_at = std::max(out_.updated_at, ts);
    // A message entry whose message PiRender refuses still counts as an unknown line.
    if (!render_.push(*message, ts)) ++out_.unknown_lines;
  }

  void summary(const Json& event) {
    const int64_t ts = entry_time(event).value_or(0);
    out_.updated_at = std::max(out_.updated_at, ts);
    const std::string* text = string_member(event, "summary");
    // A blank summary has already advanced updated_at but adds no message.
    if (text == nullptr || text::trim(*text).empty()) return;
    TranscriptMessage msg = text_msg(Role::System, *text, ts);
    msg.kind = MessageKind::CompactSummary;
    render_.append(std::move(msg));
  }

  void custom_message(const Json& event) {
    // Only custom messages with "display" true are shown. Their content is gathered with images
    // off, so image data is never decoded, and they do not advance updated_at.
    if (!json::true_member(event, "display")) return;
    const Json* content = member(event, "content");
    const ParsedContent gathered = content_parts(content != nullptr ? *content : Json(), Images::Off);
    if (gathered.text.empty()) return;
    TranscriptMessage msg = text_msg(Role::System, gathered.text, entry_time(event).value_or(0));
    msg.kind = MessageKind::Meta;
    render_.append(std::move(msg));
  }

  void session_info(const Json& event) {
    const std::string* name = string_member(event, "name");
    if (name == nullptr) return;
    // A blank name takes the name back.
    name_.state(std::string(text::trim(*name)), rewritten(*name));
  }

  PiRender render_;
  bool model_switches_;
  const MendedStrings* mended_;
  StatedFact cwd_{StatedFact::Pick::Last};
  StatedFact name_{StatedFact::Pick::Last};
  PiSessionParse out_;
};

}  // namespace

PiEvents read_pi_events(const std::string& path) {
  JsonlReader reader(path);
  PiEvents out;
  Json event;
  while (reader.next(event)) out.events.push_back(std::move(event));
  out.skipped = reader.skipped();
  out.mended = reader.mended();
  return out;
}

std::vector<Json> pi_current_branch(std::vector<Json> events, const std::optional<std::vector<size_t>>& order) {
  // The header is the first "session" event, whether or not it lies on the branch.
  std::optional<size_t> header;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string* type = string_member(events[i], "type");
    if (type != nullptr && *type == "session") {
      header = i;
      break;
    }
  }
  std::vector<size_t> chain;
  if (order) {
    chain = *order;
  } else {
    // The keys view the id strings held inside `events`, which stays untouched until the output
    // loop below.
    std::unordered_map<std::string_view, size_t> by_id;
    std::optional<size_t> leaf;
    for (size_t i = 0; i < events.size(); ++i) {
      if (const std::string* id = string_member(events[i], "id")) {
        by_id[*id] = i;  // a later duplicate wins
        leaf = i;
      }
    }
    // visited stops the walk at the first index seen twice, so a cycle of parentId links ends
    // instead of looping.
    std::unordered_set<size_t> visited;
    for (std::optional<size_t> at = leaf; at && visited.insert(*at).second;) {
      chain.push_back(*at);
      const std::string* parent = string_member(events[*at], "parentId");
      const auto it = parent != nullptr ? by_id.find(*parent) : by_id.end();
      at = it != by_id.end() ? std::optional<size_t>(it->second) : std::nullopt;
    }
    // The walk runs from leaf to root; reversing it puts the root first.
    std::reverse(chain.begin(), chain.end());
  }
  std::vector<Json> out;
  out.reserve(chain.size() + 1);
  if (header) out.push_back(std::move(events[*header]));
  for (const size_t i : chain) {
    // The header is already first, so it is skipped here, and indexes past the end are ignored. An
    // index named twice moves an event that was already moved out, which comes back null.
    if (i != header && i < events.size()) out.push_back(std::move(events[i]));
  }
  return out;
}

PiSessionParse render_pi_session(const std::vector<Json>& events, const PiRenderOptions& options) {
  // The scope lives until finish() returns, so any budget it arms covers this render and ends with
  // it.
  const ImageBudgetScope budget(options.images);
  SessionWalk walk(options);
  for (const auto& event : events) walk.take(event);
  return std::move(walk).finish();
}

}  // namespace lirn
