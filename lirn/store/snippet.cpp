#include "lirn/store/snippet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/store/phrase_matches.hpp"
#include "lirn/store/query_util.hpp"
#include "lirn/store/rank.hpp"
#include "lirn/util/error.hpp"

namespace lirn::store_detail {
namespace {

// The window sizes snippet() is documented to take.
constexpr int kMinTokens = 1;
constexpr int kMaxTokens = 64;

// One distinct match: its first token and the group of phrases that match there.
struct Match {
  int offset = 0;
  int group = 0;
};

// A group's share in the windows' scores, and the length of its matches.
struct GroupWeight {
  int phrases = 0;
  int size = 0;
};

// The distinct matches of `column` in FTS5's instance order: by offset, and at one
// offset by phrase, the group that holds the later phrase last. A counting sort over
// the column's tokens keeps this linear; an offset past them is a damaged index.
int column_matches(const Fts5ExtensionApi* api, Fts5Context* fts, const PhraseGroups& groups, int column, int size,
                   std::vector<Match>& out) {
  std::vector<int> at(static_cast<size_t>(size) + 2, 0);
  bool damaged = false;
  for (const auto& group : groups.groups) {
    const int rc = for_each_match(api, fts, group, [&](int c, int offset) {
      if (c != column) return;
      if (offset < 0 || offset > size) {
        damaged = true;
      } else {
        ++at[static_cast<size_t>(offset) + 1];
      }
    });
    if (rc != SQLITE_OK) return rc;
    if (damaged) return SQLITE_CORRUPT_VTAB;
  }
  for (size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
  std::vector<size_t> order(groups.groups.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return groups.groups[a].last_phrase < groups.groups[b].last_phrase;
  });
  out.resize(static_cast<size_t>(at.back()));
  for (const size_t g : order) {
    const int rc = for_each_match(api, fts, groups.groups[g], [&](int c, int offset) {
      if (c == column) out[static_cast<size_t>(at[static_cast<size_t>(offset)]++)] = {offset, static_cast<int>(g)};
    });
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The matches that lie in [start, start + tokens), kept up to date as the window moves
// forward: FTS5 gives a window 1000 for each phrase it holds and 1 for each further
// match, and a group counts as often as it has phrases.
class Window {
 public:
  Window(const std::vector<Match>& matches, const std::vector<GroupWeight>& groups)
      : matches_(matches), groups_(groups), per_group_(groups.size(), 0) {}

  // Starts never go back.
  void move_to(int64_t start, int64_t end) {
    for (; lo_ < matches_.size() && matches_[lo_].offset < start; ++lo_) {
      if (lo_ >= hi_) continue;
      const auto g = static_cast<size_t>(matches_[lo_].group);
      instances_ -= groups_[g].phrases;
      if (--per_group_[g] == 0) distinct_ -= groups_[g].phrases;
    }
    hi_ = std::max(hi_, lo_);
    for (; hi_ < matches_.size() && matches_[hi_].offset < end; ++hi_) {
      const auto g = static_cast<size_t>(matches_[hi_].group);
      instances_ += groups_[g].phrases;
      if (per_group_[g]++ == 0) distinct_ += groups_[g].phrases;
    }
  }
  int score() const { return distinct_ * 1000 + instances_ - distinct_; }
  bool empty() const { return lo_ == hi_; }
  const Match& first() const { return matches_[lo_]; }
  const Match& last() const { return matches_[hi_ - 1]; }

 private:
  const std::vector<Match>& matches_;
  const std::vector<GroupWeight>& groups_;
  std::vector<int> per_group_;  // matches in the window, by group
  size_t lo_ = 0, hi_ = 0;
  int distinct_ = 0;   // phrases with a match in the window
  int instances_ = 0;  // their matches, each phrase's counted
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tokens that start a sentence: the first one, and each one after white space that
// follows a "." or ":". The last character before the white space is carried along, so
// a long run of white space is passed once.
struct SentenceStarts {
  const char* doc = nullptr;
  int token = 0;
  int scanned = 0;       // bytes before this one are accounted for in `last_solid`
  int last_solid = -1;   // the last byte before `scanned` that is not white space
  std::vector<int> starts;

  static int on_token(void* self, int flags, const char*, int, int start, int) {
    auto& s = *static_cast<SentenceStarts*>(self);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    if (s.token == 0) {
      s.starts.push_back(0);
    } else if (start > 0 && is_blank(s.doc[start - 1])) {
      int solid = -1;
      if (start >= s.scanned) {
        for (; s.scanned < start; ++s.scanned) {
          if (!is_blank(s.doc[s.scanned])) s.last_solid = s.scanned;
        }
        solid = s.last_solid;
      } else {  // a token behind the last one: look back from it
        for (solid = start - 1; solid >= 0 && is_blank(s.doc[solid]); --solid) {
        }
      }
      if (solid >= 0 && (s.doc[solid] == '.' || s.doc[solid] == ':')) s.starts.push_back(s.token);
    }
    ++s.token;
    return SQLITE_OK;
  }
};

// Where the trigram that starts at byte `start` of `text` ends: after its third
// character, read as the trigram tokenizer reads them (a byte from 0xC0 up takes the
// continuation bytes after it, any other byte stands alone). The tokenizer's own end is
// its start plus the length of the case-folded trigram, which is off wherever folding
// changes a character's length in UTF-8 (U+212A KELVIN SIGN folds to "k").
int trigram_end(std::string_view text, int start) {
  auto at = static_cast<size_t>(start);
  for (int read = 0; read < 3 && at < text.size(); ++read) {
    if (static_cast<unsigned char>(text[at++]) < 0xC0) continue;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return static_cast<int>(at);
}

// The byte ranges of the tokens whose text the window shows, taken from the text itself
// (trigram_end): the window's own, and those before and after it that reach into its
// text, as trigrams do, so that a match the window cuts is found wherever it begins. The
// walk stops after the last of them.
struct WindowTokens {
  struct Range {
    int token = 0;
    int start = 0;
    int end = 0;
  };
  std::string_view text;
  int first = 0;
  int last = 0;
  int token = 0;
  std::deque<Range> ranges;  // consecutive tokens
  size_t shown = 0;          // ranges up to the window's last token, or the text's

  static int on_token(void* self, int flags, const char*, int, int start, int) {
    auto& w = *static_cast<WindowTokens*>(self);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    const int pos = w.token++;
    start = std::clamp(start, 0, static_cast<int>(w.text.size()));
    const int end = trigram_end(w.text, start);
    if (pos <= w.first) {
      // Tokens start in order: one that ends before this one starts ends before the window.
      while (!w.ranges.empty() && w.ranges.front().end <= start) w.ranges.pop_front();
    } else if (pos > w.last && start >= w.ranges[w.shown - 1].end) {
      return SQLITE_DONE;
    }
    w.ranges.push_back({pos, start, end});
    if (pos <= w.last) w.shown = w.ranges.size();
    return SQLITE_OK;
  }
};

// A column's text as the full-text index read it: up to its first NUL, where FTS5's
// tokenizers stop.
std::string_view column_text(const char* text, int size) {
  if (text == nullptr || size <= 0) return {};
  return {text, strnlen(text, static_cast<size_t>(size))};
}

const char* value_text(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return text ? text : "";
}

struct Best {
  int column = 0;
  int start = 0;
  int score = 0;
  int column_size = 0;
};

// Finds the best window of `column`, improving on `best`: for each match in turn the
// window from that match, centred on what it holds, then the window from the start of
// the match's sentence, which earns 100 (120 for the text's start) on top.
int best_window(const Fts5ExtensionApi* api, Fts5Context* fts, int column, int tokens,
                const std::vector<Match>& matches, const std::vector<GroupWeight>& groups, int size, Best& best) {
  SentenceStarts sentences;
  const char* doc = nullptr;
  int doc_size = 0;
  int rc = api->xColumnText(fts, column, &doc, &doc_size);
  const std::string_view text = column_text(doc, doc_size);
  sentences.doc = text.data();
  if (rc == SQLITE_OK && !text.empty()) {
    rc = api->xTokenize(fts, text.data(), static_cast<int>(text.size()), &sentences, SentenceStarts::on_token);
  }
  if (rc != SQLITE_OK) return rc;

  const auto& starts = sentences.starts;
  Window at_match(matches, groups);
  Window at_sentence(matches, groups);
  size_t sentence = 0;
  for (const Match& m : matches) {
    at_match.move_to(m.offset, int64_t{m.offset} + tokens);
    const int score = at_match.score();
    if (score > best.score) {
      int64_t first = -1, last = 0;
      if (!at_match.empty()) {
        first = at_match.first().offset;
        last = at_match.last().offset + groups[static_cast<size_t>(at_match.last().group)].size;
      }
      int64_t adjusted = first - (tokens - (last - first)) / 2;
      if (adjusted + tokens > size) adjusted = size - tokens;
      if (adjusted < 0) adjusted = 0;
      best = {column, static_cast<int>(adjusted), score, size};
    }
    if (starts.empty() || size <= tokens) continue;
    while (sentence + 1 < starts.size() && starts[sentence + 1] <= m.offset) ++sentence;
    const int from = starts[sentence];
    if (from >= m.offset) continue;
    at_sentence.move_to(from, int64_t{from} + tokens);
    const int sentence_score = at_sentence.score() + (from == 0 ? 120 : 100);
    if (sentence_score > best.score) best = {column, from, sentence_score, size};
  }
  return SQLITE_OK;
}

// The window [first, first + tokens) of `text` with every match marked as far as the
// window shows it, one cut at either edge included. Matches that overlap or touch are
// marked as one span, so each character is written once.
std::string highlight(std::string_view text, const WindowTokens& window, bool to_end, const std::vector<Match>& matches,
                      const std::vector<GroupWeight>& groups, const std::string& open, const std::string& close) {
  const auto& ranges = window.ranges;
  // The window's own tokens are ranges[own, window.shown): the text may end before it.
  const size_t own =
      ranges.empty() ? 0 : std::min(static_cast<size_t>(window.first - ranges.front().token), window.shown);
  const bool shows_tokens = own < window.shown;
  const int from = window.first > 0 && shows_tokens ? ranges[own].start : 0;
  const int window_end = shows_tokens ? ranges[window.shown - 1].end : from;
  const int to = std::max(from, to_end ? static_cast<int>(text.size()) : window_end);
  std::string out;
  int written = from;
  const auto write_to = [&](int end) {
    if (end > written) {
      query::append_unmarked(out, text.substr(static_cast<size_t>(written), static_cast<size_t>(end - written)));
    }
    written = std::max(written, end);
  };
  int span_from = -1, span_to = -1;
  const auto flush = [&] {
    if (span_from < 0) return;
    write_to(span_from);
    out += open;
    write_to(span_to);
    out += close;
  };
  if (ranges.empty()) {
    write_to(to);
    return out;
  }
  int longest = 1;
  for (const auto& g : groups) longest = std::max(longest, g.size);
  const int lowest = ranges.front().token, highest = ranges.back().token;
  auto m = std::lower_bound(matches.begin(), matches.end(), lowest - (longest - 1),
                            [](const Match& a, int offset) { return a.offset < offset; });
  for (; m != matches.end() && m->offset <= highest; ++m) {
    const int last = m->offset + std::max(groups[static_cast<size_t>(m->group)].size, 1) - 1;
    if (last < lowest) continue;
    // A match that begins before the tokens kept begins before the window's text.
    const int start = m->offset < lowest ? from : ranges[static_cast<size_t>(m->offset - lowest)].start;
    const int a = std::clamp(start, from, to);
    const int b = std::clamp(ranges[static_cast<size_t>(std::min(last, highest) - lowest)].end, a, to);
    if (a == b) continue;
    if (span_from >= 0 && a <= span_to) {
      span_to = std::max(span_to, b);
    } else {
      flush();
      span_from = a;
      span_to = b;
    }
  }
  flush();
  write_to(to);
  return out;
}

// The snippet's text, or no text when the column is NULL.
int write_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value** args,
                  std::optional<std::string>& out) {
  const int wanted = sqlite3_value_int(args[0]);
  const std::string open = value_text(args[1]);
  const std::string close = value_text(args[2]);
  const std::string ellipsis = value_text(args[3]);
  // snippet() takes 1 to 64 tokens; a window of none would show nothing to walk.
  const int tokens = std::clamp(sqlite3_value_int(args[4]), kMinTokens, kMaxTokens);

  PhraseGroups groups;
  int rc = group_phrases(api, fts, groups);
  if (rc != SQLITE_OK) return rc;
  std::vector<GroupWeight> weights;
  for (const auto& group : groups.groups) weights.push_back({group.phrases, group.size});

  Best best;
  best.column = wanted >= 0 ? wanted : 0;
  std::vector<Match> matches, best_matches;
  bool best_read = false;  // whether best_matches are the best column's
  const int column_count = api->xColumnCount(fts);
  for (int c = 0; c < column_count; ++c) {
    if (wanted >= 0 && wanted != c) continue;
    int size = 0;
    rc = api->xColumnSize(fts, c, &size);
    if (rc == SQLITE_OK) rc = column_matches(api, fts, groups, c, size, matches);
    const int score = best.score;
    if (rc == SQLITE_OK) rc = best_window(api, fts, c, tokens, matches, weights, size, best);
    if (rc != SQLITE_OK) return rc;
    if (best.score != score) {
      std::swap(best_matches, matches);
      best_read = true;
    }
  }

  const char* doc = nullptr;
  int doc_size = 0;
  rc = api->xColumnText(fts, best.column, &doc, &doc_size);
  if (rc == SQLITE_OK && best.column_size == 0) rc = api->xColumnSize(fts, best.column, &best.column_size);
  if (rc == SQLITE_OK && !best_read) rc = column_matches(api, fts, groups, best.column, best.column_size, best_matches);
  if (rc != SQLITE_OK || doc == nullptr) return rc;
  const std::string_view text = column_text(doc, doc_size);
  WindowTokens window;
  window.text = text;
  window.first = best.start;
  window.last = best.start + tokens - 1;
  if (!text.empty()) {
    rc = api->xTokenize(fts, text.data(), static_cast<int>(text.size()), &window, WindowTokens::on_token);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
  }
  const bool to_end = window.last >= best.column_size - 1;
  std::string snippet = best.start > 0 ? ellipsis : std::string();
  snippet += highlight(text, window, to_end, best_matches, weights, open, close);
  if (!to_end) snippet += ellipsis;
  out = std::move(snippet);
  return SQLITE_OK;
}

void lirn_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count,
                  sqlite3_value** args) {
  if (count != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function lirn_snippet()", -1);
    return;
  }
  std::optional<std::string> snippet;
  const int rc = write_snippet(api, fts, args, snippet);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
  } else if (!snippet) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_text(ctx, snippet->data(), static_cast<int>(snippet->size()), SQLITE_TRANSIENT);
  }
}

}  // namespace

void register_snippet_function(sql::Connection& conn) {
  fts5_api& api = full_text_api(conn);
  if (api.xCreateFunction(&api, "lirn_snippet", nullptr, lirn_snippet, nullptr) != SQLITE_OK) {
    throw Error("cannot register the full-text snippet function");
  }
}

}  // namespace lirn::store_detail
