/*
 * Helpers build sessions, index units and transcript messages with fixed defaults, and FakeAdapter
 * serves prepared transcripts from two maps while counting parses. Tests fill the public maps
 * before handing the adapter to the code under test. use_utc pins TZ so that rendered times do not
 * depend on the machine.
 */
#pragma once

// A small index and a fake adapter shared by the tool tests (included by tests only).

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/transcript_cache.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::tools::testing {

// 2026-01-01 00:00:00 UTC.
inline constexpr int64_t kT0 = 1'767'225'600'000;
// One hour in milliseconds; make_meta uses it to place created_at before updated_at.
inline constexpr int64_t kHour = 3'600'000;

// An adapter of one agent (and host) that serves fixed transcripts by source path.
class FakeAdapter final : public AgentAdapter {
 public:
  FakeAdapter(AgentId agent, std::string host, std::vector<std::string> roots = {})
      : agent_(agent), host_(std::move(host)), roots_(std::move(roots)) {}

  std::map<std::string, ParsedTranscript> transcripts;            // by source path
  std::map<std::string, ParsedTranscript> transcripts_by_native;  // tried first, by native id
  // Mutable so the const parse_transcript can count calls, letting tests see how often a
  // transcript was parsed.
  mutable int parses = 0;

  AgentId agent() const override { return agent_; }
  std::string host() const override { return host_; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override { return {}; }
  ParsedSession parse_session(const SessionFileRef&) const override { throw Error("not used"); }
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override {
    ++parses;
    // The native-id map is checked before the path map.
    if (const auto n = transcripts_by_native.find(ref.native_id); n != transcripts_by_native.end()) return n->second;
    const auto it = transcripts.find(ref.path);
    // A missing path throws a two-part error chain, like a failed file open.
    if (it == transcripts.end()) throw Error(std::vector<std::string>{"cannot open " + ref.path, "No such file"});
    return it->second;
  }
  std::vector<std::string> data_roots() const override { return roots_; }
  // The new adapter has only this root and empty transcript maps; the transcripts of this one are
  // not carried over.
  AdapterPtr with_custom_root(const std::string& root) const override {
    return std::make_unique<FakeAdapter>(agent_, host_, std::vector<std::string>{root});
  }

 private:
  AgentId agent_;
  std::string host_;
  std::vector<std::string> roots_;
};

inline SessionMeta make_meta(AgentId agent, std::string host, std::string native, std::string title,
                             std::string project, int64_t updated, int64_t messages) {
  SessionMeta m;
  m.agent = agent;
  m.host = std::move(host);
  m.native_id = std::move(native);
  m.key = session_key(agent, m.host, m.native_id);
  m.title = std::move(title);
  m.project_path = std::move(project);
  // The name is the text after the last slash, so "/home/u/app" gives "app"; with no slash, npos+1
  // wraps to 0 and the whole path is the name.
  const size_t slash = m.project_path.find_last_of('/');
  m.project_name = m.project_path.empty() ? "Unknown project" : m.project_path.substr(slash + 1);
  // created_at is always one hour before updated_at.
  m.created_at = updated - kHour;
  m.updated_at = updated;
  m.message_count = messages;
  // The file path is built from the agent and native id; the size is a fixed 100.
  m.file_path = "/fixture/" + std::string(agent.as_str()) + "/" + m.native_id + ".jsonl";
  m.file_size = 100;
  return m;
}

inline IndexUnit unit(int64_t seq, Role role, std::string text, std::optional<int64_t> ts = std::nullopt) {
  IndexUnit u;
  u.seq = seq;
  u.role = role;
  u.text = std::move(text);
  u.ts = ts;
  return u;
}

inline TranscriptMessage message(int64_t seq, Role role, std::string text, MessageKind kind = MessageKind::Text) {
  TranscriptMessage m;
  m.seq = seq;
  m.role = role;
  m.text = std::move(text);
  m.kind = kind;
  return m;
}

inline void use_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace lirn::tools::testing
