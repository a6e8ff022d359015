/*
 * Derives session titles from stored text or user messages, and recognizes user content that an
 * agent injected. clean_title_candidate is the pipeline: cut the text to kTitleSourceBytes, strip
 * known agent blocks, reduce command wrappers to their arguments or name, drop short tags and
 * image placeholders, then collapse the result to one line. title_from_messages and session_title
 * add fallbacks on top of it. project_name_of gives a displayable last path component.
 */
#include "lirn/adapters/titles.hpp"

#include <array>

#include "lirn/adapters/discovery.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

std::string open_tag(std::string_view tag) { return "<" + std::string(tag) + ">"; }
std::string close_tag(std::string_view tag) { return "</" + std::string(tag) + ">"; }

// Replaces every "<…>" run of at most 61 characters within one line by a space.
std::string drop_short_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      out += s[i++];
      continue;
    }
    // start keeps the '<' position so that an unclosed run can be copied back byte for byte.
    const size_t start = i++;
    bool closed = false;
    while (i < s.size()) {
      if (s[i] == '>') {
        closed = true;
        ++i;
        break;
      }
      // The look-ahead stops before a line feed, or before a character arriving after
      // more than 60 collected bytes; that character is then read as ordinary text.
      if (s[i] == '\n' || i - start - 1 > 60) break;
      // Steps over a whole UTF-8 sequence so a character is never split. The limit therefore
      // counts bytes: 61 x's between the brackets close as a tag, 62 do not, because '>' is tested
      // before the limit.
      i += utf8::decode(s, i).len;
    }
    if (closed) {
      out += ' ';
    } else {
      // The '<' and the scanned bytes are kept, and scanning resumes at the character that stopped
      // the look-ahead.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view what, std::string_view with) {
  std::string out;
  size_t pos = 0;
  // Copies each gap and then the replacement. The search resumes after each hit, so hits never
  // overlap.
  for (size_t hit; (hit = s.find(what, pos)) != std::string_view::npos; pos = hit + what.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(with);
  }
  out.append(s.substr(pos));
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> extract_tag(std::string_view text, std::string_view tag) {
  const std::string open = open_tag(tag);
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t body = start + open.size();
  // The close tag is searched only from the body on, so a "</a>" before the first "<a>" is
  // ignored.
  const size_t end = text.find(close_tag(tag), body);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(body, end - body);
}

std::string strip_tag_block(std::string_view text, std::string_view tag) {
  const std::string open = open_tag(tag);
  const std::string close = close_tag(tag);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t start = text.find(open, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, start - pos));
    out += ' ';
    const size_t end = text.find(close, start);
    // Without a close tag the rest of the text is dropped, and only the space already added
    // remains.
    if (end == std::string_view::npos) return out;
    pos = end + close.size();
  }
}

std::string clean_title_candidate(std::string_view raw) {
  // The cut comes before any stripping, so each later copy handles at most kTitleSourceBytes.
  raw = raw.substr(0, utf8::floor_boundary(raw, kTitleSourceBytes));
  std::string s = strip_tag_block(raw, "system-reminder");
  s = strip_tag_block(s, "local-command-caveat");
  s = strip_tag_block(s, "local-command-stdout");
  const auto args = extract_tag(s, "command-args");
  const auto name = extract_tag(s, "command-name");
  // When either command tag is present, the wrapper is replaced: non-blank args win, else the
  // name, else nothing. Blank args with the name /review give "/review".
  if (args || name) {
    if (args && !text::trim(*args).empty()) {
      s = std::string(*args);
    } else if (name) {
      s = std::string(*name);
    } else {
      s.clear();
    }
  }
  // Short tags are dropped only after the command tags are read; done earlier, they would turn
  // "<command-args>" into a space and the extraction would find nothing.
  s = replace_all(drop_short_tags(s), "[image]", " ");
  return one_line(s, kTitleMaxChars);
}

std::optional<std::string> title_from_messages(const std::vector<TranscriptMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != Role::User || m.kind != MessageKind::Text) continue;
    // A message whose text cleans to "" (a lone system-reminder, say) is skipped rather than
    // returned.
    if (auto title = clean_title_candidate(m.text); !title.empty()) return title;
  }
  return std::nullopt;
}

std::string session_title(std::string_view stored, const std::vector<TranscriptMessage>& messages) {
  if (std::string title = clean_title_candidate(stored); !title.empty()) return title;
  return title_from_messages(messages).value_or("Untitled");
}

bool is_injected_user_content(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kPrefixes = {
      "<recommended_plugins",
      "<environment_context",
      "<user_action",
      "<user_instructions",
      "<permissions",
      "<workspace",
      "<system-",
      "<context ",
      "<session_context",
      "IMPORTANT: Do NOT read",
      "Caveat: The messages below",
      "# Files pasted by the user",
      "# Files mentioned by the user",
      "## Referenced ChatGPT conversation",
      "# AGENTS.md instructions",
      "The following is the Codex agent history",
  };
  // Leading white space is ignored before the prefix test, and the match is case-sensitive, so
  // "<System-reminder>" does not count.
  const std::string_view s = text::trim_start(text);
  for (const auto prefix : kPrefixes) {
    if (text::starts_with(s, prefix)) return true;
  }
  // These path markers count anywhere in the text, written with either slash style.
  if (contains(text, "/.codex/plugins/") || contains(text, "\\.codex\\plugins\\")) return true;
  // A plugin-cache path counts only when SKILL.md also appears.
  return (contains(text, "/plugins/cache/") || contains(text, "\\plugins\\cache\\")) && contains(text, "SKILL.md");
}

std::optional<std::string> unwrap_file_preamble(std::string_view text) {
  const std::string_view s = text::trim_start(text);
  if (!text::starts_with(s, "# Files mentioned by the user") && !text::starts_with(s, "# Files pasted by the user")) {
    return std::nullopt;
  }
  // The Codex marker is tried first. Everything after the first marker found, even a later marker,
  // is kept as the request.
  for (const std::string_view marker : {std::string_view("## My request for Codex:"), std::string_view("## My request:")}) {
    if (const size_t at = s.find(marker); at != std::string_view::npos) {
      return std::string(text::trim(s.substr(at + marker.size())));
    }
  }
  // A preamble with no request marker gives an empty request rather than none.
  return std::string();
}

std::string project_name_of(std::string_view path) {
  const auto name = final_component(path);
  if (!name) return "Unknown project";
  // Ill-formed bytes are made valid: the lone byte E9 becomes EF BF BD.
  return utf8::to_valid(*name);
}

}  // namespace lirn
