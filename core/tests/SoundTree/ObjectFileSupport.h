// What the object-file tests of the sound tree share: a temporary folder for the files they
// write, a file's bytes, and an independent reading of a written file (its header as FileInfo
// and its first payload as the given message, both through protoc's text form).
#pragma once

#include "ProtocRunner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace SoundTreeTestSupport
{
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/sound-tree-files-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "no temporary folder";
        else
            mPath = pattern;
    }
    ~TemporaryFolder()
    {
        if (!mPath.empty())
            std::filesystem::remove_all(mPath);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/** A file as protoc reads it: "Vell", the header (FileInfo), then the first payload. */
struct DecodedObjectFile
{
    bool mMagic = false;
    int mHeaderStatus = -1;
    std::string mHeader;
    int mPayloadStatus = -1;
    std::string mPayload;
};

inline std::uint32_t SizeAt(const std::string& image, std::size_t at)
{
    if (at + 4 > image.size())
        return 0;
    return std::uint8_t(image[at]) | std::uint8_t(image[at + 1]) << 8 | std::uint8_t(image[at + 2]) << 16 |
           std::uint32_t(std::uint8_t(image[at + 3])) << 24;
}

inline DecodedObjectFile DecodeObjectFile(const std::string& image, const std::string& payloadType,
                                          const std::string& payloadSchema)
{
    DecodedObjectFile file;
    file.mMagic = image.substr(0, 4) == "Vell";
    const std::uint32_t headerSize = SizeAt(image, 4);
    file.mHeaderStatus = CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.FileInfo", "Storage/FileInfo.proto",
                                                           image.substr(8, headerSize), file.mHeader);
    const std::size_t payloadAt = 8 + std::size_t(headerSize);
    const std::string payload = payloadAt < image.size() ? image.substr(payloadAt + 4, SizeAt(image, payloadAt)) : "";
    file.mPayloadStatus = CoreTestSupport::DecodeWithProtoc(payloadType, payloadSchema, payload, file.mPayload);
    return file;
}
} // namespace SoundTreeTestSupport
