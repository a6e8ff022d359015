#pragma once

#include "lirn/model/records.hpp"
#include "lirn/store/insights.hpp"
#include "lirn/util/json.hpp"

// The JSON shapes the paired client sees: sessions, transcript messages, statistics.
// Pure conversions: every key always present, absent optionals as null.
namespace lirn::gateway {

// The 17-key session record; the archived flag and the source path are not sent.
Json session_json(const SessionMeta& meta);

// The 10-key message object with its tool calls and images (image bytes in base64).
Json transcript_message_json(const TranscriptMessage& message);

// The 17-key insights object.
Json insights_json(const InsightsData& data);

}  // namespace lirn::gateway
