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
    case Outcome::DoctypeRefused: return "DoctypeRefused";
    case Outcome::StoppedByHandler: return "StoppedByHandler";
    case Outcome::Aborted: return "Aborted";
    }
    return "Unknown";
}
} // namespace Calliven::Common
