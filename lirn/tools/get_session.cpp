#include <fmt/format.h>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/args.hpp"
#include "lirn/tools/render.hpp"
#include "lirn/tools/tools.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"

namespace lirn::tools {

namespace {

// Gives the suffix for a count: empty only for exactly one, so 0 yields "0 messages".
std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

// A missing, null, empty or whitespace-only key all give the same "required" message; only a
// present non-string gets the type message. The trimmed text goes to parse_session_ref, whose
// result may carry a seq.
SessionRef read_key(const Json& args) {
  const Json* v = nullptr;
  if (args.is_object()) {
    const auto it = args.find("key");
    if (it != args.end() && !it->is_null()) v = &*it;
  }
  if (!v) throw ToolError::invalid_params("`key` is required");
  if (!v->is_string()) throw ToolError::invalid_params("`key` must be a string");
  const std::string_view k = text::trim(v->get_ref<const std::string&>());
  if (k.empty()) throw ToolError::invalid_params("`key` is required");
  return parse_session_ref(k);
}

// Joins the header fields with " · " and skips the empty optional ones. Key, agent, host and
// source come from the index record, while project, branch, model and times come from the freshly
// parsed transcript. The message count covers the whole transcript, not the page.
std::string header_line(const SessionMeta& indexed, const ParsedTranscript& t, int64_t visible) {
  using text::escape_line;
  const SessionMeta& parsed = t.meta;
  std::vector<std::string> parts;
  parts.push_back(fmt::format("key: `{}`", escape_line(indexed.key)));
  parts.push_back(fmt::format("agent: {}", indexed.agent.display_name()));
  if (!indexed.host.empty()) parts.push_back("host: @" + escape_line(indexed.host));
  if (!parsed.project_path.empty()) {
    std::string branch;
    // The branch is shown only beside a project path; with no path it is dropped even when known.
    if (parsed.git_branch && !parsed.git_branch->empty()) {
      branch = fmt::format(" ({})", escape_line(*parsed.git_branch));
    }
    parts.push_back(fmt::format("project: {}{}", escape_line(parsed.project_path), branch));
  }
  if (parsed.model && !parsed.model->empty()) parts.push_back("model: " + escape_line(*parsed.model));
  if (indexed.source && !indexed.source->empty()) parts.push_back("via " + escape_line(*indexed.source));
  parts.push_back(fmt::format("{} – {}", fmt_time(parsed.created_at), fmt_time(parsed.updated_at)));
  parts.push_back(fmt::format("{} message{}", visible, plural(visible)));
  return fmt::format("{}", fmt::join(parts, " · "));
}

}  // namespace

std::string lirn_get_session(const ToolContext& ctx, const Json& args) {
  const SessionRef ref = read_key(args);
  CompactOptions o;
  // A #seq in the reference becomes the default start, used when from_seq is not passed. For
  // example, `codex:c1#12` alone starts at seq 12.
  o.from_seq = int_arg(args, bounds::kFromSeq.key, ref.seq.value_or(0), bounds::kFromSeq.min,
                       bounds::kFromSeq.max_or_limit());
  o.max_messages = int_arg(args, bounds::kMaxMessages);
  o.max_chars = int_arg(args, bounds::kMaxChars);
  o.max_message_chars = int_arg(args, bounds::kMaxMessageChars);
  o.include_tools = bool_arg(args, "include_tools");
  o.include_thinking = bool_arg(args, "include_thinking");

  // find_session yields either the record or a message meant for the client, and that message is
  // sent back as a failed tool result.
  auto found = find_session(ctx.store, ref.key);
  if (auto* message = std::get_if<std::string>(&found)) throw ToolError::tool_failed(std::move(*message));
  const SessionMeta& meta = std::get<SessionMeta>(found);

  // The adapter is chosen by agent and file path; a null result means no configured adapter reads
  // that file.
  const AgentAdapter* adapter = adapter_for(ctx.adapters, meta.agent, meta.file_path);
  if (!adapter) {
    throw ToolError::tool_failed(
        fmt::format("No adapter can read `{}` ({}) — its data location may be disabled in Lirn's settings.",
                    text::escape_line(meta.key), meta.agent.display_name()));
  }
  std::shared_ptr<const ParsedTranscript> transcript;
  // Any exception from parsing becomes a tool failure naming the key and the file, with its
  // message escaped to one line.
  try {
    transcript = ctx.cache.get_or_parse(*adapter, meta);
  } catch (const std::exception& e) {
    throw ToolError::tool_failed(fmt::format("Could not read the transcript of `{}` from {}: {}",
                                             text::escape_line(meta.key), text::escape_line(meta.file_path),
                                             text::escape_line(ToolError::internal_from(e).message())));
  }
  const auto& messages = transcript->messages;
  // Counts every non-Meta message of the whole transcript, independent of from_seq and the page
  // limits.
  const auto visible = static_cast<int64_t>(std::count_if(
      messages.begin(), messages.end(), [](const TranscriptMessage& m) { return m.kind != MessageKind::Meta; }));
  const CompactPage page = render_compact(messages, o);

  const std::string& title = transcript->meta.title;
  std::string out = fmt::format("# {}\n{}\n\n", title.empty() ? "Untitled" : text::escape_line(title),
                                header_line(meta, *transcript, visible));
  // An unset first_seq means the page is empty: either from_seq lies past the last message, or
  // there are no messages at all.
  if (page.first_seq) {
    out += page.text;
    out += "—\n";
    out += fmt::format("Showing seq {}–{}: {} message{}", *page.first_seq, page.last_seq, page.shown,
                       plural(page.shown));
    if (page.injected_omitted != 0) {
      out += fmt::format("; {} injected-context message{} omitted", page.injected_omitted,
                         plural(page.injected_omitted));
    }
    // Subagent transcripts are only counted here and never rendered into the page.
    const auto subagents = static_cast<int64_t>(transcript->sidechains.size());
    if (subagents != 0) out += fmt::format("; {} subagent transcript{} not included", subagents, plural(subagents));
    out += ".\n";
    // The hint quotes next_seq as render_compact returned it, so a client that follows it resumes
    // where this page stopped.
    out += page.more ? fmt::format("More follows — call lirn_get_session again with from_seq={}.\n", page.next_seq)
                     : "End of transcript.\n";
  } else if (!messages.empty()) {
    // Reports the last message's seq so the client sees how far past the end it asked.
    out += fmt::format("No messages at or after seq {} (the transcript ends at seq {}).\n", o.from_seq,
                       messages.back().seq);
  } else {
    out += "This transcript has no messages.\n";
  }
  return out;
}

}  // namespace lirn::tools
