#include "lirn/store/rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "lirn/store/phrase_matches.hpp"
#include "lirn/util/error.hpp"

namespace lirn::store_detail {
namespace {

// The full-text table's row sizes: one record per row, `sz` a varint per column.
constexpr const char* kSizesSql = "SELECT id, sz FROM messages_fts_docsize WHERE id >= ?1 ORDER BY id";

// SQLite's varint (big-endian groups of 7 bits), as far as 32 bits: a row's size in
// tokens never needs more. Returns false for a cut or longer value.
bool read_size(const unsigned char* p, int n, int64_t& out) {
  uint64_t value = 0;
  for (int i = 0; i < n && i < 5; ++i) {
    value = (value << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      out = static_cast<int64_t>(value);
      return true;
    }
  }
  return false;
}

// What one query's rows share: the phrases' weights and the average row size, as bm25
// works them out on its first row, and a cursor over the row sizes.
struct QueryState {
  std::vector<double> idf;
  std::vector<double> freq;
  double avgdl = 0;
  sqlite3_stmt* sizes = nullptr;
  int64_t size_rowid = -1;  // the row the cursor stands on; INT64_MAX past the end
  int64_t size_tokens = 0;
  bool sizes_usable = true;
  PhraseGroups groups;  // the current row's, kept to reuse their memory
  std::vector<double> group_freq;

  ~QueryState() { sqlite3_finalize(sizes); }
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// The state, made on the first row from that row's phrase groups: a phrase that is
// another one again shares its weight, which is not counted again.
int query_state(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, const PhraseGroups& groups,
                QueryState*& out) {
  auto state = std::make_unique<QueryState>();
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  state->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; i < phrases; ++i) {
    const int first = groups.groups[static_cast<size_t>(groups.group_of[static_cast<size_t>(i)])].first_phrase;
    if (first != i) {
      state->idf.push_back(state->idf[static_cast<size_t>(first)]);
      continue;
    }
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    state->idf.push_back(idf);
  }
  state->freq.resize(state->idf.size());
  // Without the cursor, sizes come from FTS5 row by row: slower, the same values.
  if (sqlite3_prepare_v2(sqlite3_context_db_handle(ctx), kSizesSql, -1, &state->sizes, nullptr) != SQLITE_OK) {
    state->sizes_usable = false;
  }
  out = state.get();
  rc = api->xSetAuxdata(fts, state.release(), [](void* p) { delete static_cast<QueryState*>(p); });
  return rc;
}

// How far ahead a row may be for the cursor to step to it rather than seek it again:
// stepping is cheaper than a seek for nearby rows, and the matches of a rare word are
// far apart.
constexpr int64_t kStepReach = 32;

// The row's size in tokens from the cursor, which moves forward as the rows do; false
// when the cursor cannot give it.
bool size_from_cursor(QueryState& state, int64_t rowid, int64_t& tokens) {
  if (!state.sizes_usable) return false;
  if (state.size_rowid < 0 || rowid < state.size_rowid || rowid - state.size_rowid > kStepReach) {
    sqlite3_reset(state.sizes);
    sqlite3_bind_int64(state.sizes, 1, rowid);
    state.size_rowid = -1;
  }
  while (state.size_rowid < rowid) {
    const int rc = sqlite3_step(state.sizes);
    if (rc != SQLITE_ROW) {
      state.size_rowid = INT64_MAX;
      break;
    }
    state.size_rowid = sqlite3_column_int64(state.sizes, 0);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(state.sizes, 1));
    if (blob == nullptr || !read_size(blob, sqlite3_column_bytes(state.sizes, 1), state.size_tokens)) {
      state.size_tokens = -1;
    }
  }
  if (state.size_rowid != rowid || state.size_tokens < 0) return false;
  tokens = state.size_tokens;
  return true;
}

// bm25 as FTS5 computes it (k1 1.2, b 0.75, weights 1), term by term in its order, so
// that equal inputs give equal doubles; a phrase's count of matches is its group's.
void lirn_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  auto* state = static_cast<QueryState*>(api->xGetAuxdata(fts, 0));
  PhraseGroups first_row;
  PhraseGroups& groups = state ? state->groups : first_row;
  int rc = group_phrases(api, fts, groups);
  if (rc == SQLITE_OK && state == nullptr) rc = query_state(api, fts, ctx, groups, state);
  if (rc == SQLITE_OK) state->group_freq.assign(groups.groups.size(), 0.0);
  for (size_t g = 0; rc == SQLITE_OK && g < groups.groups.size(); ++g) {
    int64_t matches = 0;
    rc = for_each_match(api, fts, groups.groups[g], [&](int, int) { ++matches; });
    state->group_freq[g] = static_cast<double>(matches);
  }
  if (rc == SQLITE_OK) {
    for (size_t i = 0; i < state->freq.size(); ++i) {
      state->freq[i] = state->group_freq[static_cast<size_t>(groups.group_of[i])];
    }
  }
  int64_t tokens = 0;
  if (rc == SQLITE_OK && !size_from_cursor(*state, api->xRowid(fts), tokens)) {
    int size = 0;
    rc = api->xColumnSize(fts, -1, &size);
    tokens = size;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double d = static_cast<double>(tokens);
  double score = 0.0;
  for (size_t i = 0; i < state->idf.size(); ++i) {
    score += state->idf[i] * ((state->freq[i] * (k1 + 1.0)) / (state->freq[i] + k1 * (1 - b + b * d / state->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

fts5_api& full_text_api(sql::Connection& conn) {
  fts5_api* api = nullptr;
  auto stmt = conn.prepare("SELECT fts5(?1)");
  if (sqlite3_bind_pointer(stmt.handle(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) {
    throw Error("cannot reach the full-text extension");
  }
  stmt.step();
  if (api == nullptr || api->iVersion < 2) throw Error("the full-text extension is missing or too old");
  return *api;
}

void register_rank_function(sql::Connection& conn) {
  fts5_api& api = full_text_api(conn);
  if (api.xCreateFunction(&api, "lirn_bm25", nullptr, lirn_bm25, nullptr) != SQLITE_OK) {
    throw Error("cannot register the full-text rank function");
  }
}

BestHits best_hits(sql::Statement& stmt, size_t limit) {
  using Hit = std::pair<double, int64_t>;  // (score, rowid): the smaller, the better
  std::vector<Hit> heap;                   // the best so far, the worst of them on top
  heap.reserve(std::min<size_t>(limit, 1024));  // the limit is the caller's; the heap grows past this if it must
  BestHits best;
  while (stmt.step()) {
    ++best.scored;
    const Hit hit{stmt.real(1), stmt.int64(0)};
    if (heap.size() < limit) {
      heap.push_back(hit);
      std::push_heap(heap.begin(), heap.end());
    } else if (limit > 0 && hit < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = hit;
      std::push_heap(heap.begin(), heap.end());
    }
  }
  std::sort_heap(heap.begin(), heap.end());
  best.rowids.reserve(heap.size());
  for (const auto& hit : heap) best.rowids.push_back(hit.second);
  return best;
}

}  // namespace lirn::store_detail
