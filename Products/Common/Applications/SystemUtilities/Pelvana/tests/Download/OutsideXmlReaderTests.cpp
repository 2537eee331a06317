// The guarded reader of outside XML: hostile documents end with their refusal at once and in
// little memory, a set abort flag ends a parse, and ordinary documents reach the handler whole.
#include "Network/OutsideXmlReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace Calliven::Common;

namespace
{
std::string Repeat(const std::string& piece, size_t count)
{
    std::string out;
    // Reserved up front, as some documents here repeat a piece hundreds of thousands of times.
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Writes what the handler sees as one line of text per event.
class DumpHandler : public OutsideXmlReader::Handler
{
public:
    bool StartElement(int depth, const char* name, const XmlAttributes& attributes) override
    {
        // For b only its presence is written, so that an empty value can be told from a missing
        // attribute.
        dump += std::to_string(depth) + "<" + name + " a=" + attributes.Get("a").toStdString()
                + (attributes.Has("b") ? " has-b" : "") + "\n";
        ++elements;
        // The element that reaches the limit is still dumped and counted: with stopAfter at 3, the
        // third start tag compares 3 < 3 and returns false, which ends the parse.
        return elements < stopAfter;
    }
    void EndElement(int depth, const char* name) override { dump += std::to_string(depth) + ">" + name + "\n"; }
    void Text(int depth, const char* text, int length) override
    {
        // The text is taken by its length; nothing here relies on a terminating zero.
        dump += std::to_string(depth) + "'" + std::string(text, size_t(length)) + "'\n";
    }

    std::string dump;
    size_t elements = 0;
    // The largest size_t, so that a handler left at its default never stops a parse.
    size_t stopAfter = size_t(-1);
};

// " a0=\"\" a1=\"\" ...": count attributes of different names.
std::string ManyAttributes(int count)
{
    std::string out;
    // The names must differ: a repeated attribute makes a document not well-formed, which would
    // hide the refusal for their number.
    for (int i = 0; i < count; ++i)
        out += " a" + std::to_string(i) + "=\"\"";
    return out;
}

OutsideXmlReader::Outcome Parse(const std::string& text, OutsideXmlReader::Handler& handler,
                                size_t maxBytes = size_t(1) << 20, const std::atomic<bool>* abort = nullptr)
{
    // The 32 is the greatest depth allowed. With the root at depth 0, 33 nested elements reach
    // depth 32 and pass, while a 34th would be at depth 33 and is refused.
    return OutsideXmlReader::Parse(text.data(), text.size(), handler, {maxBytes, 32}, abort);
}
} // namespace

TEST(OutsideXmlReader, HostileDocumentsAreRefused)
{
    using O = OutsideXmlReader::Outcome;
    // Each entity holds the one before it ten times: a is 10 characters, b 100, and so on up to g
    // with 10 million. The refusal has to come at the DOCTYPE, before any reference is expanded.
    const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                               "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
                               "<r a=\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">&g;&g;&g;&g;&g;&g;&g;&g;</r>";
    // Apart from the case for the size limit, the texts stay below the 1 MiB that Parse allows by
    // default, so that the rule under test is what decides: the 80,000 attributes take about
    // 789,000 bytes, for example. The instruction without a target is written as two literals
    // because two question marks followed by > form a trigraph, which some language modes turn
    // into a brace.
    const struct
    {
        const char* name;
        std::string text;
        O expected;
    } cases[] = {
        {"40,000 nested elements", Repeat("<a>", 40000), O::TooDeep},
        {"nesting one past the limit (root at depth 0)", Repeat("<a>", 34) + Repeat("</a>", 34), O::TooDeep},
        {"nesting at the limit", Repeat("<a>", 33) + Repeat("</a>", 33), O::Parsed},
        {"processing instructions without a target (an endless loop elsewhere)", "<?" "?><P><?" "?>y", O::NotWellFormed},
        {"internal entities (billion laughs)", laughs, O::DoctypeRefused},
        {"external entity", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>&x;</r>", O::DoctypeRefused},
        {"undeclared entity", "<r>&x;</r>", O::NotWellFormed},
        {"over the size limit", "<r>" + Repeat(" ", 2 << 20) + "</r>", O::TooLarge},
        {"empty", "", O::NotWellFormed},
        {"text only", "product=Pelvana", O::NotWellFormed},
        {"two roots", "<a/><b/>", O::NotWellFormed},
        {"unclosed root", "<a><b/>", O::NotWellFormed},
        {"overlong UTF-8 in an attribute", "<r a=\"\xC0\xAF\"/>", O::NotWellFormed},
        {"a lone continuation byte in text", "<r>\x80</r>", O::NotWellFormed},
        {"a cut UTF-8 sequence at the end", "<r a=\"\xE2\x82\"/>", O::NotWellFormed},
        {"an encoded surrogate", "<r>\xED\xA0\x80</r>", O::NotWellFormed},
        {"an encoding nobody knows", "<?xml version=\"1.0\" encoding=\"x-unknown\"?><r/>", O::NotWellFormed},
        {"a repeated attribute", "<r a=\"1\" a=\"2\"/>", O::NotWellFormed},
        {"an attribute value of almost a megabyte", "<r a=\"" + Repeat("v", 1000000) + "\"/>", O::Parsed},
        // The parser reads a whole start tag before anyone can stop it: a tag of 80,000
        // attributes cost a long parse and a large table before the refusal could come.
        {"80,000 attributes", "<r" + ManyAttributes(80000) + "/>", O::TooManyAttributes},
        {"attributes one past the limit", "<r" + ManyAttributes(OutsideXmlReader::kDefaultMaxAttributes + 1) + "/>",
         O::TooManyAttributes},
        {"attributes at the limit", "<r" + ManyAttributes(OutsideXmlReader::kDefaultMaxAttributes) + "/>", O::Parsed},
        {"attributes past the limit in a nested end-tagged element",
         "<r><c" + ManyAttributes(OutsideXmlReader::kDefaultMaxAttributes + 1) + "></c></r>", O::TooManyAttributes},
        {"signs and quotes in values, comments, CDATA and instructions are no attributes",
         "<?pi it's " + Repeat("x=1 ", 300) + "?><!-- don't " + Repeat("=", 300) + " --><r a=\"" + Repeat("=>", 300)
             + "\" b='\"'><![CDATA[<c it's " + Repeat("y=2 ", 300) + ">]]>" + Repeat("= ", 300) + "</r>",
         O::Parsed},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DumpHandler handler;
        // Guarded against a hang only; how fast the refusals are: HostileTextBenchmark.
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = Parse(c.text, handler);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1) * PELVANA_TEST_TIME_FACTOR);
        // Compared by name, so that a failure prints the outcomes in words.
        EXPECT_STREQ(OutsideXmlReader::GetOutcomeName(outcome), OutsideXmlReader::GetOutcomeName(c.expected));
    }
}

TEST(OutsideXmlReader, HandlerSeesElementsAttributesAndTextInOrder)
{
    DumpHandler handler;
    // The byte-order mark, the declaration and the comment must leave no event. The line feed is
    // written as a character reference because a literal one in an attribute value would be
    // normalised to a space.
    const std::string text = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><r a=\"x &amp; &#10;y\" b=\"\">"
                             "t1<c a=\"\xC3\xA9\"><![CDATA[<d>]]></c>t2</r>";
    ASSERT_EQ(Parse(text, handler), OutsideXmlReader::Outcome::Parsed);
    // The CDATA content arrives as plain text at the depth of its element, so its <d> must not
    // show up as a start tag.
    EXPECT_EQ(handler.dump, "0<r a=x & \ny has-b\n0't1'\n1<c a=\xC3\xA9\n1'<d>'\n1>c\n0't2'\n0>r\n");
}

TEST(OutsideXmlReader, Utf16WithByteOrderMarkIsRead)
{
    const std::u16string text = u"\uFEFF<r a=\"\u00e9\"/>";
    DumpHandler handler;
    // The size is in bytes, two for each UTF-16 unit. Whatever the input's encoding, the handler
    // gets UTF-8: U+00E9 comes out as C3 A9.
    ASSERT_EQ(OutsideXmlReader::Parse(text.data(), text.size() * 2, handler, {}), OutsideXmlReader::Outcome::Parsed);
    EXPECT_EQ(handler.dump, "0<r a=\xC3\xA9\n0>r\n");
}

TEST(OutsideXmlReader, Utf16TagWithTooManyAttributesIsRefused)
{
    for (const int count : {OutsideXmlReader::kDefaultMaxAttributes, OutsideXmlReader::kDefaultMaxAttributes + 1})
    {
        SCOPED_TRACE(count);
        const std::string narrow = "<r" + ManyAttributes(count) + "/>";
        // Widening one character at a time is right only because the tag is pure ASCII.
        const std::u16string text = u"\uFEFF" + std::u16string(narrow.begin(), narrow.end());
        DumpHandler handler;
        EXPECT_EQ(OutsideXmlReader::Parse(text.data(), text.size() * 2, handler, {}),
                  count > OutsideXmlReader::kDefaultMaxAttributes ? OutsideXmlReader::Outcome::TooManyAttributes
                                                                  : OutsideXmlReader::Outcome::Parsed);
    }
}

// The parser takes a document without a byte-order mark for UTF-16 when its first or second
// byte is zero, whatever character comes first. Scanned as single bytes, such a document's
// characters can hold a byte that looks like a quote (U+2200 is 22 00 or 00 22): the scan
// then took every later sign for part of a value, and the tag's attributes went uncounted.
TEST(OutsideXmlReader, Utf16WithoutByteOrderMarkIsCountedByItsUnits)
{
    // Splits the units by hand, so that the order does not depend on the machine. The character <
    // becomes 00 3C in big-endian order and 3C 00 in little-endian order, which puts a zero among
    // the first two bytes either way.
    const auto encode = [](const std::u16string& text, bool bigEndian) {
        std::string bytes;
        for (const char16_t unit : text)
        {
            const char high = char(unit >> 8), low = char(unit & 0xff);
            bytes += bigEndian ? high : low;
            bytes += bigEndian ? low : high;
        }
        return bytes;
    };
    const std::string many = ManyAttributes(OutsideXmlReader::kDefaultMaxAttributes + 1);
    const std::string few = ManyAttributes(3);
    // White space may lead here because the documents have no XML declaration, which would have to
    // come first.
    for (const bool bigEndian : {false, true})
        for (const char16_t* lead : {u"", u" ", u"\n"})
        {
            SCOPED_TRACE(std::string(bigEndian ? "big-endian" : "little-endian") + ", lead of "
                         + std::to_string(std::char_traits<char16_t>::length(lead)));
            // The quote-like character stands in the first attribute, so a scan misled by it would
            // miss all those that follow. The name a does not clash with a0, a1 and so on.
            const auto document = [&](const std::string& attributes) {
                return encode(lead + std::u16string(u"<r a=\"\u2200\"") + std::u16string(attributes.begin(), attributes.end())
                                  + u"/>",
                              bigEndian);
            };
            DumpHandler handler;
            // The same document with few attributes must parse, which shows that the refusal below
            // comes from their number and not from the encoding.
            EXPECT_EQ(Parse(document(few), handler), OutsideXmlReader::Outcome::Parsed);
            EXPECT_EQ(handler.dump, "0<r a=\xE2\x88\x80\n0>r\n"); // read as UTF-16 by the parser
            DumpHandler refused;
            EXPECT_STREQ(OutsideXmlReader::GetOutcomeName(Parse(document(many), refused)),
                         OutsideXmlReader::GetOutcomeName(OutsideXmlReader::Outcome::TooManyAttributes));
        }
}

TEST(OutsideXmlReader, AbortFlagOrHandlerEndsALongParse)
{
    // 8 MiB of elements: the flag, set while the parse runs, ends it at the next element.
    const std::string text = "<r>" + Repeat("<e a=\"1\"/>", 800000) + "</r>";
    std::atomic<bool> abort{false};
    struct AbortingHandler : DumpHandler
    {
        std::atomic<bool>* flag = nullptr;
        // Neither dumps nor stops by itself: it always returns true, so that only the flag can end
        // this parse.
        bool StartElement(int, const char*, const XmlAttributes&) override
        {
            // The root counts as well, so the flag is set at the 999th e element.
            if (++elements == 1000)
                flag->store(true);
            return true;
        }
    } aborting;
    aborting.flag = &abort;
    // The text is about 8 million bytes, past the default limit of Parse. Without the raised one,
    // each run in this test would end as TooLarge.
    EXPECT_EQ(Parse(text, aborting, size_t(16) << 20, &abort), OutsideXmlReader::Outcome::Aborted);
    // Exactly 1000: the flag is seen before another start tag reaches the handler.
    EXPECT_EQ(aborting.elements, 1000u);

    // Already set: nothing is read.
    DumpHandler untouched;
    // The flag is still true from the run above; nothing resets it.
    EXPECT_EQ(Parse(text, untouched, size_t(16) << 20, &abort), OutsideXmlReader::Outcome::Aborted);
    EXPECT_EQ(untouched.elements, 0u);

    DumpHandler stopping;
    stopping.stopAfter = 3;
    // Passes no flag, since the one above is still set and would end the run as Aborted.
    EXPECT_EQ(Parse(text, stopping, size_t(16) << 20), OutsideXmlReader::Outcome::StoppedByHandler);
    // The root and two e elements; the third call returned false and no further one followed.
    EXPECT_EQ(stopping.elements, 3u);
}
