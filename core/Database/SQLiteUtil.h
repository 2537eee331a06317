// Calliven::SQLiteUtil: the text forms of the sound database: SQL string literals, LIKE and
// equality expressions, order clauses, decimal id lists, random index names and the
// 24-character base64 field strings that hold UUIDs in text columns. Statements bind every
// text that comes from outside the system; these helpers write the same forms where a text
// must appear in SQL or in a stored field. Pure functions: any thread.
#pragma once

#include <Poco/UUID.h>

#include <string>
#include <vector>

namespace Calliven
{
namespace SQLiteUtil
{

// Written after every item of a list-valued column.
extern const std::string ListSeparatorString;

// Characters that never appear in a table or column name: double quote, TAB, LF, CR, blank.
extern const std::string InvalidCharactersForIdentifier;

// The text between single quotes with every single quote doubled; nothing else is escaped.
std::string MakeStringLiteral(const std::string& text);

// column + "=" + the string literal of value, for example Name='Piano'.
std::string MakeEqualsExpression(const std::string& column, const std::string& value);

// column + " LIKE " + the literal of "%" + value + "%"; "%" and "_" in value stay wildcards.
std::string MakeLikeExpressionContains(const std::string& column, const std::string& value);

// column + " NOT LIKE " + the literal of "%" + value + "%".
std::string MakeNotLikeExpressionContains(const std::string& column, const std::string& value);

// Appends " ORDER BY c1 DIR,c2 DIR..." (one direction for all columns); nothing for no column.
void AppendOrder(std::string& sql, const std::vector<std::string>& columns, bool ascending);

// Appends the decimal values joined by ","; nothing for an empty range.
void AppendDecimal(std::string& out, long long value);

template <typename Iterator>
void AppendLiteralList(Iterator first, Iterator last, std::string& out)
{
    for (Iterator it = first; it != last; ++it)
    {
        if (it != first)
            out += ',';
        AppendDecimal(out, static_cast<long long>(*it));
    }
}

// prefix + the 32 lower-case hexadecimal digits of a new UUID.
std::string GenerateRandomIdentifier(const std::string& prefix);

// The 24-character field string (base64 with "==") of the UUID's 16 bytes in text order.
std::string UUIDToFieldString(const Poco::UUID& uuid);

// out = base64 of the first length bytes in whole groups of three; for length 16 the last
// byte is encoded too and "==" appended. Length 2 or less gives an empty text.
void UUIDToFieldString(const unsigned char* bytes, std::string& out, int length);

// The field string of the UUID's first length bytes (12 gives a 16-character prefix).
std::string PartialUUIDToFieldString(const Poco::UUID& uuid, int length);

// The UUID of a 24-character field string; the null UUID for empty or invalid text.
Poco::UUID FieldStringToUUID(const std::string& text);

// Decodes a field string into 16 bytes. Empty text: zeros and true; a length other than 24:
// zeros and false; an invalid character in the first 22: false. The padding is not read.
bool FieldStringToUUID(const std::string& text, unsigned char* out16);

} // namespace SQLiteUtil
} // namespace Calliven
