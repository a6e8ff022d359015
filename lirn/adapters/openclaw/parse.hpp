#pragma once

#include <string_view>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/openclaw/rows.hpp"
#include "lirn/adapters/pi_session.hpp"
#include "lirn/model/records.hpp"

namespace lirn {
class OpenclawAdapter;
}

// Reading one OpenClaw session, from a transcript file or from the store: its events,
// linearised to the current branch and rendered in the Pi session format.
namespace lirn::openclaw {

using ClawParse = PiSessionParse;

struct ClawSession {
  SessionMeta meta;
  ClawParse parse;
};

// Reads the session `ref` names: a transcript file in a "sessions" folder of one of the
// adapter's agent folders, or "<store>#<id>" for a session of one of their stores.
// Throws lirn::Error: "openclaw session {id} not in store" for any other reference or a
// session the store does not hold, "cannot open openclaw store {path}", or the system's
// or SQLite's error as it stands.
ClawSession parse(const OpenclawAdapter& adapter, const SessionFileRef& ref, Images images);

// The session's metadata from its reference, its rendered transcript and the hint of
// its row or index entry.
SessionMeta build_meta(const SessionFileRef& ref, const ClawParse& parse, const RowHint& hint);

// What the person typed in an OpenClaw user message: the text after the leading
// "Sender (untrusted metadata):" block and the time tag ("[Sun 2026-03-08 22:03 GMT+9]").
std::string_view typed_text(std::string_view text);

}  // namespace lirn::openclaw
