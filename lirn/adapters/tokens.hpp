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

// The sum (saturating) of the members `keys` of `usage`; a member that is missing, a
// fraction or past 64 bits counts 0. None when one of them is a negative number: such a
// usage counts as absent, so that it cannot subtract from the others.
std::optional<int64_t> usage_sum(const Json& usage, std::initializer_list<const char*> keys);

}  // namespace lirn
