#include "lirn/store/snippet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lirn/store/rank.hpp"
#include "lirn/util/error.hpp"

namespace lirn::store_detail {
namespace {

// One phrase match: the phrase's index and its first token.
struct Match {
  int phrase = 0;
  int offset = 0;
};

// The matches of one column in FTS5's instance order, which is offset order.
std::vector<Match> column_matches(const std::vector<int>& phrases, const std::vector<int>& columns,
                                  const std::vector<int>& offsets, int column) {
  std::vector<Match> out;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (columns[i] == column) out.push_back({phrases[i], offsets[i]});
  }
  // FTS5 lists them in order; should it ever not, the windows below still need it.
  if (!std::is_sorted(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.offset < b.offset; })) {
    std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.offset < b.offset; });
  }
  return out;
}

// The matches that lie in [start, start + tokens), kept up to date as the window moves
// forward: FTS5 gives a window 1000 for each phrase it holds and 1 for each further
// match.
class Window {
 public:
  Window(const std::vector<Match>& matches, size_t phrases)
      : matches_(matches), per_phrase_(std::make_unique<int[]>(phrases)) {}

  // Starts never go back.
  void move_to(int64_t start, int64_t end) {
    for (; lo_ < matches_.size() && matches_[lo_].offset < start; ++lo_) {
      if (lo_ < hi_ && --per_phrase_[static_cast<size_t>(matches_[lo_].phrase)] == 0) --distinct_;
    }
    hi_ = std::max(hi_, lo_);
    for (; hi_ < matches_.size() && matches_[hi_].offset < end; ++hi_) {
      if (per_phrase_[static_cast<size_t>(matches_[hi_].phrase)]++ == 0) ++distinct_;
    }
  }
  int score() const { return distinct_ * 1000 + static_cast<int>(hi_ - lo_) - distinct_; }
  bool empty() const { return lo_ == hi_; }
  const Match& first() const { return matches_[lo_]; }
  const Match& last() const { return matches_[hi_ - 1]; }

 private:
  const std::vector<Match>& matches_;
  std::unique_ptr<int[]> per_phrase_;  // matches in the window, by phrase
  size_t lo_ = 0, hi_ = 0;
  int distinct_ = 0;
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

// The snippet's text, built as FTS5 builds it. A piece is cut at a NUL byte, and a
// piece of negative length runs to the text's end, as FTS5's own appends do.
struct Highlight {
  const std::vector<int>* phrases = nullptr;
  const std::vector<int>* columns = nullptr;
  const std::vector<int>* offsets = nullptr;
  const std::vector<int>* phrase_sizes = nullptr;
  int column = 0;
  size_t next = 0;    // the next instance the coalescing reads
  int run_start = -1;  // the current run of overlapping matches, in tokens; -1 past the last
  int run_end = -1;

  int token = 0;
  int range_start = 0;
  int range_end = 0;
  const char* open = "";
  const char* close = "";
  const char* in = nullptr;
  int in_size = 0;
  int in_at = 0;
  std::string out;

  void append(const char* z, int n) {
    const size_t len = n < 0 ? std::strlen(z) : strnlen(z, static_cast<size_t>(n));
    out.append(z, len);
  }
  void append_in(int from, int to) { append(in + from, to - from); }

  // The next run of matches in the column that overlap one another.
  void next_run() {
    run_start = run_end = -1;
    for (; next < phrases->size(); ++next) {
      if ((*columns)[next] != column) continue;
      const int offset = (*offsets)[next];
      const int end = offset - 1 + (*phrase_sizes)[static_cast<size_t>((*phrases)[next])];
      if (run_start < 0) {
        run_start = offset;
        run_end = end;
      } else if (offset <= run_end) {
        run_end = std::max(run_end, end);
      } else {
        break;
      }
    }
  }

  static int on_token(void* self, int flags, const char*, int, int start, int end) {
    auto& h = *static_cast<Highlight*>(self);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    const int pos = h.token++;
    if (h.range_end > 0) {
      if (pos < h.range_start || pos > h.range_end) return SQLITE_OK;
      if (h.range_start && pos == h.range_start) h.in_at = start;
    }
    if (pos == h.run_start) {
      h.append_in(h.in_at, start);
      h.append(h.open, -1);
      h.in_at = start;
    }
    if (pos == h.run_end) {
      if (h.range_end && h.run_start < h.range_start) h.append(h.open, -1);
      h.append_in(h.in_at, end);
      h.append(h.close, -1);
      h.in_at = end;
      h.next_run();
    }
    if (h.range_end > 0 && pos == h.range_end) {
      h.append_in(h.in_at, end);
      h.in_at = end;
      if (pos >= h.run_start && pos < h.run_end) h.append(h.close, -1);
    }
    return SQLITE_OK;
  }
};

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
                const std::vector<Match>& matches, const std::vector<int>& phrase_sizes, Best& best) {
  SentenceStarts sentences;
  int doc_size = 0;
  int rc = api->xColumnText(fts, column, &sentences.doc, &doc_size);
  if (rc == SQLITE_OK) rc = api->xTokenize(fts, sentences.doc, doc_size, &sentences, SentenceStarts::on_token);
  int size = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, column, &size);
  if (rc != SQLITE_OK) return rc;

  const auto& starts = sentences.starts;
  Window at_match(matches, phrase_sizes.size());
  Window at_sentence(matches, phrase_sizes.size());
  size_t sentence = 0;
  for (const Match& m : matches) {
    if (m.offset > size) return SQLITE_CORRUPT_VTAB;
    at_match.move_to(m.offset, int64_t{m.offset} + tokens);
    const int score = at_match.score();
    if (score > best.score) {
      int64_t first = -1, last = 0;
      if (!at_match.empty()) {
        first = at_match.first().offset;
        last = at_match.last().offset + phrase_sizes[static_cast<size_t>(at_match.last().phrase)];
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

int write_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value** args, Highlight& h) {
  const int wanted = sqlite3_value_int(args[0]);
  h.open = value_text(args[1]);
  h.close = value_text(args[2]);
  const std::string ellipsis = value_text(args[3]);
  const int tokens = sqlite3_value_int(args[4]);

  int count = 0;
  int rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) return rc;
  std::vector<int> phrases(static_cast<size_t>(count)), columns(phrases.size()), offsets(phrases.size());
  for (int i = 0; i < count; ++i) {
    const auto at = static_cast<size_t>(i);
    rc = api->xInst(fts, i, &phrases[at], &columns[at], &offsets[at]);
    if (rc != SQLITE_OK) return rc;
  }
  std::vector<int> phrase_sizes(static_cast<size_t>(api->xPhraseCount(fts)));
  for (size_t p = 0; p < phrase_sizes.size(); ++p) phrase_sizes[p] = api->xPhraseSize(fts, static_cast<int>(p));

  Best best;
  best.column = wanted >= 0 ? wanted : 0;
  const int column_count = api->xColumnCount(fts);
  for (int c = 0; c < column_count; ++c) {
    if (wanted >= 0 && wanted != c) continue;
    rc = best_window(api, fts, c, tokens, column_matches(phrases, columns, offsets, c), phrase_sizes, best);
    if (rc != SQLITE_OK) return rc;
  }

  rc = api->xColumnText(fts, best.column, &h.in, &h.in_size);
  if (rc == SQLITE_OK && best.column_size == 0) rc = api->xColumnSize(fts, best.column, &best.column_size);
  if (rc != SQLITE_OK || h.in == nullptr) return rc;
  h.phrases = &phrases;
  h.columns = &columns;
  h.offsets = &offsets;
  h.phrase_sizes = &phrase_sizes;
  h.column = best.column;
  h.next_run();
  h.range_start = best.start;
  h.range_end = best.start + tokens - 1;
  if (best.start > 0) h.append(ellipsis.c_str(), -1);
  while (h.run_start >= 0 && h.run_start < best.start) h.next_run();
  rc = api->xTokenize(fts, h.in, h.in_size, &h, Highlight::on_token);
  if (rc != SQLITE_OK) return rc;
  if (h.range_end >= best.column_size - 1) {
    h.append_in(h.in_at, h.in_size);
  } else {
    h.append(ellipsis.c_str(), -1);
  }
  return SQLITE_OK;
}

void lirn_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count,
                  sqlite3_value** args) {
  if (count != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function lirn_snippet()", -1);
    return;
  }
  Highlight h;
  const int rc = write_snippet(api, fts, args, h);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
  } else if (h.in == nullptr) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_text(ctx, h.out.data(), static_cast<int>(h.out.size()), SQLITE_TRANSIENT);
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
