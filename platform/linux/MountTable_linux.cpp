// Reads /proc/self/mountinfo into mount point, device and file-system type per mount.
// Fields: id, parent, major:minor, root, mount point, options, optional fields ... "-",
// type, source, super options; the optional fields vary in number, so the "-" separator is
// searched rather than counted.
#include "MountTable.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Calliven::Platform
{
namespace
{
// Turns the kernel's mount table text into MountedVolume records. GetMountedVolumes reads the
// whole table into one string for ParseMountInfo, which splits each line at blanks and picks the
// fields before and after the "-" separator. Fields are decoded only after the split, since a
// decoded name may itself hold blanks.
bool IsOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

std::string DecodeMountField(const std::string& field)
{
    std::string decoded;
    decoded.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i)
    {
        // The bound keeps all three digits inside the string; a backslash without three octal
        // digits after it is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) &&
            IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3]))
        {
            // Each digit gives three bits: \040 becomes (0 << 6) | (4 << 3) | 0 = 32, a blank.
            decoded += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                         (field[i + 3] - '0'));
            i += 3;
        }
        else
        {
            decoded += field[i];
        }
    }
    return decoded;
}
} // namespace

std::vector<MountedVolume> ParseMountInfo(const std::string& text)
{
    std::vector<MountedVolume> volumes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word)
            words.push_back(word);

        // Words 0 to 5 are fixed fields, so the search starts behind them. With one optional field
        // the separator is word 7, the type word 8 and the source word 9.
        size_t separator = 6;
        while (separator < words.size() && words[separator] != "-")
            ++separator;
        // Without a separator the index ends at words.size(), so this test drops that line too.
        if (words.size() < 7 || separator + 2 >= words.size())
            continue;

        MountedVolume volume;
        try
        {
            volume.mMountId = std::stoi(words[0]);
        }
        catch (const std::exception&)
        {
            continue;
        }
        volume.mMountPoint = DecodeMountField(words[4]);
        volume.mFileSystem = DecodeMountField(words[separator + 1]);
        volume.mDevice = DecodeMountField(words[separator + 2]);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

std::vector<MountedVolume> GetMountedVolumes()
{
    std::ifstream file("/proc/self/mountinfo");
    if (!file)
        return {};
    std::ostringstream text;
    text << file.rdbuf();
    return ParseMountInfo(text.str());
}
} // namespace Calliven::Platform
