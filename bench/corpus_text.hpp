#pragma once

// The text model of the synthetic corpus: stream seeds for the random source, a Zipf-like
// vocabulary of English and code tokens with a long tail of invented words, and
// writers of prose, code and tool output. Header-only: only gen_corpus uses it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rng.hpp"

namespace bench {

// A stream seed derived from a master seed and an index, so that every session can
// be generated on its own and still come out the same.
inline uint64_t derive_seed(uint64_t seed, uint64_t index) {
  Rng r(seed ^ (index * 0xd1b54a32d192ed03ULL));
  r.next();
  return r.next();
}

// The most frequent tokens, in rank order. "return" and "because" are the two common
// words the search benchmark asks for; they must stay among the first ranks.
inline const std::vector<std::string_view>& head_tokens() {
  static const std::vector<std::string_view> words = {
      "the", "to", "and", "a", "of", "in", "is", "that", "it", "for", "this", "we", "return", "with",
      "be", "on", "not", "file", "if", "you", "are", "can", "as", "test", "const", "so", "function",
      "should", "error", "now", "use", "value", "because", "will", "from", "let", "me", "check",
      "auto", "but", "config", "at", "all", "which", "string", "there", "have", "by", "or", "when",
      "self", "then", "need", "import", "an", "new", "code", "was", "result", "path", "fix", "data",
      "build", "run", "make", "would", "one", "line", "type", "null", "true", "false", "class",
      "into", "only", "update", "add", "also", "still", "like", "case", "index", "before", "after",
      "instead", "here", "what", "server", "client", "request", "response", "async", "await",
      "struct", "void", "public", "private", "static", "uint64_t", "std::string", "nullptr", "def",
      "print", "assert", "expect", "mock", "query", "table", "column", "schema", "cache", "token",
      "session", "handler", "route", "parse", "format", "json", "output", "input", "stream",
      "buffer", "thread", "lock", "mutex", "timeout", "retry", "commit", "branch", "merge",
      "rebase", "review", "issue", "bug", "failing", "passes", "flaky", "works", "looks", "good",
      "problem", "reason", "probably", "actually", "simply", "first", "next", "last", "again",
      "every", "each", "some", "more", "less", "same", "different", "other", "another", "since",
      "however", "although", "though", "while", "where", "how", "why", "who", "whether", "maybe",
      "café", "naïve", "résumé", "déjà", "Straße", "über", "日本語", "テスト", "ошибка", "файл"};
  return words;
}

// Invented words from syllables without the letters j, q, x and z, so that none can
// ever spell one of the planted words (each of which holds some of those letters).
inline std::string invented_word(Rng& rng) {
  static const char* onsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",  "n",
                                 "p",  "r",  "s",  "t",  "v",  "w",  "br", "cl", "dr", "fl",
                                 "gr", "pl", "st", "tr", "sh", "ch", "th", "sp", "cr", "gl"};
  static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "ee", "y"};
  static const char* codas[] = {"", "", "", "n", "r", "s", "l", "m", "t", "nd", "rt", "st", "ck"};
  std::string w;
  const uint64_t syllables = rng.range(1, 3);
  for (uint64_t i = 0; i < syllables; ++i) {
    w += onsets[rng.next() % std::size(onsets)];
    w += vowels[rng.next() % std::size(vowels)];
    w += codas[rng.next() % std::size(codas)];
  }
  return w;
}

// Walker's alias table: O(1) sampling of a fixed discrete distribution.
class AliasTable {
 public:
  explicit AliasTable(const std::vector<double>& weights) {
    const size_t n = weights.size();
    prob_.resize(n);
    alias_.resize(n);
    double sum = 0;
    for (double w : weights) sum += w;
    std::vector<double> scaled(n);
    std::vector<uint32_t> small, large;
    for (size_t i = 0; i < n; ++i) {
      scaled[i] = weights[i] * static_cast<double>(n) / sum;
      (scaled[i] < 1.0 ? small : large).push_back(static_cast<uint32_t>(i));
    }
    while (!small.empty() && !large.empty()) {
      const uint32_t s = small.back(), l = large.back();
      small.pop_back();
      prob_[s] = scaled[s];
      alias_[s] = l;
      scaled[l] -= 1.0 - scaled[s];
      if (scaled[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    for (uint32_t i : large) prob_[i] = 1.0;
    for (uint32_t i : small) prob_[i] = 1.0;
  }
  uint32_t sample(Rng& rng) const {
    const uint64_t r = rng.next();
    const uint32_t i = static_cast<uint32_t>((r >> 32) % prob_.size());
    const double u = static_cast<double>(r & 0xffffffffULL) * 0x1.0p-32;
    return u < prob_[i] ? i : alias_[i];
  }

 private:
  std::vector<double> prob_;
  std::vector<uint32_t> alias_;
};

// The vocabulary: head tokens first, then invented words and identifiers built from
// them, weighted 1/rank^s. Built once from the master seed, shared read-only.
class Vocabulary {
 public:
  explicit Vocabulary(uint64_t seed, size_t size = 40000, double exponent = 1.05)
      : words_(build(seed, size)), table_(weights(words_.size(), exponent)) {}

  std::string_view word(Rng& rng) const { return words_[table_.sample(rng)]; }
  const std::vector<std::string>& words() const { return words_; }

 private:
  static std::vector<std::string> build(uint64_t seed, size_t size) {
    Rng rng(seed ^ 0x766f6361ULL);
    std::vector<std::string> words;
    for (std::string_view w : head_tokens()) words.emplace_back(w);
    while (words.size() < size) {
      std::string w = invented_word(rng);
      const uint64_t shape = rng.range(0, 9);
      if (shape == 0) w += "_" + invented_word(rng);  // snake_case identifier
      if (shape == 1) {                                // camelCase identifier
        std::string tail = invented_word(rng);
        tail[0] = static_cast<char>(tail[0] - 'a' + 'A');
        w += tail;
      }
      words.push_back(std::move(w));
    }
    return words;
  }
  static std::vector<double> weights(size_t n, double exponent) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = 1.0 / std::pow(static_cast<double>(i + 1), exponent);
    return w;
  }

  std::vector<std::string> words_;
  AliasTable table_;
};

// Writers of word-like text of about `bytes` bytes, appended to `out`.
class TextWriter {
 public:
  explicit TextWriter(const Vocabulary& vocab) : vocab_(vocab) {}

  std::string_view word(Rng& rng) const { return vocab_.word(rng); }

  // Sentences of words, now and then an identifier in backquotes.
  void prose(Rng& rng, size_t bytes, std::string& out) const {
    const size_t end = out.size() + bytes;
    while (out.size() < end) {
      const size_t start = out.size();
      const uint64_t words = rng.range(5, 22);
      for (uint64_t i = 0; i < words; ++i) {
        if (i > 0) out += ' ';
        if (rng.chance(0.04)) {
          out += '`';
          out += vocab_.word(rng);
          out += "()`";
        } else {
          out += vocab_.word(rng);
        }
      }
      if (out[start] >= 'a' && out[start] <= 'z') out[start] = static_cast<char>(out[start] - 'a' + 'A');
      out += rng.chance(0.1) ? "? " : ". ";
      if (rng.chance(0.12)) out += "\n\n";
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  }

  // Lines of source code with indentation, quotes and backslashes.
  void code(Rng& rng, size_t bytes, std::string& out) const {
    const size_t end = out.size() + bytes;
    int depth = 0;
    while (out.size() < end) {
      out.append(static_cast<size_t>(depth) * 2, ' ');
      const std::string_view a = vocab_.word(rng), b = vocab_.word(rng), c = vocab_.word(rng);
      switch (rng.range(0, 7)) {
        case 0:
          out.append("if (").append(a).append(" == nullptr) {\n");
          ++depth;
          break;
        case 1: out.append("return ").append(a).append("(").append(b).append(", ").append(c).append(");\n"); break;
        case 2: out.append("const auto ").append(a).append(" = ").append(b).append(".").append(c).append("();\n"); break;
        case 3: out.append("log(\"").append(a).append(" ").append(b).append(": %s\\n\", ").append(c).append(");\n"); break;
        case 4: out.append("// ").append(a).append(" ").append(b).append(" ").append(c).append("\n"); break;
        case 5:
          out.append("for (auto& ").append(a).append(" : ").append(b).append(") {\n");
          ++depth;
          break;
        case 6: out.append(a).append(" = \"").append(b).append("/").append(c).append("\";\n"); break;
        default:
          if (depth > 0) {
            out.resize(out.size() - 2);
            out += "}\n";
            --depth;
          } else {
            out.append(a).append("(").append(b).append(");\n");
          }
      }
    }
  }

  // Tool output: grep-style matches, build logs, or a file's source.
  void tool_output(Rng& rng, size_t bytes, std::string& out) const {
    const uint64_t kind = rng.range(0, 2);
    if (kind == 0) return code(rng, bytes, out);
    const size_t end = out.size() + bytes;
    while (out.size() < end) {
      if (kind == 1) {
        out.append("src/").append(vocab_.word(rng)).append("/").append(vocab_.word(rng)).append(".cpp:");
        out.append(std::to_string(rng.range(1, 2400))).append(": ");
      } else {
        out.append("[").append(std::to_string(rng.range(1, 400))).append("/400] ");
      }
      const uint64_t words = rng.range(3, 12);
      for (uint64_t i = 0; i < words; ++i) out.append(vocab_.word(rng)).append(" ");
      out.back() = '\n';
    }
  }

 private:
  const Vocabulary& vocab_;
};

}  // namespace bench
