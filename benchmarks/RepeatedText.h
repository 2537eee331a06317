// Texts built to cost work, for the benchmarks of what the utility reads from outside: a piece
// repeated many times.
#pragma once

#include <cstddef>
#include <string>

namespace Calliven::Benchmarks
{
/** piece, count times over. */
inline std::string RepeatedText(const std::string& piece, int count)
{
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}
} // namespace Calliven::Benchmarks
