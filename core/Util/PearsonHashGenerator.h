// Calliven::PearsonHashGenerator: the byte permutation behind the engine's one-byte hashes
// (a program patch's hash and the per-voice hash byte derived from it).
//
// Only the first 16 entries of the table were ever fixed by the instruments' engine; the
// other 240 are the remaining byte values in an order drawn once and kept here for good
// (PearsonHashGenerator.cpp says how). Changing the table changes every patch hash and so
// the random streams the voices draw from it: never reorder it.
#pragma once

#include <array>
#include <cstdint>

namespace Calliven
{
class PearsonHashGenerator
{
public:
    /** A permutation of 0..255. Constant data: any thread. */
    static const std::array<std::uint8_t, 256> DefaultTable;
};
} // namespace Calliven
