// ParameterValue to and from the VellProtocolMessage::Value message: exactly one member of
// the oneof per kind, UUIDs as their 16 raw bytes.
#include "Parameter/ParameterValue.h"

#include "Parameter/Value.pb.h"
#include "Util/UuidUtil.h"

namespace Calliven
{

// Carries a value to and from the protobuf Value message, switching on the type tag when writing
// and on the oneof case when reading. This constructor first reads the message in whatever kind it
// holds, then converts that to the wanted kind, so an int_value of 5 wanted as a string becomes
// "5".
ParameterValue::ParameterValue(const VellProtocolMessage::Value& message, Type kind) : ParameterValue()
{
    ParameterValue read;
    read.FromMessageValue(message);
    switch (kind)
    {
    case Int32Type:
        *this = ParameterValue(static_cast<int>(read.ToInt32()));
        break;
    case Int64Type:
        *this = ParameterValue(static_cast<long long>(read.ToInt64()));
        break;
    case FloatType:
        *this = ParameterValue(read.ToFloat());
        break;
    // Set chooses the kind by length, so asking for LongStringType with short text still gives
    // ShortStringType. A null message becomes the text "<null>", as ToString defines it.
    case ShortStringType:
    case LongStringType:
        Set(read.ToString());
        break;
    case UuidType:
        Set(read.ToUuid());
        break;
    default: // NullType and numbers outside the enumeration
        break;
    }
}

// The message must not be null. Setting a oneof member drops the one set before, so a reused
// message needs no clearing first.
void ParameterValue::ToMessageValue(VellProtocolMessage::Value* message) const
{
    switch (mType)
    {
    case Int32Type:
        message->set_int_value(GetInt());
        break;
    case Int64Type:
        message->set_int_64_value(GetInt64());
        break;
    case FloatType:
        message->set_float_value(GetFloat());
        break;
    case ShortStringType:
    case LongStringType:
        message->set_string_value(GetCString());
        break;
    case UuidType:
    {
        std::string bytes;
        UuidUtil::CopyToBytes(GetUuid(), bytes);
        message->set_uuid_value(bytes);
        break;
    }
    case NullType:
    default:
        // Setting the member, even to 0, selects its oneof case, so a written null differs from a
        // message with nothing set.
        message->set_null_value(0);
        break;
    }
}

void ParameterValue::FromMessageValue(const VellProtocolMessage::Value& message)
{
    switch (message.value_type_case())
    {
    case VellProtocolMessage::Value::kIntValue:
        *this = ParameterValue(static_cast<int>(message.int_value()));
        break;
    case VellProtocolMessage::Value::kInt64Value:
        *this = ParameterValue(static_cast<long long>(message.int_64_value()));
        break;
    case VellProtocolMessage::Value::kFloatValue:
        *this = ParameterValue(message.float_value());
        break;
    case VellProtocolMessage::Value::kStringValue:
        // Set cuts the text at its first zero byte, even if the message's string is longer.
        Set(message.string_value());
        break;
    case VellProtocolMessage::Value::kUuidValue:
    {
        Poco::UUID uuid;
        UuidUtil::CopyFromBytes(message.uuid_value(), uuid); // wrong length: the null UUID
        Set(uuid);
        break;
    }
    default: // null_value or nothing set
        *this = ParameterValue();
        break;
    }
}

} // namespace Calliven
