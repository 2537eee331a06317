// Stand-in boot files for tests: deterministic bytes of the real files' sizes (large enough
// that their lengths need the index half of the control transfer), and a BootFileSet over them.
#pragma once

#include "Restore/BootFiles.h"

#include <cstdint>
#include <vector>

namespace Calliven::Testing
{
class StandInBootFiles
{
  public:
    StandInBootFiles()
    {
        const size_t sizes[4] = {52456, 523192, 105984, 301628};
        for (int i = 0; i < 4; ++i)
        {
            uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(i + 1);
            mData[i].resize(sizes[i]);
            for (auto& byte : mData[i])
            {
                x = x * 196314165u + 907633515u;
                byte = static_cast<unsigned char>(x >> 24);
            }
            mSet.mFiles[i] = {kNames[i], mData[i].data(), mData[i].size()};
        }
    }

    const Common::BootFileSet& GetSet() const { return mSet; }
    const std::vector<unsigned char>& Get(int index) const { return mData[index]; }

    static constexpr const char* kNames[4] = {"bootcode.bin", "start.elf", "bootcode4.bin", "start4.elf"};

  private:
    std::vector<unsigned char> mData[4];
    Common::BootFileSet mSet{};
};
} // namespace Calliven::Testing
