#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"

#include "lirn/util/path.hpp"

// Where Codex keeps its files and how its rollout files are named.
namespace lirn::codex {

// CODEX_HOME when it is set, not empty and holds a "sessions" or "archived_sessions"
// folder; else ".codex" under the agent home.
std::string codex_home();

// The session id in a rollout file stem ("rollout-<YYYY-MM-DDThh-mm-ss>-<id>"); any
// other stem is its own id.
std::string rollout_native_id(std::string_view stem);

// A file name without a trailing ".zst": Codex may keep a rollout compressed as
// "<name>.jsonl.zst" and reads it as "<name>.jsonl".
std::string_view plain_name(std::string_view name);

// Whether `path` ends in ".zst" (a compressed rollout).
bool is_compressed(std::string_view path);

// The other name of a rollout: "<x>.jsonl" for "<x>.jsonl.zst" and the reverse.
std::string other_name(std::string_view path);

// Every non-empty "*.jsonl" and "*.jsonl.zst" file at any depth under `root` (walked
// as list_jsonl_refs walks), native ids from the plain name; a ".zst" file whose plain
// file is listed beside it is left out, as Codex reads the plain one. Paths keep their
// bytes. What cannot be read goes into `report`.
std::vector<SessionFileRef> list_rollouts(const std::string& root, ListingReport& report);

// Whether `path` is a bare folder of rollouts (not a Codex home): it has no "sessions"
// or "archived_sessions" folder and holds a four-digit year folder or a rollout file.
bool is_rollout_store(const std::string& path);

using fs::same_path;

}  // namespace lirn::codex
