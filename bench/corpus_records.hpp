#pragma once

// JSON-lines record writers for the synthetic Claude Code transcripts. Each function
// appends one complete line (record + "\n") to a buffer.

#include <ctime>
#include <string>
#include <string_view>

#include "bench/corpus_text.hpp"

namespace bench {

// Appends `s` as a JSON string literal.
inline void json_str(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.append("\\u00").append(1, hex[c >> 4]).append(1, hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// "2025-03-04T05:06:07.890Z"
inline std::string iso_time(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

inline std::string random_chars(Rng& rng, size_t n, std::string_view alphabet) {
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[rng.next() % alphabet.size()];
  return s;
}
inline constexpr std::string_view kHex = "0123456789abcdef";
inline constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string uuid(Rng& rng) {
  std::string s = random_chars(rng, 32, kHex);
  s[12] = '4';
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

// The fields every user, assistant and system record of a session carries.
struct Envelope {
  std::string session_id;
  std::string cwd;
  std::string branch;
  std::string parent_uuid;  // empty for the first record
  bool sidechain = false;

  // Opens a record: `{"parentUuid":...,"timestamp":...,` — the caller adds the rest
  // and ends it with end_record().
  void open(Rng& rng, std::string& out, std::string_view type, int64_t ms) {
    const std::string id = uuid(rng);
    out += "{\"parentUuid\":";
    if (parent_uuid.empty()) {
      out += "null";
    } else {
      json_str(out, parent_uuid);
    }
    out.append(",\"isSidechain\":").append(sidechain ? "true" : "false");
    out += ",\"userType\":\"external\",\"cwd\":";
    json_str(out, cwd);
    out += ",\"sessionId\":";
    json_str(out, session_id);
    out += ",\"version\":\"1.0.98\",\"gitBranch\":";
    json_str(out, branch);
    out += ",\"type\":";
    json_str(out, type);
    out += ",\"uuid\":";
    json_str(out, id);
    out += ",\"timestamp\":";
    json_str(out, iso_time(ms));
    parent_uuid = id;
  }
  static void end_record(std::string& out) { out += "}\n"; }
};

}  // namespace bench
