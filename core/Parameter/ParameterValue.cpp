// The parameter value union and its conversions; see ParameterValue.h. The message
// conversion lives in ParameterValueMessage.cpp.
#include "Parameter/ParameterValue.h"

#include <Poco/NumberParser.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Calliven
{

// Keeps one tagged value in a fixed byte payload and converts, copies and compares it. The type
// tag decides how the bytes are read, so each change must keep tag and payload in step. Text
// enters through SetText, which picks inline or heap storage by length, and whole values through
// CopyFrom or MoveFrom. Clear runs before old contents are replaced, because a long string's
// buffer has no other owner. The To conversions switch on the tag, read through the strict getters
// and pass floats through range-checked helpers.
const ParameterValue ParameterValue::Null;

namespace
{

// The payload is raw bytes, so values go in and out by memcpy, which keeps clear of the aliasing
// rules. It checks nothing: the caller must test the tag first, or a number could be taken for a
// pointer.
template <typename T>
T ReadPayload(const unsigned char* payload)
{
    T value;
    std::memcpy(&value, payload, sizeof(T));
    return value;
}

template <typename T>
void WritePayload(unsigned char* payload, T value)
{
    std::memcpy(payload, &value, sizeof(T));
}

} // namespace

// The constructors for numbers, text and UUIDs delegate here, so they start from a null tag and a
// zeroed payload.
ParameterValue::ParameterValue() : mType(NullType)
{
    std::memset(mPayload, 0, kPayloadSize);
}

ParameterValue::ParameterValue(int value) : ParameterValue()
{
    mType = Int32Type;
    WritePayload<int32_t>(mPayload, value);
}

// A long is stored as Int64Type even where long has 32 bits, so the kind does not depend on the
// platform.
ParameterValue::ParameterValue(long value) : ParameterValue(static_cast<long long>(value))
{
}

ParameterValue::ParameterValue(long long value) : ParameterValue()
{
    mType = Int64Type;
    WritePayload<int64_t>(mPayload, value);
}

ParameterValue::ParameterValue(float value) : ParameterValue()
{
    mType = FloatType;
    WritePayload<float>(mPayload, value);
}

// There is no double kind: the value is narrowed to FloatType, so 1e40 is held as infinity.
ParameterValue::ParameterValue(double value) : ParameterValue(ConvertDoubleToFloat(value))
{
}

ParameterValue::ParameterValue(const std::string& text) : ParameterValue()
{
    // strnlen stops at the first zero byte, because later reads find the end with strlen; a
    // five-byte "ab\0cd" is stored as "ab".
    SetText(text.c_str(), ::strnlen(text.c_str(), text.size()));
}

ParameterValue::ParameterValue(const char* text) : ParameterValue()
{
    // A null pointer gives an empty short string, not a null value.
    SetText(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

ParameterValue::ParameterValue(const Poco::UUID& uuid) : ParameterValue()
{
    Set(uuid);
}

// Copying and moving write the whole payload (a long string through SetText, which clears
// first), so the payload need not be cleared beforehand.
ParameterValue::ParameterValue(const ParameterValue& other) : mType(NullType)
{
    // The tag must already be NullType here: for a long string CopyFrom reaches Clear, which would
    // otherwise delete a pointer read from uninitialised bytes.
    CopyFrom(other);
}

ParameterValue::ParameterValue(ParameterValue&& other) noexcept : mType(NullType)
{
    MoveFrom(other);
}

ParameterValue& ParameterValue::operator=(const ParameterValue& other)
{
    Set(other);
    return *this;
}

ParameterValue& ParameterValue::operator=(ParameterValue&& other) noexcept
{
    // Moving a value onto itself must do nothing, since Clear would free the very string about to
    // be taken.
    if (this != &other)
    {
        Clear();
        MoveFrom(other);
    }
    return *this;
}

ParameterValue::~ParameterValue()
{
    // Only a long string owns memory; the payload of a value that ends need not be cleared.
    if (mType == LongStringType)
        delete[] ReadPayload<char*>(mPayload);
}

void ParameterValue::Clear()
{
    if (mType == LongStringType)
        delete[] ReadPayload<char*>(mPayload);
    // Resetting the tag along with the payload keeps the destructor from deleting the same buffer
    // twice.
    mType = NullType;
    std::memset(mPayload, 0, kPayloadSize);
}

void ParameterValue::SetText(const char* text, size_t length)
{
    // Copy first: the text may lie in this value's own buffer.
    if (length <= kMaxShortStringLength)
    {
        // The zeroed copy also supplies the terminator: 55 characters fill bytes 0 to 54 and byte
        // 55 stays 0.
        unsigned char payload[kPayloadSize] = {};
        std::memcpy(payload, text, length);
        Clear();
        std::memcpy(mPayload, payload, kPayloadSize);
        mType = ShortStringType;
    }
    else
    {
        // Allocating before Clear means that a failed allocation throws with the old value still
        // intact.
        char* buffer = new char[length + 1];
        std::memcpy(buffer, text, length);
        buffer[length] = 0;
        Clear();
        WritePayload<char*>(mPayload, buffer);
        mType = LongStringType;
    }
}

void ParameterValue::CopyFrom(const ParameterValue& other)
{
    // A long string needs a buffer of its own; copying the pointer would make two values delete
    // the same memory. Its length is not stored, so strlen finds it again.
    if (other.mType == LongStringType)
    {
        const char* text = other.GetCString();
        SetText(text, std::strlen(text));
        return;
    }
    // The remaining kinds hold no pointer, so a byte copy is complete. Nothing is freed here: the
    // target must no longer own a long string.
    std::memcpy(mPayload, other.mPayload, kPayloadSize);
    mType = other.mType;
}

void ParameterValue::MoveFrom(ParameterValue& other)
{
    // Takes the payload as it stands (a long string's buffer pointer included) and leaves
    // the other value null without freeing that buffer.
    std::memcpy(mPayload, other.mPayload, kPayloadSize);
    mType = other.mType;
    // Nulling the source hands over ownership, so only this value will delete the buffer. As in
    // CopyFrom, the target must have been cleared or newly constructed.
    other.mType = NullType;
    std::memset(other.mPayload, 0, kPayloadSize);
}

void ParameterValue::Set(const std::string& text)
{
    SetText(text.c_str(), ::strnlen(text.c_str(), text.size()));
}

void ParameterValue::Set(const char* text)
{
    SetText(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

void ParameterValue::Set(const Poco::UUID& uuid)
{
    Clear();
    uuid.copyTo(reinterpret_cast<char*>(mPayload));
    mType = UuidType;
}

void ParameterValue::Set(const ParameterValue& other)
{
    // Without this test, self-assignment would clear the source before it is copied.
    if (this == &other)
        return;
    Clear();
    CopyFrom(other);
}

int32_t ParameterValue::GetInt() const
{
    return mType == Int32Type ? ReadPayload<int32_t>(mPayload) : 0;
}

int64_t ParameterValue::GetInt64() const
{
    return mType == Int64Type ? ReadPayload<int64_t>(mPayload) : 0;
}

float ParameterValue::GetFloat() const
{
    return mType == FloatType ? ReadPayload<float>(mPayload) : 0.0f;
}

const char* ParameterValue::GetCString() const
{
    if (mType == ShortStringType)
        return reinterpret_cast<const char*>(mPayload);
    if (mType == LongStringType)
        return ReadPayload<const char*>(mPayload);
    return "";
}

std::string ParameterValue::GetString() const
{
    return GetCString();
}

Poco::UUID ParameterValue::GetUuid() const
{
    Poco::UUID uuid;
    if (mType == UuidType)
        uuid.copyFrom(reinterpret_cast<const char*>(mPayload));
    return uuid;
}

int32_t ParameterValue::ConvertFloatToInt32(float value)
{
    // -2^31 and 2^31 are exact floats; NaN fails both comparisons.
    if (value >= -2147483648.0f && value < 2147483648.0f)
        return static_cast<int32_t>(value);
    return std::numeric_limits<int32_t>::min();
}

int32_t ParameterValue::SaturateFloatToInt32(float value)
{
    // Only the upper end needs its own test: values below the range and NaN already give the
    // minimum in ConvertFloatToInt32. So 3e9 gives 2147483647 here, but -2147483648 there.
    if (value >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    return ConvertFloatToInt32(value);
}

int64_t ParameterValue::ConvertFloatToInt64(float value)
{
    // The upper test is strict because the largest int64_t has no exact float; the nearest one is
    // 2^63, already out of range.
    if (value >= -9223372036854775808.0f && value < 9223372036854775808.0f)
        return static_cast<int64_t>(value);
    return std::numeric_limits<int64_t>::min();
}

float ParameterValue::ConvertDoubleToFloat(double value)
{
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    if (value > double(FLT_MAX))
        return std::numeric_limits<float>::infinity();
    if (value < -double(FLT_MAX))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

int32_t ParameterValue::ToInt32() const
{
    switch (mType)
    {
    case Int32Type:
        return GetInt();
    // This wraps where the float case gives the minimum: 4294967297, which is 2^32 + 1, becomes 1.
    case Int64Type:
        // The low 32 bits, two's complement.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(GetInt64())));
    case FloatType:
        return ConvertFloatToInt32(GetFloat());
    case ShortStringType:
    case LongStringType:
    {
        int value = 0;
        // "1,234" gives 1234. When parsing fails, 0 is returned whatever was left in the variable.
        return Poco::NumberParser::tryParse(GetCString(), value, ',') ? value : 0;
    }
    default:
        return 0;
    }
}

int64_t ParameterValue::ToInt64() const
{
    switch (mType)
    {
    case Int32Type:
        return GetInt();
    case Int64Type:
        return GetInt64();
    case FloatType:
        return ConvertFloatToInt64(GetFloat());
    case ShortStringType:
    case LongStringType:
    {
        Poco::Int64 value = 0;
        return Poco::NumberParser::tryParse64(GetCString(), value, ',') ? value : 0;
    }
    default:
        return 0;
    }
}

float ParameterValue::ToFloat() const
{
    switch (mType)
    {
    // Integers beyond 2^24 may lose low digits in a float: 16777217 becomes 16777216.
    case Int32Type:
        return static_cast<float>(GetInt());
    case Int64Type:
        return static_cast<float>(GetInt64());
    case FloatType:
        return GetFloat();
    case ShortStringType:
    case LongStringType:
    {
        double value = 0.0;
        if (!Poco::NumberParser::tryParseFloat(GetCString(), value, '.', ','))
            return 0.0f;
        // The text is parsed as a double, so "1e40" parses and then narrows to infinity.
        return ConvertDoubleToFloat(value);
    }
    default:
        return 0.0f;
    }
}

std::string ParameterValue::ToString() const
{
    // printf formats into a 32-byte buffer: at most 31 characters, longer output is cut.
    char buffer[32];
    switch (mType)
    {
    case NullType:
        return "<null>";
    case Int32Type:
        std::snprintf(buffer, sizeof(buffer), "%d", GetInt());
        return buffer;
    case Int64Type:
        // The cast matches %lld on platforms where int64_t is a plain long.
        std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(GetInt64()));
        return buffer;
    case FloatType:
        std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(GetFloat()));
        return buffer;
    case ShortStringType:
    case LongStringType:
        return GetCString();
    case UuidType:
        return GetUuid().toString();
    }
    return std::string();
}

Poco::UUID ParameterValue::ToUuid() const
{
    // Text that is not a UUID falls through to the null UUID, as do numbers and null.
    if (mType == UuidType)
        return GetUuid();
    if (IsString())
    {
        Poco::UUID uuid;
        if (uuid.tryParse(GetCString()))
            return uuid;
    }
    return Poco::UUID::null();
}

// Kinds are compared first and never converted, so an Int32Type 1 differs from an Int64Type 1.
bool ParameterValue::operator==(const ParameterValue& other) const
{
    if (mType != other.mType)
        return false;
    switch (mType)
    {
    case NullType:
        return true;
    case Int32Type:
    case FloatType:
        // Comparing bits makes 0.0f and -0.0f differ, while a NaN equals another NaN with the same
        // bits.
        return std::memcmp(mPayload, other.mPayload, 4) == 0;
    case Int64Type:
        return std::memcmp(mPayload, other.mPayload, 8) == 0;
    case UuidType:
        return std::memcmp(mPayload, other.mPayload, 16) == 0;
    case ShortStringType:
    case LongStringType:
        return std::strcmp(GetCString(), other.GetCString()) == 0;
    }
    return false;
}

} // namespace Calliven
