#include "lirn/adapters/tokens.hpp"

#include <limits>

namespace lirn {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::optional<int64_t> count_member(const Json& obj, const char* key) {
  const auto v = json::int64_member(obj, key);
  return v && *v >= 0 ? v : std::nullopt;
}

std::optional<int64_t> usage_sum(const Json& usage, std::initializer_list<const char*> keys) {
  int64_t sum = 0;
  for (const char* key : keys) {
    const Json* v = json::member(usage, key);
    if (v == nullptr || !v->is_number()) continue;
    if (v->get<double>() < 0) return std::nullopt;
    sum = saturating_add(sum, json::int64_value(*v).value_or(0));
  }
  return sum;
}

}  // namespace lirn
