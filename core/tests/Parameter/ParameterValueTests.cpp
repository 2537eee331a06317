// Tests of ParameterValue: kinds by string length, copies and moves that keep their kind and
// never share buffers, strict readers, the conversion table (large 64-bit values, negative
// floats, thousands separators, text that does not parse, NaN and out-of-range floats,
// UUID text), and equality by kind and payload width.
#include "Parameter/ParameterValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace Calliven
{
namespace
{

// Exercises a value type that holds one of several kinds: null, 32-bit and 64-bit integers, float,
// short or long string, and UUID. Most tests build values from literals, read them back through
// the strict Get readers or the converting To readers, and compare. The later ones also carry
// values through a protobuf message and back. Equality is strict about the kind, so an expected
// value checks kind and content at once. Passed as text, this constant makes a string value; the
// UUID kind needs a Poco::UUID built from it.
const char* const kUuidText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Labels a failing table row. The kind number is included because values of different kinds can
// print the same text, such as 3 as a 32-bit and as a 64-bit integer.
std::string Describe(const ParameterValue& value)
{
    return "kind " + std::to_string(int(value.GetType())) + " '" + value.ToString() + "'";
}

TEST(ParameterValueTests, StringKindIsChosenByLengthAndKeptByCopies)
{
    // 55 and 56 characters sit on either side of the limit: 55 is the longest short string and 56
    // the shortest long one.
    const std::string text55(55, 'a');
    const std::string text56(56, 'b');
    ParameterValue shortText(text55);
    ParameterValue longText(text56);
    EXPECT_EQ(shortText.GetType(), ParameterValue::ShortStringType);
    EXPECT_EQ(longText.GetType(), ParameterValue::LongStringType);

    ParameterValue shortCopy(shortText);
    ParameterValue longCopy(longText);
    EXPECT_EQ(shortCopy.GetType(), ParameterValue::ShortStringType);
    EXPECT_EQ(longCopy.GetType(), ParameterValue::LongStringType);
    EXPECT_EQ(longCopy.GetString(), text56);
    EXPECT_NE(longCopy.GetCString(), longText.GetCString()); // own buffer
    EXPECT_EQ(longCopy, longText);

    // Assigning another kind frees the buffer; the sanitizer build checks for leaks.
    longCopy = ParameterValue(7);
    EXPECT_EQ(longCopy.GetInt(), 7);
    longCopy.Set(longText.GetString());
    // The argument points into the buffer that is being replaced, so the text has to be copied
    // before the old buffer is freed.
    longCopy.Set(longCopy.GetCString()); // from its own buffer
    EXPECT_EQ(longCopy.GetString(), text56);
    // The kind is chosen again on each Set, so a value that held a long string drops back to the
    // short kind.
    longCopy.Set(std::string(3, 'c'));
    EXPECT_EQ(longCopy.GetType(), ParameterValue::ShortStringType);

    // Moving leaves the source null, so just one of the two values refers to the buffer
    // afterwards.
    ParameterValue moved(std::move(longText));
    EXPECT_EQ(moved.GetString(), text56);
    EXPECT_TRUE(longText.IsNull());

    // A string is its bytes up to the first zero byte.
    const ParameterValue withZero(std::string("ab\0cd", 5));
    EXPECT_EQ(withZero.GetString(), "ab");
    EXPECT_EQ(ParameterValue(std::string(60, 'x') + std::string(1, '\0') + "tail").GetType(),
              ParameterValue::LongStringType);
    // The length up to the zero byte decides the kind: 10 characters make a short string even
    // though 71 bytes were passed.
    EXPECT_EQ(ParameterValue(std::string(10, 'x') + std::string(1, '\0') + std::string(60, 'y')).GetType(),
              ParameterValue::ShortStringType);
}

// A Get reader asked for another kind returns the zero or empty value of its own kind. Even 5 as a
// 64-bit integer reads as 0 through GetInt, so callers that accept several kinds need the To
// readers.
TEST(ParameterValueTests, StrictReadersNeverConvert)
{
    const ParameterValue three(3.0f);
    EXPECT_EQ(three.GetInt(), 0);
    EXPECT_EQ(three.ToInt32(), 3);
    EXPECT_EQ(ParameterValue(5).GetFloat(), 0.0f);
    EXPECT_EQ(ParameterValue(5).GetInt64(), 0);
    EXPECT_EQ(ParameterValue(5LL).GetInt(), 0);
    EXPECT_EQ(ParameterValue("12").GetInt(), 0);
    EXPECT_EQ(ParameterValue(5).GetString(), "");
    EXPECT_TRUE(ParameterValue(kUuidText).GetUuid().isNull());
    EXPECT_TRUE(ParameterValue().IsNull());
    EXPECT_TRUE(ParameterValue::Null.IsNull());
}

struct ConversionCase
{
    ParameterValue value;
    // What happens outside the range depends on the kind. A 64-bit integer keeps its low 32 bits,
    // so 4294967297 = 2^32 + 1 gives 1. A float is cut toward zero, -2.7 to -2, and beyond the
    // range gives the minimum whatever its sign. Text that is not an integer within range gives 0,
    // so the same 4294967297 as text reads as 0.
    int32_t toInt32;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would lose the final 1. Text with a fraction is not shortened to an integer: "1,234.5" gives
    // 0 here but 1234.5 as a float.
    int64_t toInt64;
    // Large integers are rounded to the nearest float, 4294967297 to 4294967296. Text too large
    // for a float becomes infinity with its sign, while the text "nan" reads as 0.
    float toFloat;
    // Floats print with six decimals and the text is cut at 31 characters. 1e30f already has 31
    // digits before the point, so its decimals are missing.
    std::string toString;
};

TEST(ParameterValueTests, ConversionTable)
{
    // NaN is checked after the table, because EXPECT_EQ on two NaN floats fails.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Poco::UUID uuid(kUuidText);
    const int32_t min32 = std::numeric_limits<int32_t>::min();
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const ConversionCase cases[] = {
        {ParameterValue(), 0, 0, 0.0f, "<null>"},
        {ParameterValue(-17), -17, -17, -17.0f, "-17"},
        {ParameterValue(std::numeric_limits<int32_t>::min()), min32, min32, -2147483648.0f, "-2147483648"},
        {ParameterValue(4294967297LL), 1, 4294967297LL, 4294967296.0f, "4294967297"},
        {ParameterValue(-4294967297LL), -1, -4294967297LL, -4294967296.0f, "-4294967297"},
        {ParameterValue(9007199254740993LL), 1, 9007199254740993LL, 9007199254740992.0f, "9007199254740993"},
        {ParameterValue(std::numeric_limits<int64_t>::max()), -1, std::numeric_limits<int64_t>::max(), 9223372036854775808.0f, "9223372036854775807"},
        {ParameterValue(-2.7f), -2, -2, -2.7f, "-2.700000"},
        {ParameterValue(-0.5f), 0, 0, -0.5f, "-0.500000"},
        {ParameterValue(1.5f), 1, 1, 1.5f, "1.500000"},
        {ParameterValue(3e9f), min32, 3000000000LL, 3e9f, "3000000000.000000"},
        {ParameterValue(-3e9f), min32, -3000000000LL, -3e9f, "-3000000000.000000"},
        {ParameterValue(-2147483648.0f), min32, -2147483648LL, -2147483648.0f, "-2147483648.000000"},
        {ParameterValue(2147483648.0f), min32, 2147483648LL, 2147483648.0f, "2147483648.000000"},
        {ParameterValue(1e30f), min32, min64, 1e30f, "1000000015047466219876688855040"},
        {ParameterValue(-1e19f), min32, min64, -1e19f, "-9999999980506447872.000000"},
        {ParameterValue(std::numeric_limits<float>::infinity()), min32, min64, std::numeric_limits<float>::infinity(), "inf"},
        {ParameterValue("1,000"), 1000, 1000, 1000.0f, "1,000"},
        {ParameterValue("1,234.5"), 0, 0, 1234.5f, "1,234.5"},
        {ParameterValue("12abc"), 0, 0, 0.0f, "12abc"},
        {ParameterValue("-42"), -42, -42, -42.0f, "-42"},
        {ParameterValue(" 7"), 7, 7, 7.0f, " 7"},
        {ParameterValue("4294967297"), 0, 4294967297LL, 4294967296.0f, "4294967297"},
        {ParameterValue("99999999999999999999"), 0, 0, 1e20f, "99999999999999999999"},
        {ParameterValue("1e300"), 0, 0, std::numeric_limits<float>::infinity(), "1e300"},
        {ParameterValue("-1e300"), 0, 0, -std::numeric_limits<float>::infinity(), "-1e300"},
        {ParameterValue("nan"), 0, 0, 0.0f, "nan"},
        {ParameterValue(""), 0, 0, 0.0f, ""},
        {ParameterValue(std::string(70, '9')), 0, 0, std::numeric_limits<float>::infinity(), std::string(70, '9')},
        {ParameterValue(kUuidText), 0, 0, 0.0f, kUuidText},
        {ParameterValue(uuid), 0, 0, 0.0f, kUuidText},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Describe(c.value));
        EXPECT_EQ(c.value.ToInt32(), c.toInt32);
        EXPECT_EQ(c.value.ToInt64(), c.toInt64);
        // The comparison is exact, with no tolerance, and works for the infinities too, since they
        // compare equal to themselves.
        EXPECT_EQ(c.value.ToFloat(), c.toFloat);
        EXPECT_EQ(c.value.ToString(), c.toString);
    }

    // NaN reads as the most negative integer and prints as printf does.
    const ParameterValue notANumber(nan);
    EXPECT_EQ(notANumber.ToInt32(), min32);
    EXPECT_EQ(notANumber.ToInt64(), min64);
    EXPECT_TRUE(std::isnan(notANumber.ToFloat()));
    EXPECT_EQ(notANumber.ToString(), "nan");
    EXPECT_EQ(ParameterValue(1e30f).ToString().size(), 31u);
}

// ToUuid parses text in either letter case and GetUuid does not parse. Text that is no UUID gives
// the null UUID rather than an exception, so a caller has to test isNull to notice the failure.
TEST(ParameterValueTests, UuidConversions)
{
    const Poco::UUID uuid(kUuidText);
    EXPECT_EQ(ParameterValue(uuid).ToUuid(), uuid);
    EXPECT_EQ(ParameterValue(uuid).GetUuid(), uuid);
    EXPECT_EQ(ParameterValue(kUuidText).ToUuid(), uuid);
    EXPECT_EQ(ParameterValue("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").ToUuid(), uuid);
    EXPECT_TRUE(ParameterValue("not a uuid").ToUuid().isNull());
    EXPECT_TRUE(ParameterValue("").ToUuid().isNull());
    EXPECT_TRUE(ParameterValue(5).ToUuid().isNull());
    EXPECT_TRUE(ParameterValue(5.0f).ToUuid().isNull());
    EXPECT_TRUE(ParameterValue().ToUuid().isNull());

    // The payload holds the bytes in Poco's copyTo order.
    ParameterValue value;
    value.Set(uuid);
    EXPECT_EQ(value.GetType(), ParameterValue::UuidType);
    EXPECT_EQ(value.GetUuid().toString(), kUuidText);
}

TEST(ParameterValueTests, EqualityByKindAndPayloadWidth)
{
    struct Case
    {
        ParameterValue a;
        ParameterValue b;
        bool equal;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {ParameterValue(), ParameterValue(), true},
        {ParameterValue(), ParameterValue::Null, true},
        {ParameterValue(3), ParameterValue(3), true},
        {ParameterValue(3), ParameterValue(3LL), false},
        {ParameterValue(3), ParameterValue(3.0f), false},
        {ParameterValue(0.0f), ParameterValue(-0.0f), false}, // bit equality
        {ParameterValue(nan), ParameterValue(nan), true},
        {ParameterValue("abc"), ParameterValue(std::string("abc")), true},
        {ParameterValue("abc"), ParameterValue("abd"), false},
        {ParameterValue(std::string(60, 'z')), ParameterValue(std::string(60, 'z')), true},
        {ParameterValue(Poco::UUID(kUuidText)), ParameterValue(Poco::UUID(kUuidText)), true},
        {ParameterValue(Poco::UUID(kUuidText)), ParameterValue(kUuidText), false},
        {ParameterValue(0), ParameterValue(), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Describe(c.a) + " vs " + Describe(c.b));
        // Both orders are checked, since the two operands can be of different kinds and the answer
        // has to be the same either way.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(ParameterValueTests, AssignmentChainsAndSelfAssignment)
{
    ParameterValue value(std::string(100, 'q'));
    // 100 characters make a long string with its own buffer. Freeing that buffer before copying
    // would destroy the source, because source and target are the same object.
    value = value;
    EXPECT_EQ(value.GetString(), std::string(100, 'q'));
    value.Set(value);
    EXPECT_EQ(value.GetString(), std::string(100, 'q'));
    ParameterValue other;
    other = value;
    // Replacing the original with a float releases its buffer; other has to keep its own copy of
    // the text.
    value = ParameterValue(1.25f);
    EXPECT_EQ(other.GetString(), std::string(100, 'q'));
    EXPECT_EQ(value.GetFloat(), 1.25f);
    // The target holds a long string here, so the move has to release that buffer before taking
    // over the float.
    other = std::move(value);
    EXPECT_EQ(other.GetFloat(), 1.25f);
}

} // namespace
} // namespace Calliven

#include "Parameter/Value.pb.h"

namespace Calliven
{
namespace
{

// Relies on the strict equality: a changed kind, a lost minus sign on -0.0f or a shortened string
// would each fail the last comparison.
TEST(ParameterValueMessageTests, EveryKindSurvivesWritingAndReading)
{
    const ParameterValue values[] = {
        ParameterValue(),
        ParameterValue(-5),
        ParameterValue(-4294967297LL),
        ParameterValue(-0.0f),
        ParameterValue("short"),
        ParameterValue(std::string(200, 'L')),
        ParameterValue(Poco::UUID(kUuidText)),
    };
    for (const auto& value : values)
    {
        SCOPED_TRACE(Describe(value));
        VellProtocolMessage::Value message;
        value.ToMessageValue(&message);
        // A null value also sets a member, so a written null can be told apart from a message
        // nobody filled in.
        EXPECT_NE(message.value_type_case(), VellProtocolMessage::Value::VALUE_TYPE_NOT_SET);
        // Through the wire bytes, as a peer or a file would carry it.
        VellProtocolMessage::Value parsed;
        ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
        // Starts as a non-null integer so that a read that did nothing would be noticed, above all
        // for the null row.
        ParameterValue read(5);
        read.FromMessageValue(parsed);
        EXPECT_EQ(read, value);
    }
}

// One message is reused throughout. Setting a oneof member clears the one before it, so each write
// has to leave just its own kind behind.
TEST(ParameterValueMessageTests, OneofMembersPerKind)
{
    VellProtocolMessage::Value message;
    ParameterValue().ToMessageValue(&message);
    EXPECT_EQ(message.value_type_case(), VellProtocolMessage::Value::kNullValue);
    EXPECT_EQ(message.null_value(), 0);
    ParameterValue(7).ToMessageValue(&message);
    EXPECT_EQ(message.value_type_case(), VellProtocolMessage::Value::kIntValue);
    ParameterValue(7LL).ToMessageValue(&message);
    EXPECT_EQ(message.value_type_case(), VellProtocolMessage::Value::kInt64Value);
    ParameterValue(Poco::UUID(kUuidText)).ToMessageValue(&message);
    ASSERT_EQ(message.value_type_case(), VellProtocolMessage::Value::kUuidValue);
    // The 16 bytes are in the order of the UUID's text. The explicit length matters because the
    // eleventh byte is zero and would otherwise end the string after ten.
    EXPECT_EQ(message.uuid_value(), std::string("\x6b\xa7\xb8\x10\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16));
}

TEST(ParameterValueMessageTests, MalformedAndUnsetMessagesReadSafely)
{
    VellProtocolMessage::Value message;
    ParameterValue read(3);
    // Reading an unset message replaces the old 3 with null instead of leaving it in place.
    read.FromMessageValue(message); // nothing set
    EXPECT_TRUE(read.IsNull());

    // A UUID takes exactly 16 bytes. One byte fewer or one more still gives the UUID kind, but
    // holding the null UUID, so the kind alone does not show that the bytes were usable.
    message.set_uuid_value(std::string(15, '\x01'));
    read.FromMessageValue(message);
    EXPECT_EQ(read.GetType(), ParameterValue::UuidType);
    EXPECT_TRUE(read.GetUuid().isNull());
    message.set_uuid_value(std::string(17, '\x01'));
    read.FromMessageValue(message);
    EXPECT_TRUE(read.GetUuid().isNull());

    // The message has one string member for both string kinds, so the reader chooses between them
    // by length; 56 is the shortest long one.
    message.set_string_value(std::string(56, 's'));
    read.FromMessageValue(message);
    EXPECT_EQ(read.GetType(), ParameterValue::LongStringType);
}

TEST(ParameterValueMessageTests, ReadingIntoAWantedKindConverts)
{
    struct Case
    {
        ParameterValue stored;
        // A request, not a guarantee: both string kinds lead to the kind that fits the length, so
        // "12" asked for as a long string is still short. A number outside the enumeration, such
        // as 42, gives null.
        ParameterValue::Type kind;
        ParameterValue expected;
    };
    // The conversions follow the To readers: "1,000" becomes 1000, 3.9 is cut to 3, and NaN
    // becomes the smallest 64-bit integer.
    const Case cases[] = {
        {ParameterValue("1,000"), ParameterValue::Int32Type, ParameterValue(1000)},
        {ParameterValue(3.9f), ParameterValue::Int32Type, ParameterValue(3)},
        {ParameterValue(std::nanf("")), ParameterValue::Int64Type, ParameterValue(std::numeric_limits<long long>::min())},
        {ParameterValue(12), ParameterValue::FloatType, ParameterValue(12.0f)},
        {ParameterValue(12), ParameterValue::ShortStringType, ParameterValue("12")},
        {ParameterValue(12), ParameterValue::LongStringType, ParameterValue("12")}, // kind by length
        {ParameterValue(kUuidText), ParameterValue::UuidType, ParameterValue(Poco::UUID(kUuidText))},
        {ParameterValue(12), ParameterValue::NullType, ParameterValue()},
        {ParameterValue(12), static_cast<ParameterValue::Type>(42), ParameterValue()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Describe(c.stored) + " as kind " + std::to_string(int(c.kind)));
        VellProtocolMessage::Value message;
        c.stored.ToMessageValue(&message);
        EXPECT_EQ(ParameterValue(message, c.kind), c.expected);
    }
}

} // namespace
} // namespace Calliven
