// Reading of XML that comes from outside (a restore image's description, the product list, the
// update appcast) with a parser made for untrusted input: expat, driven without building a
// tree. The caller's handler sees each element with its depth and attributes and the text
// between them; the reader refuses a document over its size limit or with an element of more
// attributes than its limit before parsing, a nesting deeper than its limit and any document
// type declaration (so no entity is ever defined), and stops when the caller's abort flag is
// set. The settings file is checked with it before the framework's XML reads it
// (UserSettingsFile.h).
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>

namespace Calliven::Common
{
/** The attributes of one element as the parser hands them; valid only during the handler call. */
class XmlAttributes
{
public:
    explicit XmlAttributes(const char** pairs) noexcept : mPairs(pairs) {}

    /** True when the element has the attribute (name compared exactly). */
    bool Has(const char* name) const noexcept { return Find(name) != nullptr; }

    /** The attribute's value (entities and character references resolved), empty when absent. */
    juce::String Get(const char* name) const;

private:
    const char* Find(const char* name) const noexcept;

    const char** mPairs; // name, value, name, value, ..., null
};

class OutsideXmlReader
{
public:
    enum class Outcome
    {
        Parsed,          // the whole document was well-formed and the handler saw all of it
        NotWellFormed,   // not XML, an undefined entity, an unknown encoding, no root element
        TooLarge,        // over Limits::maxBytes (nothing parsed)
        TooDeep,         // an element nested deeper than Limits::maxDepth
        TooManyAttributes, // an element with more than Limits::maxAttributes attributes
        DoctypeRefused,  // a document type declaration (internal subsets and entities never run)
        StoppedByHandler,// the handler's StartElement returned false
        Aborted          // the abort flag was set
    };

    struct Limits
    {
        size_t maxBytes = size_t(1) << 20;
        /** Deepest element allowed; the root element has depth 0. */
        int maxDepth = 32;
        /** Most attributes of one element. The parser reads a whole start tag, however long,
            before anyone sees it, so a tag with a million attributes would cost seconds and
            hundreds of megabytes before the abort flag or any handler could stop it; such a
            document is refused by a scan of the bytes before parsing. Every element the
            system reads has a few dozen at most. */
        int maxAttributes = kDefaultMaxAttributes;
    };

    static constexpr int kDefaultMaxAttributes = 256;

    /** What the caller does with the document. Called on the parsing thread, in document order. */
    class Handler
    {
    public:
        virtual ~Handler() = default;
        /** An element starts (depth 0 = root). Return false to stop the parse. */
        virtual bool StartElement(int depth, const char* name, const XmlAttributes& attributes)
        {
            juce::ignoreUnused(depth, name, attributes);
            return true;
        }
        virtual void EndElement(int depth, const char* name) { juce::ignoreUnused(depth, name); }
        /** Character data (UTF-8, not terminated) directly inside the element at depth; one run
            of text may arrive in several calls. */
        virtual void Text(int depth, const char* text, int length) { juce::ignoreUnused(depth, text, length); }
    };

    /** Parses size bytes at data (UTF-8, or UTF-16 with a byte-order mark, or the encoding the
        XML declaration names where expat knows it) into handler. Before parsing, one pass over
        the bytes counts the attributes of each tag (the "=" signs outside quoted values, so
        a tag-like run inside a comment or CDATA section counts too); more than
        limits.maxAttributes in one gives TooManyAttributes. abortFlag, when given, is polled
        during that pass, before the parse and at every element. Memory use is bounded by the
        input and what the handler keeps. Any thread. */
    static Outcome Parse(const void* data, size_t size, Handler& handler, const Limits& limits,
                         const std::atomic<bool>* abortFlag = nullptr);

    /** Readable name of an outcome, for logs and test output. */
    static const char* GetOutcomeName(Outcome outcome) noexcept;
};
} // namespace Calliven::Common
