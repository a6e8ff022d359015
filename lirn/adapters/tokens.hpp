#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "lirn/util/json.hpp"

// Token counts read from agents' usage records: foreign numbers, summed without
// overflow and never made smaller by a damaged record.
namespace lirn {

// a + b held at the 64-bit bounds instead of overflowing.
int64_t saturating_add(int64_t a, int64_t b);

// The member `key` when it is an integer of 0 or more that fits 64 bits; none otherwise.
std::optional<int64_t> count_member(const Json& obj, const char* key);

// The sum (saturating) of the counts present among `counts`; none when none is.
std::optional<int64_t> count_sum(std::initializer_list<std::optional<int64_t>> counts);

// The sum (saturating) of the members `keys` of `usage` that are counts (count_member).
// A member that is missing, negative, a fraction or past 64 bits is absent on its own:
// the others still count, and a damaged figure can never subtract from them. None when
// no member is a count.
std::optional<int64_t> usage_sum(const Json& usage, std::initializer_list<const char*> keys);

}  // namespace lirn
