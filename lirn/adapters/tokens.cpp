/*
 * Sums token counts read from JSON usage objects without overflow. A missing or negative count is
 * treated as absent, and a sum is absent only when none of its parts is present.
 */
#include "lirn/adapters/tokens.hpp"

#include <limits>

namespace lirn {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // On overflow, the sign of b gives the direction: a positive b can only overflow upward, a
  // negative one downward.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::optional<int64_t> count_member(const Json& obj, const char* key) {
  const auto v = json::int64_member(obj, key);
  return v && *v >= 0 ? v : std::nullopt;
}

std::optional<int64_t> count_sum(std::initializer_list<std::optional<int64_t>> counts) {
  std::optional<int64_t> sum;
  for (const auto& count : counts) {
    if (count) sum = saturating_add(sum.value_or(0), *count);
  }
  return sum;
}

std::optional<int64_t> usage_sum(const Json& usage, std::initializer_list<const char*> keys) {
  std::optional<int64_t> sum;
  for (const char* key : keys) {
    if (const auto count = count_member(usage, key)) sum = saturating_add(sum.value_or(0), *count);
  }
  return sum;
}

}  // namespace lirn
