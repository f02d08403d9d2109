// A seeded random stream whose numbers are fixed by the C++ standard alone:
// std::mt19937_64's output is, and so is everything here. The standard's
// distributions are not (each library has its own algorithm), so none of
// them is used. Callers that want the same numbers from every compiler also
// take one draw per statement: the order in which the operands of one
// expression are evaluated is left to the compiler.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

namespace tarnex_draw
{

class Stream
{
  public:
    // One seed gives many independent streams, one per name.
    Stream(uint64_t seed, std::string_view name) : rng_(seed ^ fnv1a(name)) {}

    uint64_t bits() { return rng_(); }
    // Not quite uniform for an n that does not divide 2^64; no use here
    // needs it to be.
    uint64_t below(uint64_t n) { return rng_() % n; }
    bool percent(uint64_t p) { return below(100) < p; }
    double unit() { return double(rng_() >> 11) * 0x1p-53; } // [0, 1)

  private:
    static uint64_t fnv1a(std::string_view text)
    {
        uint64_t hash = 0xCBF29CE484222325;
        for (char c : text)
            hash = (hash ^ uint8_t(c)) * 0x100000001B3;
        return hash;
    }

    std::mt19937_64 rng_;
};

} // namespace tarnex_draw
