#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"

// Where OpenClaw keeps its sessions: a state folder holding "agents", one folder per
// OpenClaw agent in it, and in each an SQLite store ("agent/openclaw-agent.sqlite") and
// a "sessions" folder of JSON-lines transcripts with a "sessions.json" index.
namespace lirn::openclaw {

// The agents folder of the state folder: OPENCLAW_STATE_DIR when it holds "agents",
// else "~/.openclaw" when it exists, else "~/.clawdbot" when that exists, else
// "~/.openclaw" ("~" being the agent home); made absolute.
std::string default_agents_dir();

// The agents folder for a custom root: the root when it is named "agents", else its
// "agents" folder when there is one, else the root when one of its entries looks like
// an agent folder, else its "agents" folder; made absolute.
std::string custom_agents_dir(const std::string& root);

// The agent folders (non-hidden folders, not links) directly in `agents_dir`, sorted.
// A folder that exists but cannot be read is reported.
std::vector<std::string> agent_dirs(const std::string& agents_dir, ListingReport& report);

std::string store_of(const std::string& agent_dir);
std::string sessions_of(const std::string& agent_dir);
std::string index_of(const std::string& sessions_dir);

// Whether a file name is a live transcript's: "*.jsonl", not hidden, and none of the
// ".deleted.", ".reset.", ".checkpoint." copies.
bool is_transcript_name(std::string_view name);

// The native id of a transcript stem's base session: the text before "-topic-".
std::string_view base_id(std::string_view stem);

// Whether `path` names a transcript inside the "sessions" folder of an agent folder of
// `agents_dir`, judged from its name and the folders above it.
bool owns_transcript(const std::string& agents_dir, const std::string& path);
// Whether `path` names the store of an agent folder of `agents_dir`.
bool owns_store(const std::string& agents_dir, const std::string& path);

}  // namespace lirn::openclaw
