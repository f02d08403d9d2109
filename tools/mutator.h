// Mutants of one DLL: each mutation changes the bytes and says what it did.
#pragma once

#include "draw.h"
#include "pe_layout.h"

#include <cstdint>
#include <string>

namespace mutation
{

class Mutator
{
  public:
    // Mutant `index` of `seed` is the same bytes on every run, with any
    // compiler and standard library.
    Mutator(const Bytes &original, const Layout &layout, uint64_t seed, uint64_t index);

    // One mutation most of the time, up to four at once now and then; what
    // was changed is added to `changes`.
    Bytes mutate(std::string &changes);

  private:
    uint32_t below(uint32_t n) { return uint32_t(draw_.below(n)); }
    uint32_t any32() { return uint32_t(draw_.bits()); }
    template <typename T, size_t N> T pick(const T (&values)[N]) { return values[below(N)]; }

    uint32_t new_value(uint32_t old, uint32_t size, uint32_t file_size);
    std::string mutate_once(Bytes &file);

    const Bytes &original_;
    const Layout &layout_;
    tarnex_draw::Stream draw_;
};

} // namespace mutation
