// Sound records for the sound library tests.
#include "SoundLibraryTestSupport.h"

#include "DatabaseTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <google/protobuf/unknown_field_set.h>

#include <cstdio>

namespace SoundLibraryTestSupport
{
// Byte i is (i * 131 + i / 7) mod 256, so byte 7 is 918 mod 256 = 150. The i / 7 term keeps the
// pattern from simply repeating after 256 bytes, and equal sizes give equal contents on every run.
std::string Bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

// Printable ASCII stays as it is apart from quotes and backslash; other bytes without a short
// escape become a backslash and three octal digits, so byte 4 gives \004. The fixed width matters:
// with fewer digits, a digit character that follows would be read as part of the escape.
std::string ProtocEscapedBytes(const Poco::UUID& uuid)
{
    std::string bytes, text;
    Calliven::UuidUtil::CopyToBytes(uuid, bytes);
    for (unsigned char c : bytes)
    {
        switch (c)
        {
            // Each continue belongs to the for loop, so a byte with a short escape skips the octal
            // step below.
            case '\n': text += "\\n"; continue;
            case '\r': text += "\\r"; continue;
            case '\t': text += "\\t"; continue;
            case '\\': text += "\\\\"; continue;
            case '"': text += "\\\""; continue;
            case '\'': text += "\\'"; continue;
            default: break;
        }
        // Room for the backslash, three digits and the ending zero: the largest byte, 255, gives
        // \377.
        char octal[5];
        std::snprintf(octal, sizeof(octal), "\\%03o", c);
        text += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : std::string(octal);
    }
    return text;
}

// The file reaches md5sum through standard input, so the output names no path and equal files in
// different places give equal text.
std::string Md5(const std::string& path)
{
    return DatabaseTestSupport::RunCommand("md5sum < '" + path + "'");
}

std::string MakeObjectImage(const std::string& typeName, const VellProtocolMessage::ObjectInfo& info,
                            const std::string& ownName, size_t padding)
{
    VellProtocolMessage::ObjectInfo own;
    own.set_name(ownName);
    own.set_note(std::string(padding, 'p'));
    VellProtocolMessage::ObjectInfo payload;
    payload.GetReflection()->MutableUnknownFields(&payload)->AddLengthDelimited(kPayloadStandInField,
                                                                                own.SerializeAsString());
    std::string image;
    Calliven::CodedStreamOutput output;
    output.Open(&image);
    Calliven::StorableObjectBase::WriteToStreamStatic(output, payload, typeName, 0, &info);
    output.Close();
    return image;
}

bool ImportNumberedSounds(Calliven::SoundLibrary& library, Poco::UUID (*uuidOf)(int), int first, int count,
                          size_t padding)
{
    std::vector<std::string> images;
    for (int i = first; i < first + count; ++i)
    {
        VellProtocolMessage::ObjectInfo info;
        Calliven::UuidUtil::CopyToBytes(uuidOf(i), *info.mutable_uuid());
        info.set_name("Sound" + std::to_string(i));
        info.set_last_modified_unix_time(1000);
        images.push_back(MakeObjectImage("Program", info, info.name(), padding));
    }
    Calliven::SoundLibraryBase::ImportOption option;
    Calliven::SoundLibraryBase::ImportResult result;
    return library.ImportFromBuffers(images, option, result, 0);
}

Calliven::SoundLibraryBase::Record MakeSound(VellProtocolMessage::SoundDatabase::DataType type, const std::string& name,
                                             const Poco::UUID& uuid, const std::string& collection)
{
    Calliven::SoundLibraryBase::Record record;
    record.set_data_type(type);
    record.mutable_info()->set_name(name);
    Calliven::UuidUtil::CopyToBytes(uuid, *record.mutable_info()->mutable_uuid());
    record.mutable_info()->set_collection_name(collection);
    return record;
}
long long StoreSound(Calliven::SoundLibrary& library, const Calliven::SoundLibraryBase::Record& record,
                     const google::protobuf::MessageLite& message, const std::string& typeName, int version)
{
    library.GetSoundDatabase().WriteRecord(record);
    Poco::UUID uuid;
    Calliven::UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed
    // write the id is still returned.
    EXPECT_TRUE(Calliven::StorableObjectBase::WriteToFileStatic(library.GetFilePathForUuid(uuid).toString(), message,
                                                                typeName, version, &record.info(), true));
    return library.GetSoundDatabase().GetSequence();
}

std::vector<std::string> SplitObjectFile(const std::string& image)
{
    std::vector<std::string> parts;
    size_t at = 4; // the file's magic
    while (at + 4 <= image.size())
    {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the
        // high bits of the size. Bytes 05 01 00 00 give 5 + 256 = 261.
        const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(image[at + i])); };
        const size_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        // A part that would run past the end is dropped and ends the split. An image with no room
        // for a size after the magic gives no parts.
        if (at + 4 + size > image.size())
            break;
        parts.push_back(image.substr(at + 4, size));
        at += 4 + size;
    }
    return parts;
}
} // namespace SoundLibraryTestSupport
