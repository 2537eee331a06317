// Tests of the text and storage converters: table mapping both ways with its default index
// (and an index outside the table), scaled floats with ties to even, integer and decimal
// texts with signs, partial and unparseable input, and values beyond the 32-bit range.
#include "Parameter/DecimalNumberParameterTextConverter.h"
#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/ParameterTypeStorageConverter.h"
#include "Parameter/ScaledFloatParameterStorageConverter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace Calliven
{
namespace
{

// Feeds literal values to the storage and text converters and compares the results exactly. A
// storage converter maps between the value a parameter holds and the one kept in storage, while a
// text converter maps between an integer and its written form. Conversions lose detail in known
// ways, so the expected numbers pin down rounding, saturation and the fallback for input that does
// not fit. Where a storage call takes a descriptor, this shared placeholder fills the argument, so
// no expected result depends on a particular range or type.
const ParameterDescriptor& kAnyDescriptor = DummyParameterDescriptor::sInstance;

// The enumerators count from 0 and so line up with the table indices: B is index 1.
enum class TestEnum
{
    A,
    B,
    C
};

// A parameter holds the index and storage holds the table entry, so index 6 is written as 8 and 8
// reads back as 6. An entry the table lacks, such as 42, reads as index 0.
TEST(TableMappingStorageConverterTests, DescriptorTypeTableBothWays)
{
    const auto& converter = sParameterTypeStorageConverter;
    EXPECT_EQ(converter.ConvertValueToStorage(kAnyDescriptor, ParameterValue(6)), ParameterValue(8));
    EXPECT_EQ(converter.ConvertValueFromStorage(kAnyDescriptor, ParameterValue(8)), ParameterValue(6));
    EXPECT_EQ(converter.ConvertValueFromStorage(kAnyDescriptor, ParameterValue(42)), ParameterValue(0));
    EXPECT_EQ(converter.ConvertValueFromStorage(kAnyDescriptor, ParameterValue("8")), ParameterValue(0)); // GetInt: 0
    EXPECT_EQ(converter.ConvertValueFromStorage(VellProtocolMessage::ParameterDescriptor::OBJECT_ALIAS),
              ParameterDescriptor::TypeObjectAlias);
    EXPECT_EQ(converter.ConvertValueToStorage(ParameterDescriptor::TypeObjectSelector),
              VellProtocolMessage::ParameterDescriptor::OBJECT_SELECTOR);
    // The round trip needs distinct entries: if two indices shared one, a stored value could lead
    // back to just one of them and the other would fail here.
    for (int index = 0; index < 9; ++index)
    {
        const ParameterValue stored = converter.ConvertValueToStorage(kAnyDescriptor, ParameterValue(index));
        EXPECT_EQ(converter.ConvertValueFromStorage(kAnyDescriptor, stored), ParameterValue(index)) << index;
    }
}

TEST(TableMappingStorageConverterTests, DefaultIndexAndIndicesOutsideTheTable)
{
    // Three entries with default index 1. An unknown stored 99 therefore reads as index 1, and
    // index 3 or -1 is written as entry 20.
    const TableMappingStorageConverter<int, TestEnum, 3, 1> converter({10, 20, 30});
    EXPECT_EQ(converter.ConvertValueFromStorage(kAnyDescriptor, ParameterValue(99)), ParameterValue(1));
    EXPECT_EQ(converter.ConvertValueFromStorage(kAnyDescriptor, ParameterValue(30)), ParameterValue(2));
    EXPECT_EQ(converter.ConvertValueFromStorage(99), TestEnum::B);
    // A caller that forgot to clip gets the default index's entry, never a read past the table.
    EXPECT_EQ(converter.ConvertValueToStorage(kAnyDescriptor, ParameterValue(3)), ParameterValue(20));
    EXPECT_EQ(converter.ConvertValueToStorage(kAnyDescriptor, ParameterValue(-1)), ParameterValue(20));
    EXPECT_EQ(converter.ConvertValueToStorage(kAnyDescriptor, ParameterValue(2)), ParameterValue(30));
}

TEST(ScaledFloatParameterStorageConverterTests, StoreAndRecallTable)
{
    // The template argument is the factor between the two forms: with 10, a stored 12.3 is held as
    // 123.
    const ScaledFloatParameterStorageConverter<10> ten;
    const ScaledFloatParameterStorageConverter<1000> thousand;
    struct Case
    {
        // A reference to the base type lets both instantiations share one table. The converters
        // have to outlive the array.
        const ParameterStorageConverter& converter;
        ParameterValue stored;
        ParameterValue recalled;
    };
    // Reading multiplies by the factor and rounds to the nearest integer: 0.75 * 10 = 7.5 goes up
    // to the even 8, while 1.25 * 10 = 12.5 goes down to 12. NaN has no usable sign and becomes
    // INT_MIN. Other kinds, even the integer 12, read as 0.
    const Case recall[] = {
        {ten, ParameterValue(12.25f), ParameterValue(122)},  // 122.5 to even
        {ten, ParameterValue(12.75f), ParameterValue(128)},  // 127.5 to even
        {ten, ParameterValue(1.25f), ParameterValue(12)},
        {ten, ParameterValue(0.75f), ParameterValue(8)},
        {ten, ParameterValue(-1.25f), ParameterValue(-12)},
        {ten, ParameterValue(12.3f), ParameterValue(123)},
        {thousand, ParameterValue(0.0015f), ParameterValue(2)},
        {ten, ParameterValue(3e9f), ParameterValue(INT_MAX)},   // beyond the range: saturates by sign
        {ten, ParameterValue(-3e9f), ParameterValue(INT_MIN)},
        {ten, ParameterValue(std::numeric_limits<float>::infinity()), ParameterValue(INT_MAX)},
        {ten, ParameterValue(std::numeric_limits<float>::quiet_NaN()), ParameterValue(INT_MIN)},
        {ten, ParameterValue(12), ParameterValue(0)},      // not a float
        {ten, ParameterValue("1.5"), ParameterValue(0)},
    };
    for (const auto& c : recall)
    {
        SCOPED_TRACE(c.stored.ToString());
        EXPECT_EQ(c.converter.ConvertValueFromStorage(kAnyDescriptor, c.stored), c.recalled);
    }
    // ParameterValue compares floats bit for bit, so 123 has to come back as exactly the float
    // nearest to 12.3.
    EXPECT_EQ(ten.ConvertValueToStorage(kAnyDescriptor, ParameterValue(123)), ParameterValue(12.3f));
    EXPECT_EQ(ten.ConvertValueToStorage(kAnyDescriptor, ParameterValue(15)), ParameterValue(1.5f));
    // Null and text count as the integer 0, and the result is still of the float kind.
    EXPECT_EQ(ten.ConvertValueToStorage(kAnyDescriptor, ParameterValue()), ParameterValue(0.0f));
    EXPECT_EQ(ten.ConvertValueToStorage(kAnyDescriptor, ParameterValue("12")), ParameterValue(0.0f));
    EXPECT_EQ(GenericParameterStorageConverter::m_instance.ConvertValueToStorage(kAnyDescriptor, ParameterValue("x")),
              ParameterValue("x"));
}

TEST(IntegerNumberParameterTextConverterTests, TextBothWays)
{
    // The flag adds a plus to positive numbers; zero stays bare.
    const auto& signedText = IntegerNumberParameterTextConverter<true>::Instance;
    const auto& plainText = IntegerNumberParameterTextConverter<false>::Instance;
    EXPECT_EQ(signedText.ConvertValueToText(5), "+5");
    EXPECT_EQ(signedText.ConvertValueToText(0), "0");
    EXPECT_EQ(signedText.ConvertValueToText(-5), "-5");
    EXPECT_EQ(plainText.ConvertValueToText(5), "5");
    EXPECT_EQ(plainText.ConvertValueToText(INT_MIN), "-2147483648");
    struct Case
    {
        const char* text;
        int value;
    };
    // Parsing skips leading white space, takes a sign and digits, and stops at the first other
    // character. "12.9" gives 12, and "1,000" gives 1, unlike ParameterValue, which reads that
    // text as 1000. Numbers too large for an int saturate by sign.
    const Case cases[] = {
        {" 12x", 12}, {"x12", 0},  {"", 0},     {"+7", 7},     {"-0", 0},  {"\t-33 ", -33},
        {"1,000", 1}, {"12.9", 12}, {"0x10", 0}, {"4294967297", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plainText.ConvertTextToValue(c.text), c.value);
    }
    EXPECT_EQ(plainText.GetMaxTextLength(), 0);
    EXPECT_EQ(plainText.GetUnitText(), "");
}

TEST(DecimalNumberParameterTextConverterTests, DecimalsFromDivisor)
{
    // The count is the smallest whose power of ten reaches the divisor, and at least 1: 50 needs
    // 10^2 = 100, hence 2. Divisor 1 also reports 1, although its text has no fraction.
    EXPECT_EQ(DecimalNumberParameterTextConverter(1, false).GetNumDecimals(), 1);
    EXPECT_EQ(DecimalNumberParameterTextConverter(2, false).GetNumDecimals(), 1);
    EXPECT_EQ(DecimalNumberParameterTextConverter(10, false).GetNumDecimals(), 1);
    EXPECT_EQ(DecimalNumberParameterTextConverter(50, false).GetNumDecimals(), 2);
    EXPECT_EQ(DecimalNumberParameterTextConverter(100, false).GetNumDecimals(), 2);
    EXPECT_EQ(DecimalNumberParameterTextConverter(1000, false).GetNumDecimals(), 3);
}

TEST(DecimalNumberParameterTextConverterTests, TextBothWays)
{
    const DecimalNumberParameterTextConverter tenths(10, true);
    const DecimalNumberParameterTextConverter hundredths(100, false);
    const DecimalNumberParameterTextConverter whole(1, true);
    EXPECT_EQ(tenths.ConvertValueToText(5), "+0.5");
    EXPECT_EQ(tenths.ConvertValueToText(-5), "-0.5");
    EXPECT_EQ(tenths.ConvertValueToText(0), "0.0");
    EXPECT_EQ(hundredths.ConvertValueToText(1234), "12.34");
    // The whole part is 0 here, so the sign has to come from the value itself: -1 / 100 is
    // "-0.01".
    EXPECT_EQ(hundredths.ConvertValueToText(-1), "-0.01");
    EXPECT_EQ(whole.ConvertValueToText(7), "+7");
    EXPECT_EQ(whole.ConvertValueToText(-7), "-7");

    struct Case
    {
        const DecimalNumberParameterTextConverter& converter;
        const char* text;
        int value;
    };
    // Commas are dropped before parsing, so "1,234.5" is 1234.5 * 10 = 12345. Trailing letters
    // reject the whole text, so "12x" gives 0 where the integer converter gives 12. "30000000" is
    // an ordinary number but becomes 3e9 after scaling, which exceeds INT_MAX.
    const Case cases[] = {
        {tenths, "1.25", 12},          // 12.5 to even
        {tenths, "1.35", 14},          // 13.5 to even
        {tenths, "-1.25", -12},
        {tenths, "abc", 0},
        {tenths, "", 0},
        {tenths, "1,234.5", 12345},
        {tenths, " 2.5 ", 25},
        {tenths, "12x", 0},
        {hundredths, "12.345", 1234},  // 1234.5 to even
        {hundredths, "1e300", INT_MAX}, // beyond the range: saturates by sign
        {hundredths, "-1e300", INT_MIN},
        {hundredths, "30000000", INT_MAX},
        {hundredths, "-30000000", INT_MIN},
        {hundredths, "nan", 0},
        {whole, "+3", 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.converter.ConvertTextToValue(c.text), c.value);
    }
}

} // namespace
} // namespace Calliven
