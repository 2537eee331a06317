// The settings file's check before the framework reads it; see UserSettingsFile.h.
#include "UserSettingsFile.h"

#include "Network/OutsideXmlReader.h"
#include "SmallFile.h"

#include <cstring>
#include <string>

namespace Calliven::Common
{
namespace
{
// Accepts any well-formed document (the limits do the checking).
class AnyDocument : public OutsideXmlReader::Handler
{
};

// Whether the framework's own reader may be given value: each time it saves the settings it
// parses every value that starts (after white space) with "<" as a document of its own, with
// no limit on nesting and with entities that may refer to themselves, and keeps what it finds
// as a child element of the value's element. Such a value must be a well-formed document, with
// no document type, shallow enough that the file it is saved in passes this check again.
bool IsSafeValue(const juce::String& value)
{
    if (!value.trimStart().startsWithChar('<'))
        return true;
    const std::string bytes = value.toStdString();
    AnyDocument document;
    OutsideXmlReader::Limits limits;
    limits.maxBytes = kMaxUserSettingsBytes;
    limits.maxDepth = kMaxUserSettingsDepth - 2; // saved under the root and the value's element
    return OutsideXmlReader::Parse(bytes.data(), bytes.size(), document, limits) == OutsideXmlReader::Outcome::Parsed;
}

// Accepts the framework's settings layout: a PROPERTIES root whose children's values (the val
// attribute, or the text directly inside) the framework can parse again when it saves.
class SettingsLayout : public OutsideXmlReader::Handler
{
public:
    bool StartElement(int depth, const char* name, const XmlAttributes& attributes) override
    {
        if (depth == 0)
            mRootIsProperties = std::strcmp(name, "PROPERTIES") == 0;
        else if (depth == 1)
        {
            if (++mValues > kMaxUserSettingsValues)
                mTooManyValues = true;
            mText.clear();
            if (!IsSafeValue(attributes.Get("val")))
                mUnsafeValue = true;
        }
        return mRootIsProperties && !mUnsafeValue && !mTooManyValues;
    }

    void Text(int depth, const char* text, int length) override
    {
        if (depth == 1)
            mText.append(text, static_cast<size_t>(length));
    }

    void EndElement(int depth, const char*) override
    {
        if (depth == 1 && !IsSafeValue(juce::String::fromUTF8(mText.data(), static_cast<int>(mText.size()))))
            mUnsafeValue = true;
    }

    bool mRootIsProperties = false;
    bool mUnsafeValue = false;
    bool mTooManyValues = false;

private:
    std::string mText;
    size_t mValues = 0;
};

// The reasons below are parts of the translated sentence of DescribeForUser, so each is
// translated with it; sizes are always given in the same units, through one function.
juce::String SizeText(juce::int64 bytes)
{
    return juce::File::descriptionOfSizeInBytes(bytes);
}

juce::String DescribeOutcome(OutsideXmlReader::Outcome outcome)
{
    switch (outcome)
    {
    case OutsideXmlReader::Outcome::TooDeep:
        return juce::translate("its elements are nested more than $depth deep")
            .replace("$depth", juce::String(kMaxUserSettingsDepth));
    case OutsideXmlReader::Outcome::TooManyAttributes:
        return juce::translate("an element in it has more than $count attributes")
            .replace("$count", juce::String(OutsideXmlReader::Limits().maxAttributes));
    case OutsideXmlReader::Outcome::DoctypeRefused:
        return juce::translate("it holds a document type declaration");
    case OutsideXmlReader::Outcome::StoppedByHandler:
        return juce::translate("it is not a settings file");
    case OutsideXmlReader::Outcome::TooLarge:
        return juce::translate("it is larger than $limit")
            .replace("$limit", SizeText(juce::int64(kMaxUserSettingsBytes)));
    case OutsideXmlReader::Outcome::Parsed:
    case OutsideXmlReader::Outcome::NotWellFormed:
    case OutsideXmlReader::Outcome::Aborted:
        break;
    }
    return juce::translate("it is not well-formed XML");
}

// Why the file cannot be used, or empty when it can.
juce::String FindProblem(const juce::File& file, bool& absent)
{
    absent = false;
    const auto contents = Platform::ReadSmallRegularFile(file.getFullPathName().toStdString(), kMaxUserSettingsBytes);
    switch (contents.status)
    {
    case Platform::SmallFileStatus::Missing:
        absent = true;
        return {};
    case Platform::SmallFileStatus::NotRegularFile:
        // The kinds ("a folder", "a named pipe", ...) are in the translation table too.
        return juce::translate("it is $kind, not a file")
            .replace("$kind", juce::translate(juce::String(contents.detail)));
    case Platform::SmallFileStatus::TooLarge:
        return juce::translate("it is $size, more than the $limit a settings file may have")
            .replace("$size", SizeText(static_cast<juce::int64>(contents.size)))
            .replace("$limit", SizeText(juce::int64(kMaxUserSettingsBytes)));
    case Platform::SmallFileStatus::Unreadable:
        // The system's own reason stays as the system gives it.
        return juce::translate("it could not be read ($reason)").replace("$reason", juce::String(contents.detail));
    case Platform::SmallFileStatus::Read:
        break;
    }
    // An empty file holds nothing to keep; the framework reads it as no settings.
    if (contents.bytes.empty())
        return {};
    SettingsLayout layout;
    OutsideXmlReader::Limits limits;
    limits.maxBytes = kMaxUserSettingsBytes;
    limits.maxDepth = kMaxUserSettingsDepth;
    const auto outcome = OutsideXmlReader::Parse(contents.bytes.data(), contents.bytes.size(), layout, limits);
    if (layout.mTooManyValues)
        return juce::translate("it holds more than $count values")
            .replace("$count", juce::String(static_cast<int>(kMaxUserSettingsValues)));
    if (layout.mUnsafeValue)
        return juce::translate(
                   "a value in it is XML that is not well-formed, nested more than $depth deep or with a document type")
            .replace("$depth", juce::String(kMaxUserSettingsDepth - 2));
    if (outcome == OutsideXmlReader::Outcome::Parsed && layout.mRootIsProperties)
        return {};
    return DescribeOutcome(outcome);
}
} // namespace

juce::String UserSettingsCheck::DescribeForUser(const juce::File& settingsFile) const
{
    const auto quoted = [](const juce::File& file) { return "\"" + file.getFullPathName() + "\""; };
    const auto what = juce::translate("The settings file $file could not be used: $problem.")
                          .replace("$file", quoted(settingsFile))
                          .replace("$problem", problem);
    switch (verdict)
    {
    case Verdict::MovedAside:
        return what + "\n\n"
               + juce::translate("It was kept as $moved, and the settings start from their defaults.")
                     .replace("$moved", quoted(movedTo));
    case Verdict::Unusable:
        return what + "\n\n"
               + juce::translate("It was left where it is (it could not be moved aside: $reason). The settings start from their defaults and are not saved until it is removed.")
                     .replace("$reason", moveFailure);
    case Verdict::Absent:
    case Verdict::Sound:
        break;
    }
    return {};
}

UserSettingsCheck CheckUserSettingsFile(const juce::File& file)
{
    UserSettingsCheck check;
    bool absent = false;
    check.problem = FindProblem(file, absent);
    if (absent)
        return check;
    if (check.problem.isEmpty())
    {
        check.verdict = UserSettingsCheck::Verdict::Sound;
        return check;
    }
    std::string reason;
    const auto movedTo = Platform::MoveAside(file.getFullPathName().toStdString(), ".damaged", &reason);
    if (movedTo.empty())
    {
        check.verdict = UserSettingsCheck::Verdict::Unusable;
        check.moveFailure = juce::String(reason);
        return check;
    }
    check.verdict = UserSettingsCheck::Verdict::MovedAside;
    check.movedTo = juce::File(juce::String(movedTo));
    return check;
}
} // namespace Calliven::Common
