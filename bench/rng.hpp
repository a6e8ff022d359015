#pragma once

// The seeded random source of the benchmarks' synthetic text.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace bench {

// splitmix64: small, fast, and the same sequence for a seed on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi].
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
  // Uniform in [0, n).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(double p) { return unit() < p; }
  // Log-uniform in [lo, hi]: most values near lo, a long tail towards hi.
  uint64_t log_uniform(double lo, double hi) {
    return static_cast<uint64_t>(std::exp(std::log(lo) + unit() * (std::log(hi) - std::log(lo))));
  }
  // An index into a list of `n` ranked by frequency (roughly Zipf).
  size_t zipf(size_t n) { return std::min(n - 1, static_cast<size_t>(std::pow(static_cast<double>(n), unit())) - 1); }

 private:
  uint64_t state_;
};

}  // namespace bench
