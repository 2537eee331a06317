// Calliven::CodedStreamOutput / CodedStreamInput over protobuf's zero-copy file and string
// streams.

#include "Storage/CodedStream.h"

#include "Storage/CodedStreamLookupCache.h"
#include "Storage/StoredListLimits.h"
#include "Util/FileUtil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Calliven
{
namespace io = google::protobuf::io;

/** A field of a written type that the text walk enters: a text a parse refuses unless it is
    UTF-8 (a string of a proto3 file), or a message field whose type holds one at some depth. */
struct CodedStreamTextField
{
    std::uint32_t number;
    const google::protobuf::FieldDescriptor* text;  ///< the text field, or null
    const CodedStreamTextType* type;                ///< the message field's type, or null
};
/** Of one type below a written type: the fields the walk enters, by number. */
struct CodedStreamTextType
{
    std::vector<CodedStreamTextField> fields;
    /** For a type whose numbers are all below kDirectNumbers: each number's field, or null
        (one load per field, where the search of the sorted list takes several). */
    std::vector<const CodedStreamTextField*> byNumber;
    bool direct = false;

    static constexpr std::uint32_t kDirectNumbers = 4096;

    const CodedStreamTextField* Find(std::uint64_t number) const
    {
        if (direct)
            return number < byNumber.size() ? byNumber[number] : nullptr;
        const auto field =
            std::lower_bound(fields.begin(), fields.end(), number,
                             [](const CodedStreamTextField& f, std::uint64_t n) { return f.number < n; });
        return field != fields.end() && field->number == number ? &*field : nullptr;
    }
};

namespace
{
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

/** Every type below a written type (itself included) that holds a checked text at some depth. */
using CodedStreamTextTable = std::unordered_map<const Descriptor*, CodedStreamTextType>;

bool CodedStreamIsCheckedText(const FieldDescriptor* field)
{
    return field->type() == FieldDescriptor::TYPE_STRING &&
           field->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3;
}

bool CodedStreamIsMessageField(const FieldDescriptor* field)
{
    // Groups are not walked: the proto3 files that hold checked texts have none.
    return field->type() == FieldDescriptor::TYPE_MESSAGE;
}

CodedStreamTextTable CodedStreamBuildTextTable(const Descriptor* root)
{
    std::vector<const Descriptor*> types{root};
    std::unordered_map<const Descriptor*, bool> reaches{{root, false}};
    for (std::size_t i = 0; i < types.size(); ++i)
        for (int f = 0; f < types[i]->field_count(); ++f)
        {
            const FieldDescriptor* field = types[i]->field(f);
            if (CodedStreamIsCheckedText(field))
                reaches[types[i]] = true;
            if (CodedStreamIsMessageField(field) && reaches.emplace(field->message_type(), false).second)
                types.push_back(field->message_type());
        }
    // Whether a type reaches a text, to a fixed point (types may hold one another).
    for (bool changed = true; changed;)
    {
        changed = false;
        for (const Descriptor* type : types)
            for (int f = 0; f < type->field_count() && !reaches[type]; ++f)
                if (CodedStreamIsMessageField(type->field(f)) && reaches[type->field(f)->message_type()])
                    changed = reaches[type] = true;
    }
    CodedStreamTextTable table;
    for (const Descriptor* type : types)
        if (reaches[type])
            table[type];
    // The map's nodes stay where they are: the fields may point at the entries.
    for (auto& [type, entry] : table)
    {
        for (int f = 0; f < type->field_count(); ++f)
        {
            const FieldDescriptor* field = type->field(f);
            const auto number = static_cast<std::uint32_t>(field->number());
            if (CodedStreamIsCheckedText(field))
                entry.fields.push_back({number, field, nullptr});
            else if (CodedStreamIsMessageField(field) && reaches[field->message_type()])
                entry.fields.push_back({number, nullptr, &table.at(field->message_type())});
        }
        std::sort(entry.fields.begin(), entry.fields.end(),
                  [](const CodedStreamTextField& x, const CodedStreamTextField& y) { return x.number < y.number; });
        // The fields stay where they are from here on: the direct table points at them.
        entry.direct = entry.fields.empty() || entry.fields.back().number < CodedStreamTextType::kDirectNumbers;
        if (entry.direct && !entry.fields.empty())
        {
            entry.byNumber.assign(entry.fields.back().number + 1, nullptr);
            for (const CodedStreamTextField& field : entry.fields)
                entry.byNumber[field.number] = &field;
        }
    }
    return table;
}

/** The walk's entry for the type, null when it holds no checked text at any depth. Built once
    per type per process and kept until the process ends (never destroyed, so a write on a
    thread still running at exit finds it). Any thread; no lock once the type was written
    before. */
const CodedStreamTextType* CodedStreamTextTypeOf(const Descriptor* type)
{
    static auto& cache = *new CodedStreamLookupCache<Descriptor, const CodedStreamTextType*>();
    return cache.Get(type, [](const Descriptor* key) -> const CodedStreamTextType* {
        // Under the cache's lock.
        static auto* const tables =
            new std::unordered_map<const Descriptor*, std::unique_ptr<const CodedStreamTextTable>>();
        std::unique_ptr<const CodedStreamTextTable>& table = (*tables)[key];
        if (table == nullptr)
            table = std::make_unique<const CodedStreamTextTable>(CodedStreamBuildTextTable(key));
        const auto found = table->find(key);
        return found != table->end() ? &found->second : nullptr;
    });
}

/** What a write checks of the messages of one class. */
struct CodedStreamClassChecks
{
    /** Whether the class has a descriptor (is a google::protobuf::Message). */
    bool described = false;
    /** The type of every message of a generated class; null for a class whose messages each
        name their own (a dynamic message). */
    const Descriptor* type = nullptr;
    /** The walk of that type's texts (CodedStreamTextTypeOf). */
    const CodedStreamTextType* texts = nullptr;
};

/** What a write checks of the message's class, found once per class: a dynamic_cast from the
    lite base compares the classes' names on the way, and a type looked up per write costs a
    call through protobuf's registration and a second look-up. */
const CodedStreamClassChecks& CodedStreamChecksOf(const google::protobuf::MessageLite& message)
{
    static auto& cache = *new CodedStreamLookupCache<std::type_info, const CodedStreamClassChecks*>();
    return *cache.Get(&typeid(message), [&](const std::type_info*) {
        // Under the cache's lock; the records are kept until the process ends.
        static auto* const records = new std::vector<std::unique_ptr<const CodedStreamClassChecks>>();
        auto record = std::make_unique<CodedStreamClassChecks>();
        if (const auto* full = dynamic_cast<const google::protobuf::Message*>(&message))
        {
            record->described = true;
            // The class is the generated one of its type when the generated prototype of the
            // type is of this class; then every message of it has that type.
            const Descriptor* type = full->GetDescriptor();
            const google::protobuf::Message* prototype =
                type->file()->pool() == google::protobuf::DescriptorPool::generated_pool()
                    ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)
                    : nullptr;
            if (prototype != nullptr && typeid(*prototype) == typeid(message))
            {
                record->type = type;
                record->texts = CodedStreamTextTypeOf(type);
            }
        }
        records->push_back(std::move(record));
        return records->back().get();
    });
}

} // namespace

// Texts are mostly ASCII: blocks of 64 (then 32) bytes without a high bit are stepped over
// whole, and the parse's own check takes the rest from the first block that has one. Kept out
// of line, out of the walk, which enters messages far more often than texts.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool CodedStreamIsUtf8(const std::uint8_t* at, std::size_t size)
{
    const std::uint8_t* const end = at + size;
#if defined(__SSE2__)
    const auto load = [](const std::uint8_t* from) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)); };
    for (; end - at >= 64; at += 64)
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(load(at), load(at + 16)),
                                           _mm_or_si128(load(at + 32), load(at + 48)))) != 0)
            break;
    for (; end - at >= 32; at += 32)
        if (_mm_movemask_epi8(_mm_or_si128(load(at), load(at + 16))) != 0)
            break;
#else
    for (; end - at >= 32; at += 32)
    {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, at, 8);
        std::memcpy(&b, at + 8, 8);
        std::memcpy(&c, at + 16, 8);
        std::memcpy(&d, at + 24, 8);
        if (((a | b | c | d) & 0x8080808080808080ull) != 0)
            break;
    }
#endif
    // The short rest (or the block that has a byte above 127) up to that byte, without a call.
    for (; end - at >= 8; at += 8)
    {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if ((word & 0x8080808080808080ull) != 0)
            break;
    }
    while (at < end && *at < 0x80)
        ++at;
    return at == end || google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(at),
                                                                            static_cast<int>(end - at));
}

namespace
{

/** A varint of more than one byte (or cut short: false). */
bool CodedStreamReadLongVarint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value)
{
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7)
    {
        const std::uint8_t byte = *at++;
        value |= std::uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

/** Most tags and lengths are one byte: read in place, the rest by a call. */
inline bool CodedStreamReadVarint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value)
{
    if (at < end && *at < 0x80)
    {
        value = *at++;
        return true;
    }
    return CodedStreamReadLongVarint(at, end, value);
}

/** On the serialized bytes of a message of the type: the first checked text (at any depth)
    that is not UTF-8, or null. Bytes that do not parse end the walk (they are the stream's own
    serialization; a reader refuses them anyway). Unknown fields, groups among them, are stepped
    over. */
const FieldDescriptor* CodedStreamFindBadText(const std::uint8_t* at, const std::uint8_t* end,
                                              const CodedStreamTextType& type)
{
    int groups = 0;
    while (at < end)
    {
        std::uint64_t tag = 0;
        if (!CodedStreamReadVarint(at, end, tag))
            return nullptr;
        std::uint64_t value = 0;
        switch (tag & 7)
        {
        case 0:
            if (!CodedStreamReadVarint(at, end, value))
                return nullptr;
            break;
        case 1:
            at += std::min<std::ptrdiff_t>(8, end - at);
            break;
        case 5:
            at += std::min<std::ptrdiff_t>(4, end - at);
            break;
        case 3:
            ++groups;
            break;
        case 4:
            --groups;
            break;
        case 2:
        {
            if (!CodedStreamReadVarint(at, end, value) || value > static_cast<std::uint64_t>(end - at))
                return nullptr;
            const std::uint8_t* const item = at;
            at += value;
            if (groups != 0)
                break;
            const CodedStreamTextField* field = type.Find(tag >> 3);
            if (field == nullptr)
                break;
            if (field->text != nullptr)
            {
                if (!CodedStreamIsUtf8(item, static_cast<std::size_t>(value)))
                    return field->text;
            }
            else if (const FieldDescriptor* bad = CodedStreamFindBadText(item, at, *field->type))
                return bad;
            break;
        }
        default:
            return nullptr;
        }
    }
    return nullptr;
}
} // namespace

// --- CodedStreamOutput ------------------------------------------------------------------------

CodedStreamOutput::CodedStreamOutput() = default;

CodedStreamOutput::~CodedStreamOutput()
{
    Release();
}

void CodedStreamOutput::Release()
{
    mString = nullptr;
    mCoded.reset();
    mSink.reset();
    if (mOwnsFd && mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mOwnsFd = false;
}

bool CodedStreamOutput::DoOpen(const std::string& path, std::int64_t offset, bool truncate, bool createFolders)
{
    Release();
    mFailed = false;
    mError.clear();
    try
    {
        Poco::Path file(path);
        Poco::Path parent = file.parent();
        if (file.depth() > 0 || file.isAbsolute())
        {
            Poco::File folder(parent);
            if (createFolders)
            {
                if (!parent.toString().empty())
                    folder.createDirectories();
            }
            else if (!parent.toString().empty() && !(folder.exists() && folder.isDirectory()))
                return false;
        }
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    const int fd = FileUtil::OpenBinaryWrite(path, truncate && offset == 0);
    if (fd < 0)
        return false;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    {
        ::close(fd);
        return false;
    }
    OpenDescriptor(fd, true);
    return true;
}

void CodedStreamOutput::OpenDescriptor(int fd, bool owns)
{
    Release();
    mFailed = false;
    mError.clear();
    mFd = fd;
    mOwnsFd = owns;
    mSink = std::make_unique<io::FileOutputStream>(fd);
    mCoded = std::make_unique<io::CodedOutputStream>(mSink.get());
}

void CodedStreamOutput::Open(std::string* output)
{
    Release();
    mFailed = false;
    mError.clear();
    mStringStart = output->size();
    // Appended to directly: each sized message grows the string once to its final length and
    // is serialized into place, as protobuf's own SerializeToString does.
    mString = output;
}

bool CodedStreamOutput::Fail(std::string cause)
{
    if (!mFailed)
        mError = std::move(cause);
    mFailed = true;
    return false;
}

bool CodedStreamOutput::MayWriteItem(std::size_t size)
{
    if (mFailed)
        return false;
    // A reader refuses the item's length before it reads a byte of it: a file holding it
    // could never be read again.
    if (size > CodedStreamInput::kMaxMessageBytes)
        return Fail("an item of " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(CodedStreamInput::kMaxMessageBytes) + " a reader takes");
    return true;
}

CodedStreamOutput::ItemCheck CodedStreamOutput::CheckOf(const google::protobuf::MessageLite& message,
                                                        std::size_t size)
{
    // As a reader decides: the lists of a message too small to hold more entries than a list
    // may are not counted; nor is anything of a message without a descriptor.
    ItemCheck check;
    const CodedStreamClassChecks& checks = CodedStreamChecksOf(message);
    if (!checks.described)
        return check;
    const Descriptor* type = checks.type;
    check.texts = checks.texts;
    if (type == nullptr)
    {
        // Message derives from MessageLite alone and not virtually.
        type = static_cast<const google::protobuf::Message&>(message).GetDescriptor();
        check.texts = CodedStreamTextTypeOf(type);
    }
    if (StoredListLimits::MayExceed(size))
        check.lists = type;
    return check;
}

bool CodedStreamOutput::MayWriteChecked(const ItemCheck& check, const void* bytes, std::size_t size)
{
    // The reader's own count, on the bytes the write is about to put in place.
    std::string cause;
    if (check.lists != nullptr && !StoredListLimits::Check(bytes, size, check.lists, cause))
        return Fail(std::move(cause));
    // A parse refuses a text of a proto3 message that is not UTF-8, while a serialization only
    // logs it.
    if (check.texts != nullptr)
    {
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        if (const FieldDescriptor* bad = CodedStreamFindBadText(begin, begin + size, *check.texts))
            return Fail("the text " + bad->full_name() + " is not valid UTF-8");
    }
    return true;
}

template <typename Serialize>
bool CodedStreamOutput::SerializeToScratch(size_t size, Serialize&& serialize)
{
    try
    {
        mScratch.resize(size);
    }
    catch (const std::exception&)
    {
        return Fail("no memory for an item of " + std::to_string(size) + " bytes");
    }
    serialize(reinterpret_cast<std::uint8_t*>(&mScratch[0]));
    return true;
}

std::int64_t CodedStreamOutput::GetBytesWritten() const
{
    if (mString != nullptr)
        return static_cast<std::int64_t>(mString->size() - mStringStart);
    if (mCoded == nullptr || mSink == nullptr)
        return 0;
    // The coded stream's count is an int: past 2^31 bytes it wraps. The sink counts in 64 bits
    // what it handed out, at most one buffer (far below 2^32 bytes) beyond what was written,
    // so the low 32 bits of the coded count give the exact number.
    const std::int64_t handedOut = mSink->ByteCount();
    const std::uint32_t low = static_cast<std::uint32_t>(mCoded->ByteCount());
    return handedOut - static_cast<std::uint32_t>(static_cast<std::uint32_t>(handedOut) - low);
}

std::uint8_t* CodedStreamOutput::AppendToString(size_t size)
{
    const size_t start = mString->size();
    try
    {
        // Room is made first (doubling, so many small appends stay linear): a resize past the
        // capacity takes a slower path that copies and fills in one go.
        if (start + size > mString->capacity())
            mString->reserve(std::max(start + size, 2 * mString->capacity()));
        mString->resize(start + size);
    }
    catch (const std::exception&)
    {
        Fail("no memory for " + std::to_string(size) + " more bytes of the image");
        return nullptr;
    }
    return reinterpret_cast<std::uint8_t*>(&(*mString)[0]) + start;
}

void CodedStreamOutput::WriteSizedMessage(const google::protobuf::MessageLite& message)
{
    if (!MayWriteItem(message.ByteSizeLong()))
        return;
    WriteSizedMessageOfCachedSize(message);
}

void CodedStreamOutput::WriteSizedMessage(const google::protobuf::Message& message,
                                          const google::protobuf::UnknownFieldSet* after)
{
    if (after == nullptr)
    {
        WriteSizedMessage(message);
        return;
    }
    using google::protobuf::internal::WireFormat;
    const size_t own = message.ByteSizeLong();
    const size_t size = own + WireFormat::ComputeUnknownFieldsSize(*after);
    if (!MayWriteItem(size))
        return;
    const ItemCheck check = CheckOf(message, size);
    const auto serialize = [&](std::uint8_t* target) {
        WireFormat::SerializeUnknownFieldsToArray(*after, message.SerializeWithCachedSizesToArray(target));
    };
    if (mString != nullptr)
    {
        const size_t start = mString->size();
        if (std::uint8_t* target = AppendToString(4 + size))
        {
            target = io::CodedOutputStream::WriteLittleEndian32ToArray(static_cast<std::uint32_t>(size), target);
            serialize(target);
            if (check.Any() && !MayWriteChecked(check, target, size))
                mString->resize(start);
        }
        return;
    }
    if (check.Any())
    {
        if (!SerializeToScratch(size, serialize) || !MayWriteChecked(check, mScratch.data(), size))
            return;
        mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(size));
        mCoded->WriteRaw(mScratch.data(), static_cast<int>(size));
        return;
    }
    mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(size));
    message.SerializeWithCachedSizes(mCoded.get());
    WireFormat::SerializeUnknownFields(*after, mCoded.get());
}

void CodedStreamOutput::WriteSizedMessageOfCachedSize(const google::protobuf::MessageLite& message)
{
    // The caller took ByteSizeLong.
    const int cached = message.GetCachedSize();
    if (cached < 0)
    {
        Fail("a message too large to write");
        return;
    }
    const size_t size = static_cast<size_t>(cached);
    if (!MayWriteItem(size))
        return;
    const ItemCheck check = CheckOf(message, size);
    if (mString != nullptr)
    {
        const size_t start = mString->size();
        if (std::uint8_t* target = AppendToString(4 + size))
        {
            WriteSizedToArray(message, static_cast<std::uint32_t>(cached), target);
            if (check.Any() && !MayWriteChecked(check, target + 4, size))
                mString->resize(start);
        }
        return;
    }
    if (check.Any())
    {
        if (!SerializeToScratch(size, [&](std::uint8_t* target) { message.SerializeWithCachedSizesToArray(target); }) ||
            !MayWriteChecked(check, mScratch.data(), size))
            return;
        mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(cached));
        mCoded->WriteRaw(mScratch.data(), cached);
        return;
    }
    mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(cached));
    message.SerializeWithCachedSizes(mCoded.get());
}

std::uint8_t* CodedStreamOutput::WriteSizedToArray(const google::protobuf::MessageLite& message,
                                                   std::uint32_t size, std::uint8_t* target)
{
    return message.SerializeWithCachedSizesToArray(
        io::CodedOutputStream::WriteLittleEndian32ToArray(size, target));
}

void CodedStreamOutput::WriteRawThenSizedMessagesOfCachedSize(const std::string& raw,
                                                              const google::protobuf::MessageLite& message,
                                                              const google::protobuf::MessageLite* second)
{
    const int first = message.GetCachedSize();
    const int other = second != nullptr ? second->GetCachedSize() : 0;
    if (first < 0 || other < 0)
    {
        Fail("a message too large to write");
        return;
    }
    if (!MayWriteItem(static_cast<std::size_t>(first)) || !MayWriteItem(static_cast<std::size_t>(other)))
        return;
    const ItemCheck checkFirst = CheckOf(message, static_cast<std::size_t>(first));
    const ItemCheck checkSecond = second != nullptr ? CheckOf(*second, static_cast<std::size_t>(other)) : ItemCheck{};
    if (mString == nullptr && !checkFirst.Any() && !checkSecond.Any())
    {
        WriteRaw(raw.data(), static_cast<int>(raw.size()));
        WriteSizedMessageOfCachedSize(message);
        if (second != nullptr)
            WriteSizedMessageOfCachedSize(*second);
        return;
    }
    // The whole image is made first (in the string, or beside the stream when a message is
    // checked), so a refused item leaves nothing of the image written.
    const size_t size = raw.size() + 4 + static_cast<size_t>(first) +
                        (second != nullptr ? 4 + static_cast<size_t>(other) : 0);
    const auto serialize = [&](std::uint8_t* target) {
        std::memcpy(target, raw.data(), raw.size());
        target = WriteSizedToArray(message, static_cast<std::uint32_t>(first), target + raw.size());
        if (second != nullptr)
            WriteSizedToArray(*second, static_cast<std::uint32_t>(other), target);
    };
    const size_t start = mString != nullptr ? mString->size() : 0;
    std::uint8_t* image = nullptr;
    if (mString != nullptr)
    {
        image = AppendToString(size);
        if (image == nullptr)
            return;
        serialize(image);
    }
    else
    {
        if (!SerializeToScratch(size, serialize))
            return;
        image = reinterpret_cast<std::uint8_t*>(&mScratch[0]);
    }
    const std::uint8_t* firstBytes = image + raw.size() + 4;
    if ((checkFirst.Any() && !MayWriteChecked(checkFirst, firstBytes, static_cast<size_t>(first))) ||
        (checkSecond.Any() && !MayWriteChecked(checkSecond, firstBytes + first + 4, static_cast<size_t>(other))))
    {
        if (mString != nullptr)
            mString->resize(start);
        return;
    }
    if (mString == nullptr)
        mCoded->WriteRaw(image, static_cast<int>(size));
}

void CodedStreamOutput::WriteSizedMessage(const std::string& bytes)
{
    if (!MayWriteItem(bytes.size()))
        return;
    if (mString != nullptr)
    {
        if (std::uint8_t* target = AppendToString(4 + bytes.size()))
        {
            target = io::CodedOutputStream::WriteLittleEndian32ToArray(static_cast<std::uint32_t>(bytes.size()), target);
            std::memcpy(target, bytes.data(), bytes.size());
        }
        return;
    }
    mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(bytes.size()));
    mCoded->WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
}

void CodedStreamOutput::WriteRaw(const void* data, int size)
{
    if (mFailed)
        return;
    if (mString != nullptr)
    {
        if (size < 0)
            Fail("a negative number of raw bytes");
        else if (std::uint8_t* target = AppendToString(static_cast<size_t>(size)))
            std::memcpy(target, data, static_cast<size_t>(size));
        return;
    }
    mCoded->WriteRaw(data, size);
}

bool CodedStreamOutput::Flush()
{
    if (mString != nullptr)
        return !mFailed;
    if (mCoded == nullptr)
        return false;
    mCoded->Trim();
    bool ok = !mCoded->HadError() && !mFailed;
    if (mFd >= 0)
        ok = static_cast<io::FileOutputStream*>(mSink.get())->Flush() && ok;
    return ok;
}

bool CodedStreamOutput::Truncate(std::int64_t length)
{
    if (mFd < 0 || !Flush())
        return false;
    return ::ftruncate(mFd, static_cast<off_t>(length)) == 0;
}

bool CodedStreamOutput::Close()
{
    if (mString != nullptr)
    {
        const bool written = !mFailed;
        mString = nullptr;
        return written;
    }
    if (mCoded == nullptr)
        return false;
    bool ok = Flush();
    mCoded.reset();
    mSink.reset();
    if (mOwnsFd && mFd >= 0)
        ok = ::close(mFd) == 0 && ok;
    mFd = -1;
    mOwnsFd = false;
    return ok;
}

// --- CodedStreamInput -------------------------------------------------------------------------

CodedStreamInput::CodedStreamInput() = default;

CodedStreamInput::~CodedStreamInput()
{
    Close();
}

void CodedStreamInput::Close()
{
    mCoded.reset();
    mFileStream.reset();
    if (mOwnsFd && mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mOwnsFd = false;
    mFileSize = 0;
    mStartOffset = 0;
    mBeyondReach = 0;
}

bool CodedStreamInput::Open(const std::string& path, std::int64_t offset)
{
    Close();
    const int fd = FileUtil::OpenBinaryReadNoWait(path);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || offset < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    {
        ::close(fd);
        return false;
    }
    mFd = fd;
    mOwnsFd = true;
    mFileSize = info.st_size;
    mStartOffset = offset;
    mFileStream = std::make_unique<io::FileInputStream>(fd);
    mCoded.emplace(mFileStream.get());
    mCoded->SetTotalBytesLimit(INT_MAX);
    const std::int64_t remaining = std::max<std::int64_t>(0, mFileSize - offset);
    mCoded->PushLimit(static_cast<int>(std::min(remaining, kMaxReadBytes)));
    mBeyondReach = std::max<std::int64_t>(0, remaining - kMaxReadBytes);
    return true;
}

bool CodedStreamInput::OpenBuffer(const void* data, std::size_t length)
{
    Close();
    const int size = static_cast<int>(std::min<std::size_t>(length, static_cast<std::size_t>(kMaxReadBytes)));
    mFileSize = size;
    mBeyondReach = static_cast<std::int64_t>(length - static_cast<std::size_t>(size));
    // A stream over an array is limited to its size from the start.
    mCoded.emplace(static_cast<const std::uint8_t*>(data), size);
    return true;
}

std::int64_t CodedStreamInput::GetPosition() const
{
    return !mCoded ? 0 : mStartOffset + mCoded->CurrentPosition();
}

std::int64_t CodedStreamInput::GetBytesRemaining() const
{
    return !mCoded ? 0 : std::max(0, mCoded->BytesUntilLimit());
}

bool CodedStreamInput::GetBuffered(const void*& data, int& size)
{
    if (!mCoded)
        return false;
    // What the buffer holds is taken as it is (for memory images, everything up to the
    // limit); the file is read for more only when nothing is left in it.
    mCoded->GetDirectBufferPointerInline(&data, &size);
    return size > 0 || mCoded->GetDirectBufferPointer(&data, &size);
}

bool CodedStreamInput::ReadLength(std::uint32_t& length)
{
    mError.clear();
    if (!mCoded || GetBytesRemaining() < 4)
    {
        mError = "the stream ends inside a length (" + std::to_string(GetBytesRemaining()) + " bytes left)";
        return false;
    }
    if (!mCoded->ReadLittleEndian32(&length))
        return false;
    // Checked before anything is allocated or parsed: a damaged length must not make the
    // reader reserve or skip past what the file holds.
    if (static_cast<std::int64_t>(length) <= GetBytesRemaining())
        return true;
    mError = "a length of " + std::to_string(length) + " bytes beyond the " + std::to_string(GetBytesRemaining()) +
             " bytes left";
    return false;
}

bool CodedStreamInput::ReadMessageLength(std::uint32_t& length)
{
    if (!ReadLength(length))
        return false;
    if (length <= kMaxMessageBytes)
        return true;
    mError = "a stored message of " + std::to_string(length) + " bytes, more than the " +
             std::to_string(kMaxMessageBytes) + " a message may have";
    return false;
}

bool CodedStreamInput::ReadSizedMessage(google::protobuf::MessageLite& message, std::uint32_t* length, bool countLists)
{
    // When the length and the whole message lie in the stream's buffer (always for memory
    // images), the message is parsed in place like protobuf's ParseFromArray, which takes a
    // faster path than parsing through a coded stream; the buffer ends at the stream's limit.
    const void* data = nullptr;
    int buffered = 0;
    if (GetBuffered(data, buffered) && buffered >= 4)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::uint32_t size = 0;
        io::CodedInputStream::ReadLittleEndian32FromArray(bytes, &size);
        if (size <= kMaxMessageBytes && size <= static_cast<std::uint32_t>(buffered - 4))
        {
            mError.clear();
            if (length != nullptr)
                *length = size;
            // The length is taken whatever follows, as a read through the stream takes it.
            mCoded->Skip(4);
            // A message too small to hold more entries than a list may is not counted.
            const auto* described = countLists && StoredListLimits::MayExceed(size)
                                        ? dynamic_cast<const google::protobuf::Message*>(&message)
                                        : nullptr;
            if (described != nullptr && !StoredListLimits::Check(bytes + 4, size, described->GetDescriptor(), mError))
                return false;
            return message.ParseFromArray(bytes + 4, static_cast<int>(size)) && mCoded->Skip(static_cast<int>(size));
        }
    }
    std::uint32_t size = 0;
    if (!ReadMessageLength(size))
        return false;
    if (length != nullptr)
        *length = size;
    const auto* described = countLists && StoredListLimits::MayExceed(size)
                                ? dynamic_cast<const google::protobuf::Message*>(&message)
                                : nullptr;
    if (mCoded->GetDirectBufferPointer(&data, &buffered) && buffered >= static_cast<int>(size))
    {
        if (described != nullptr && !StoredListLimits::Check(data, size, described->GetDescriptor(), mError))
            return false;
        return message.ParseFromArray(data, static_cast<int>(size)) && mCoded->Skip(static_cast<int>(size));
    }
    if (described != nullptr)
    {
        // Counted on the bytes before any entry is built.
        std::string bytes;
        if (!mCoded->ReadString(&bytes, static_cast<int>(size)))
            return false;
        if (!StoredListLimits::Check(bytes.data(), bytes.size(), described->GetDescriptor(), mError))
            return false;
        return message.ParseFromString(bytes);
    }
    const auto limit = mCoded->PushLimit(static_cast<int>(size));
    const bool ok = message.ParseFromCodedStream(&*mCoded) && mCoded->BytesUntilLimit() == 0;
    mCoded->PopLimit(limit);
    return ok;
}

bool CodedStreamInput::ReadSizedMessage(std::string& bytes, std::uint32_t* length)
{
    std::uint32_t size = 0;
    if (!ReadMessageLength(size))
        return false;
    if (length != nullptr)
        *length = size;
    return mCoded->ReadString(&bytes, static_cast<int>(size));
}

bool CodedStreamInput::SkipSizedMessage(std::uint32_t* length)
{
    std::uint32_t size = 0;
    if (!ReadLength(size) || size > static_cast<std::uint32_t>(INT_MAX))
        return false;
    if (length != nullptr)
        *length = size;
    return mCoded->Skip(static_cast<int>(size));
}

bool CodedStreamInput::Skip(std::int64_t count)
{
    if (!mCoded || count < 0 || count > GetBytesRemaining())
        return false;
    return mCoded->Skip(static_cast<int>(count));
}

bool CodedStreamInput::SkipIfNextBytesAre(const std::string& bytes)
{
    const void* data = nullptr;
    int buffered = 0;
    if (bytes.empty() || !GetBuffered(data, buffered) || static_cast<size_t>(buffered) < bytes.size() ||
        std::memcmp(data, bytes.data(), bytes.size()) != 0)
        return false;
    return mCoded->Skip(static_cast<int>(bytes.size()));
}

bool CodedStreamInput::ReadRaw(void* data, int size)
{
    if (!mCoded || size < 0 || size > GetBytesRemaining())
        return false;
    return mCoded->ReadRaw(data, size);
}
} // namespace Calliven
