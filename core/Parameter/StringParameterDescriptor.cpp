// Calliven::StringParameterDescriptor.

#include "Parameter/StringParameterDescriptor.h"

#include "Util/StringUtil.h"

namespace Calliven
{
StringParameterDescriptor::StringParameterDescriptor(const char* name, int maxLength)
    : ServerParameterDescriptor(name), mMaxLength(maxLength)
{
}

bool StringParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    if (!value.IsString())
        return true;
    const std::string text = value.GetString();
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = StringUtil::Utf8CharacterLength(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

void StringParameterDescriptor::ClipValue(ParameterValue& value) const
{
    if (mMaxLength <= 0 || !value.IsString())
        return;
    const std::string text = value.GetString();
    if (text.size() <= static_cast<size_t>(mMaxLength))
        return;
    // Cut before a UTF-8 character that would not fit whole: a partial character makes the
    // text invalid UTF-8, and stored messages holding it can no longer be read.
    size_t cut = static_cast<size_t>(mMaxLength);
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut = static_cast<size_t>(mMaxLength); // not UTF-8 there: the plain byte cut
    value.Set(text.substr(0, cut));
}

} // namespace Calliven
