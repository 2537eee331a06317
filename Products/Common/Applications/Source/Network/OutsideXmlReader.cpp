// The guarded expat reader for outside XML; see OutsideXmlReader.h.
#include "Network/OutsideXmlReader.h"

#include <expat.h>

#include <limits>
#include <cstring>
#include <memory>

namespace Calliven::Common
{
namespace
{
struct ParserDeleter
{
    void operator()(XML_ParserStruct* parser) const noexcept { XML_ParserFree(parser); }
};

struct ParseState
{
    XML_Parser parser;
    OutsideXmlReader::Handler& handler;
    const OutsideXmlReader::Limits& limits;
    const std::atomic<bool>* abortFlag;
    int depth = -1; // of the element being read; -1 outside the root
    OutsideXmlReader::Outcome stopReason = OutsideXmlReader::Outcome::Parsed;

    void Stop(OutsideXmlReader::Outcome reason)
    {
        if (stopReason == OutsideXmlReader::Outcome::Parsed)
            stopReason = reason;
        XML_StopParser(parser, XML_FALSE);
    }

    bool IsAbortRequested() const { return abortFlag != nullptr && abortFlag->load(std::memory_order_relaxed); }
};

// UTF-16 documents are scanned by 16-bit units in their byte order, found as expat finds
// them: a byte-order mark, or else a zero first byte (big-endian) or second byte
// (little-endian), whatever the first character is. Every other encoding expat reads keeps
// the ASCII characters as single bytes.
enum class UnitWidth
{
    OneByte,
    BigEndian16,
    LittleEndian16
};

UnitWidth DetectUnitWidth(const unsigned char* bytes, size_t size) noexcept
{
    if (size >= 2 && ((bytes[0] == 0xfe && bytes[1] == 0xff) || bytes[0] == 0x00))
        return UnitWidth::BigEndian16;
    if (size >= 2 && ((bytes[0] == 0xff && bytes[1] == 0xfe) || bytes[1] == 0x00))
        return UnitWidth::LittleEndian16;
    return UnitWidth::OneByte;
}

// The scan before parsing: the most attributes (the "=" signs outside quoted values) of any
// start tag, stopping as soon as one has more than maxAttributes. Comments, CDATA sections,
// processing instructions and declarations are skipped to their end marks, so quotes and
// signs inside them count for nothing. Returns -1 when aborted.
template <UnitWidth width>
int CountMostAttributes(const unsigned char* bytes, size_t size, int maxAttributes,
                        const std::atomic<bool>* abortFlag) noexcept
{
    constexpr size_t step = width == UnitWidth::OneByte ? 1 : 2;
    const size_t units = size / step;
    const auto at = [bytes](size_t unit) -> unsigned {
        const size_t i = unit * step;
        if constexpr (width == UnitWidth::OneByte)
            return bytes[i];
        else if constexpr (width == UnitWidth::BigEndian16)
            return (unsigned(bytes[i]) << 8) | bytes[i + 1];
        else
            return bytes[i] | (unsigned(bytes[i + 1]) << 8);
    };
    const auto startsWith = [&](size_t unit, const char* text) {
        for (; *text != '\0'; ++text, ++unit)
            if (unit >= units || at(unit) != static_cast<unsigned char>(*text))
                return false;
        return true;
    };
    // The unit after the first `mark` at or after unit; units when there is none.
    const auto skipPast = [&](size_t unit, const char* mark) {
        for (; unit < units; ++unit)
            if (startsWith(unit, mark))
                return unit + std::strlen(mark);
        return units;
    };

    int most = 0;
    size_t checkedAt = 0;
    for (size_t unit = 0; unit < units;)
    {
        if (unit - checkedAt >= (size_t(1) << 20))
        {
            if (abortFlag != nullptr && abortFlag->load(std::memory_order_relaxed))
                return -1;
            checkedAt = unit;
        }
        if (at(unit) != '<')
        {
            ++unit;
            continue;
        }
        if (startsWith(unit, "<!--"))
            unit = skipPast(unit + 4, "-->");
        else if (startsWith(unit, "<![CDATA["))
            unit = skipPast(unit + 9, "]]>");
        else if (startsWith(unit, "<?"))
            unit = skipPast(unit + 2, "?>");
        else if (startsWith(unit, "<!"))
            unit = skipPast(unit + 2, ">");
        else
        {
            // A start, end or empty-element tag: it ends at the first ">" outside a quoted value.
            int inTag = 0;
            unsigned quote = 0;
            for (++unit; unit < units; ++unit)
            {
                const unsigned c = at(unit);
                if (quote != 0)
                {
                    if (c == quote)
                        quote = 0;
                }
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
                else if (c == '=' && ++inTag > most)
                {
                    most = inTag;
                    if (most > maxAttributes)
                        return most;
                }
            }
            ++unit;
        }
    }
    return most;
}

int CountMostAttributes(const void* data, size_t size, int maxAttributes, const std::atomic<bool>* abortFlag) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    switch (DetectUnitWidth(bytes, size))
    {
    case UnitWidth::BigEndian16:
        return CountMostAttributes<UnitWidth::BigEndian16>(bytes, size, maxAttributes, abortFlag);
    case UnitWidth::LittleEndian16:
        return CountMostAttributes<UnitWidth::LittleEndian16>(bytes, size, maxAttributes, abortFlag);
    case UnitWidth::OneByte:
        break;
    }
    return CountMostAttributes<UnitWidth::OneByte>(bytes, size, maxAttributes, abortFlag);
}

void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    auto& state = *static_cast<ParseState*>(userData);
    if (state.stopReason != OutsideXmlReader::Outcome::Parsed)
        return;
    if (state.IsAbortRequested())
        return state.Stop(OutsideXmlReader::Outcome::Aborted);
    if (state.depth + 1 > state.limits.maxDepth)
        return state.Stop(OutsideXmlReader::Outcome::TooDeep);
    ++state.depth;
    if (!state.handler.StartElement(state.depth, name, XmlAttributes(attributes)))
        state.Stop(OutsideXmlReader::Outcome::StoppedByHandler);
}

void XMLCALL OnEndElement(void* userData, const XML_Char* name)
{
    auto& state = *static_cast<ParseState*>(userData);
    if (state.stopReason != OutsideXmlReader::Outcome::Parsed)
        return;
    state.handler.EndElement(state.depth, name);
    --state.depth;
}

void XMLCALL OnText(void* userData, const XML_Char* text, int length)
{
    auto& state = *static_cast<ParseState*>(userData);
    if (state.stopReason == OutsideXmlReader::Outcome::Parsed && state.depth >= 0)
        state.handler.Text(state.depth, text, length);
}

// No document of ours has a document type: refusing it before its internal subset is read
// means no entity can be declared, so none can be expanded.
void XMLCALL OnDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    static_cast<ParseState*>(userData)->Stop(OutsideXmlReader::Outcome::DoctypeRefused);
}

void XMLCALL OnEntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*)
{
    static_cast<ParseState*>(userData)->Stop(OutsideXmlReader::Outcome::DoctypeRefused);
}
} // namespace

const char* XmlAttributes::Find(const char* name) const noexcept
{
    for (const char** p = mPairs; p != nullptr && p[0] != nullptr; p += 2)
        if (std::strcmp(p[0], name) == 0)
            return p[1];
    return nullptr;
}

juce::String XmlAttributes::Get(const char* name) const
{
    const char* value = Find(name);
    return value != nullptr ? juce::String::fromUTF8(value) : juce::String();
}

OutsideXmlReader::Outcome OutsideXmlReader::Parse(const void* data, size_t size, Handler& handler,
                                                  const Limits& limits, const std::atomic<bool>* abortFlag)
{
    if (size > limits.maxBytes || size > size_t(std::numeric_limits<int>::max()))
        return Outcome::TooLarge;

    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (parser == nullptr)
        return Outcome::TooLarge; // out of memory

    ParseState state{parser.get(), handler, limits, abortFlag};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(parser.get(), OnText);
    XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
    XML_SetEntityDeclHandler(parser.get(), OnEntityDeclaration);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    if (state.IsAbortRequested())
        return Outcome::Aborted;
    const int mostAttributes = CountMostAttributes(data, size, limits.maxAttributes, abortFlag);
    if (mostAttributes < 0)
        return Outcome::Aborted;
    if (mostAttributes > limits.maxAttributes)
        return Outcome::TooManyAttributes;
    // One call for the whole document: expat re-reads an unfinished token from its start
    // whenever more input arrives, so feeding pieces makes one huge token cost quadratic time.
    const auto status = XML_Parse(parser.get(), static_cast<const char*>(data), int(size), XML_TRUE);
    if (state.stopReason != Outcome::Parsed)
        return state.stopReason;
    if (status != XML_STATUS_OK)
        return Outcome::NotWellFormed;
    return Outcome::Parsed;
}

const char* OutsideXmlReader::GetOutcomeName(Outcome outcome) noexcept
{
    switch (outcome)
    {
    case Outcome::Parsed: return "Parsed";
    case Outcome::NotWellFormed: return "NotWellFormed";
    case Outcome::TooLarge: return "TooLarge";
    case Outcome::TooDeep: return "TooDeep";
    case Outcome::TooManyAttributes: return "TooManyAttributes";
    case Outcome::DoctypeRefused: return "DoctypeRefused";
    case Outcome::StoppedByHandler: return "StoppedByHandler";
    case Outcome::Aborted: return "Aborted";
    }
    return "Unknown";
}
} // namespace Calliven::Common
