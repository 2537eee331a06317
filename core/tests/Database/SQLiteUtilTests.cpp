// Tests of the SQL text and UUID field-string helpers: quoting, LIKE and order clauses, id
// lists, random index names, and field strings (full, partial, invalid and padding).
#include "Database/SQLiteUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace Calliven
{
namespace
{
const Poco::UUID kFixedUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
// `xxd -r -p <<< 6ba7b8109dad11d180b400c04fd430c8 | base64`
const std::string kFixedUuidBase64 = "a6e4EJ2tEdGAtADAT9QwyA==";

// The expected texts are written out in full, so a change in quoting, spacing or comma placement
// shows up here before it reaches a real statement.
TEST(SQLiteUtil, TextHelpersQuoteOnlySingleQuotesAndKeepWildcards)
{
    struct Case
    {
        std::string actual;
        std::string expected;
    };
    std::string order = "SELECT ID FROM Sounds";
    // The direction applies to each column in the list, so false gives "Name DESC,ID DESC". The
    // clause starts with its own space, and an empty column list appends nothing, not even the
    // keyword.
    SQLiteUtil::AppendOrder(order, {"Name", "ID"}, false);
    std::string ascending;
    SQLiteUtil::AppendOrder(ascending, {"Name"}, true);
    std::string noOrder;
    SQLiteUtil::AppendOrder(noOrder, {}, true);
    // The list is appended to the text already in the string, and the closing bracket is left to
    // the caller. The last id is the largest signed 64-bit number, so a narrower conversion would
    // show.
    std::vector<long long> ids = {1, -2, 40, 9223372036854775807LL};
    std::string list = "IN (";
    SQLiteUtil::AppendLiteralList(ids.begin(), ids.end(), list);
    std::string emptyList;
    SQLiteUtil::AppendLiteralList(ids.begin(), ids.begin(), emptyList);
    // Each quote inside the text is doubled and one is put on either side, so two quotes become
    // six. "%" and "_" pass through unescaped: "50%" becomes '%50%%', where the inner "%" is still
    // a wildcard.
    const Case cases[] = {
        {SQLiteUtil::MakeStringLiteral("O'Brien"), "'O''Brien'"},
        {SQLiteUtil::MakeStringLiteral(""), "''"},
        {SQLiteUtil::MakeStringLiteral("x'); DROP TABLE t;--"), "'x''); DROP TABLE t;--'"},
        {SQLiteUtil::MakeStringLiteral("''"), "''''''"},
        {SQLiteUtil::MakeEqualsExpression("Name", "Piano"), "Name='Piano'"},
        {SQLiteUtil::MakeLikeExpressionContains("Tag", "50%"), "Tag LIKE '%50%%'"},
        {SQLiteUtil::MakeNotLikeExpressionContains("Tag", "a_b"), "Tag NOT LIKE '%a_b%'"},
        {order, "SELECT ID FROM Sounds ORDER BY Name DESC,ID DESC"},
        {ascending, " ORDER BY Name ASC"},
        {noOrder, ""},
        {list, "IN (1,-2,40,9223372036854775807"},
        {emptyList, ""},
        {SQLiteUtil::ListSeparatorString, ";"},
        {SQLiteUtil::InvalidCharactersForIdentifier, "\"\t\n\r "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(SQLiteUtil, RandomIdentifierIsPrefixAnd32LowerCaseHexDigits)
{
    const std::string first = SQLiteUtil::GenerateRandomIdentifier("Name_");
    EXPECT_TRUE(std::regex_match(first, std::regex("Name_[0-9a-f]{32}"))) << first;
    EXPECT_NE(first, SQLiteUtil::GenerateRandomIdentifier("Name_"));
}

TEST(SQLiteUtil, FieldStringIsPaddedBase64OfTheUuidBytesInTextOrder)
{
    // Sixteen bytes need 22 base64 characters and two of padding, 24 in all. The null UUID is
    // sixteen zero bytes, hence 22 times "A".
    EXPECT_EQ(SQLiteUtil::UUIDToFieldString(kFixedUuid), kFixedUuidBase64);
    EXPECT_EQ(SQLiteUtil::FieldStringToUUID(kFixedUuidBase64), kFixedUuid);
    EXPECT_EQ(SQLiteUtil::UUIDToFieldString(Poco::UUID::null()), std::string(22, 'A') + "==");
    EXPECT_EQ(SQLiteUtil::FieldStringToUUID(std::string(22, 'A') + "=="), Poco::UUID::null());

    // Partial strings encode whole groups of three bytes only: 12 and 13 give the same text.
    EXPECT_EQ(SQLiteUtil::PartialUUIDToFieldString(kFixedUuid, 12), "a6e4EJ2tEdGAtADA");
    EXPECT_EQ(SQLiteUtil::PartialUUIDToFieldString(kFixedUuid, 13), "a6e4EJ2tEdGAtADA");
    // Two bytes do not fill one group of three, so nothing is encoded. The old content of the
    // output must still be replaced.
    unsigned char bytes[16] = {1, 2};
    std::string out = "old";
    SQLiteUtil::UUIDToFieldString(bytes, out, 2);
    EXPECT_EQ(out, "");
}

TEST(SQLiteUtil, InvalidFieldStringsGiveTheNullUuid)
{
    struct Case
    {
        std::string text;
        bool byteResult;
        Poco::UUID uuid;
    };
    // The bad character sits once in the middle and once at index 21, the last place before the
    // padding, so a check that stops early would be noticed.
    std::string bang = kFixedUuidBase64;
    bang[5] = '!';
    std::string lateBang = kFixedUuidBase64;
    lateBang[21] = '!';
    std::string otherPadding = kFixedUuidBase64;
    otherPadding.replace(22, 2, "!?");
    std::string nul = kFixedUuidBase64;
    nul[3] = '\0';
    // Empty text counts as valid and gives the null UUID, whereas a wrong length, 23 or 25
    // characters, is refused.
    const Case cases[] = {
        {"", true, Poco::UUID::null()},
        {kFixedUuidBase64.substr(0, 23), false, Poco::UUID::null()},
        {kFixedUuidBase64 + "A", false, Poco::UUID::null()},
        {bang, false, Poco::UUID::null()},
        {lateBang, false, Poco::UUID::null()},
        {nul, false, Poco::UUID::null()},
        {otherPadding, true, kFixedUuid}, // the padding is not read
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        unsigned char bytes[16];
        // The buffer starts with a non-zero pattern, so zeros after a failed call prove that the
        // call cleared it.
        std::fill(bytes, bytes + 16, 0xee);
        EXPECT_EQ(SQLiteUtil::FieldStringToUUID(c.text, bytes), c.byteResult);
        if (!c.byteResult)
        {
            EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16), std::vector<unsigned char>(16, 0));
        }
        EXPECT_EQ(SQLiteUtil::FieldStringToUUID(c.text), c.uuid);
    }
}
} // namespace
} // namespace Calliven
