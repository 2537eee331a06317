// Calliven::ParameterValue: the one value type of the parameter framework, a small tagged
// union of null, 32-bit and 64-bit integers, float, string and UUID. Strings of up to 55
// bytes, numbers and UUIDs live inside the value; longer strings own one heap buffer, so
// copies never share storage. Strict readers (Get...) never convert; To... convert from
// every kind. A value has no lock: one thread owns it at a time, or its owner guards it.
#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <string>

namespace VellProtocolMessage
{
class Value;
}

namespace Calliven
{

class ParameterValue
{
public:
    enum Type : uint8_t
    {
        NullType = 0,
        Int32Type = 1,
        Int64Type = 2,
        FloatType = 3,
        ShortStringType = 4,
        LongStringType = 5,
        UuidType = 6,
    };

    static constexpr size_t kPayloadSize = 56;
    static constexpr size_t kMaxShortStringLength = kPayloadSize - 1; // 55

    // The shared null value (built before main; zero-initialised memory is already null).
    static const ParameterValue Null;

    ParameterValue();
    ParameterValue(int value);
    ParameterValue(long value);
    ParameterValue(long long value);
    ParameterValue(float value);
    ParameterValue(double value); // narrowed to float (beyond the float range: +-infinity)
    // Text up to its first zero byte; ShortStringType up to 55 bytes, else LongStringType.
    ParameterValue(const std::string& text);
    ParameterValue(const char* text);
    ParameterValue(const Poco::UUID& uuid);
    // Reads the message and converts the result to the wanted kind (Int32Type: ToInt32,
    // string kinds: ToString, and so on); any other kind number gives null.
    ParameterValue(const VellProtocolMessage::Value& message, Type kind);

    ParameterValue(const ParameterValue& other);
    ParameterValue(ParameterValue&& other) noexcept;
    ParameterValue& operator=(const ParameterValue& other);
    ParameterValue& operator=(ParameterValue&& other) noexcept;
    ~ParameterValue();

    Type GetType() const { return mType; }
    bool IsNull() const { return mType == NullType; }
    bool IsString() const { return mType == ShortStringType || mType == LongStringType; }

    // Strict readings: the held value when the kind matches, else 0, 0.0, "" or the null UUID.
    int32_t GetInt() const;
    int64_t GetInt64() const;
    float GetFloat() const;
    std::string GetString() const;
    // The characters of a string kind without copying ("" for other kinds); valid while the
    // value is neither changed nor destroyed.
    const char* GetCString() const;
    Poco::UUID GetUuid() const;

    // Conversions from every kind. Floats are truncated toward zero; a float outside the
    // integer's range, or NaN, gives the most negative integer. Text is parsed as a decimal
    // number with ',' as thousands separator ('.' as decimal point for floats); text that
    // does not parse gives 0, 0.0 or the null UUID.
    int32_t ToInt32() const;
    int64_t ToInt64() const;
    float ToFloat() const;
    // "<null>", "%d", "%lld", "%f" (at most 31 characters), the characters, or the UUID text.
    std::string ToString() const;
    Poco::UUID ToUuid() const;

    // Each first frees a heap string held by this value.
    void Set(const std::string& text);
    void Set(const char* text);
    void Set(const Poco::UUID& uuid);
    void Set(const ParameterValue& other);

    // Equal when the kinds are equal and the payloads agree over the kind's width (floats by
    // their bits, strings by their characters; a short string never equals a long one).
    bool operator==(const ParameterValue& other) const;
    bool operator!=(const ParameterValue& other) const { return !(*this == other); }

    // Writes exactly one member of the message's oneof (null_value = 0 for a null value).
    void ToMessageValue(VellProtocolMessage::Value* message) const;
    // Becomes the message's value; an unset oneof gives null, and a uuid_value that is not
    // exactly 16 bytes gives the null UUID.
    void FromMessageValue(const VellProtocolMessage::Value& message);

    // The float-to-integer rule of the framework: truncation toward zero, and the most
    // negative integer for values outside the range and NaN (never an undefined cast).
    static int32_t ConvertFloatToInt32(float value);
    static int64_t ConvertFloatToInt64(float value);
    // Truncation toward zero that saturates by sign: huge and infinite values give the nearest
    // end of the 32-bit range, NaN the most negative integer. For parsed texts and recalled
    // values that a descriptor clips next, so "1e40" lands on the top of a range, not its bottom.
    static int32_t SaturateFloatToInt32(float value);
    // Double to float without undefined behaviour: beyond the float range gives +-infinity.
    static float ConvertDoubleToFloat(double value);

private:
    void Clear();
    void SetText(const char* text, size_t length);
    void CopyFrom(const ParameterValue& other);
    void MoveFrom(ParameterValue& other);

    alignas(8) unsigned char mPayload[kPayloadSize];
    Type mType;
};

} // namespace Calliven
