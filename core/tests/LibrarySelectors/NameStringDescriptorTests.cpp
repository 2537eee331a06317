// The shared name descriptor: its identity, names cut to 256 bytes without splitting a UTF-8
// character (a split character makes every stored message holding the name unreadable), the
// other string descriptors cut alike, a text that is not UTF-8 refused where it is set, and a
// master control's name stored and read back.
#include "Database/SoundListBase.h"
#include "Engine/Context.h"
#include "Parameter/NameStringParameterDescriptor.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorMasterControl.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace Calliven;

// Whether the bytes are well-formed UTF-8 (no stray continuation byte, no cut sequence, no
// overlong form, no surrogate, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size())
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        // Collects the code point from the lead byte's payload bits and six bits per following
        // byte. For e2 82 ac it goes 0x2, 0x82, 0x20AC.
        unsigned long code = 0;
        // Lead bytes C0 and C1 could only begin overlong two-byte forms, and F5 and up would
        // exceed U+10FFFF, so both fall through to the refusal.
        if (c < 0x80)
            length = 1, code = c;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2, code = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3, code = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4, code = c & 0x07;
        else
            return false;
        // Checked before the following bytes are read, which keeps the index inside the text.
        // "Caf\xc3" stops here: position 3 plus length 2 is 5, but there are 4 bytes.
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
        {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone cannot rule these out. ed a0 80 has a valid shape but decodes to
        // 0xD800, a surrogate, and a three-byte form below 0x800 should have been shorter.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

std::string Repeat(const std::string& unit, size_t bytes)
{
    // Appends whole units only, so the result may be shorter than asked: two-byte units within 299
    // bytes give 298. The unit must not be empty, or the loop never ends.
    std::string text;
    while (text.size() + unit.size() <= bytes)
        text += unit;
    return text;
}

TEST(NameString, TheSharedInstanceIsANameStringOf256Bytes)
{
    const NameStringParameterDescriptor& name = NameStringParameterDescriptor::Instance;
    EXPECT_STREQ(name.GetName(), "Name String");
    EXPECT_EQ(name.GetParameterType(), ParameterDescriptor::TypeString);
    EXPECT_EQ(name.GetMaxTextLength(), 256);
    EXPECT_TRUE(name.AllowUndo());
    // Shown and parsed as they are.
    for (const std::string& text : {std::string(""), std::string(" Pad 1 "), std::string("Caf\xc3\xa9"), std::string(400, 'n')})
    {
        // The 400-byte text passes through both conversions whole. The length limit is applied by
        // ClipValue, not here.
        EXPECT_EQ(name.ConvertTextToValue(text).GetString(), text);
        EXPECT_EQ(name.ConvertValueToText(ParameterValue(text)), text);
    }
}

TEST(NameString, ALongNameIsCutWithoutSplittingACharacter)
{
    const std::string euro = "\xe2\x82\xac";         // 3 bytes
    const std::string eAcute = "\xc3\xa9";           // 2 bytes
    const std::string note = "\xf0\x9d\x84\x9e";     // 4 bytes
    struct Case
    {
        const char* what;
        std::string text;
        size_t expectedBytes;
    };
    // Each expected size is the largest whole number of characters within 256 bytes. Three-byte
    // characters give 85 * 3 = 255, one byte plus two-byte characters 1 + 127 * 2 = 255, and two
    // bytes plus four-byte characters 2 + 63 * 4 = 254.
    const Case cases[] = {
        {"300 bytes of three-byte characters", Repeat(euro, 300), 255},
        {"a 300-byte ASCII name", std::string(300, 'a'), 256},
        {"two-byte characters ending on the limit", Repeat(eAcute, 300), 256},
        {"one byte, then two-byte characters across the limit", "a" + Repeat(eAcute, 299), 255},
        {"four-byte characters ending on the limit", Repeat(note, 300), 256},
        {"two bytes, then four-byte characters across the limit", "ab" + Repeat(note, 298), 254},
        {"exactly 256 bytes stay whole", std::string(256, 'z'), 256},
        {"a short name stays whole", "Lead " + euro, 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ParameterValue value(c.text);
        NameStringParameterDescriptor::Instance.ClipValue(value);
        const std::string cut = value.GetString();
        EXPECT_EQ(cut.size(), c.expectedBytes);
        // The result must be a prefix of the original, so a cut may only drop bytes from the end
        // and never replace them.
        EXPECT_EQ(c.text.compare(0, cut.size(), cut), 0);
        EXPECT_TRUE(IsValidUtf8(cut));
    }
    // Bytes that are no UTF-8 are cut at the byte limit.
    ParameterValue stray(std::string(300, '\x80'));
    // Such a text has no character start to back up to. Stepping back over continuation bytes
    // without a limit would leave nothing of it.
    NameStringParameterDescriptor::Instance.ClipValue(stray);
    EXPECT_EQ(stray.GetString().size(), 256u);
}

TEST(NameString, SoundListNotesAreCutAlike)
{
    ParameterValue value(Repeat("\xe2\x82\xac", 1500));
    SoundListBase::GetNotesParameterDescriptor().ClipValue(value);
    // 1023 is 341 whole characters of three bytes; one more would need 1026. The notes thus have a
    // larger limit than names but follow the same rule.
    EXPECT_EQ(value.GetString().size(), 1023u);
    EXPECT_TRUE(IsValidUtf8(value.GetString()));
}

TEST(NameString, ATextThatIsNotUtf8IsRefusedWhereItIsSetSoTheStoredFormStillReadsBack)
{
    // Every reader refuses a stored text that is not UTF-8, and an undo record of the object
    // (its buffer) is read as any stored form: such a text is not taken in the first place.
    Context context;
    Context::RootObject root(context, "Generator");
    RhythmicStepGeneratorMasterControl master("Master Control", false);
    root.AddChildObject(&master);
    RhythmicStepGeneratorMasterControl copy("Master Control", false);
    root.AddChildObject(&copy);
    const std::string good = "Lead \xe2\x82\xac";
    // This valid name is the baseline: each refused text below must leave it in place.
    master.GetNameParameter().SetValue(ParameterValue(good), Object::InternalImmediate);
    struct Case
    {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"a character cut short", "Caf\xc3"},
        {"a byte never in UTF-8", "\xff"},
        {"a surrogate", "a\xed\xa0\x80"},
        {"an overlong form", "\xc0\xaf"},
        {"a lone continuation byte past the cut", std::string(300, '\x80')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The casts give both pointers one type, which the braced list needs before the loop can
        // deduce its element type.
        for (const ParameterDescriptor* descriptor :
             {static_cast<const ParameterDescriptor*>(&NameStringParameterDescriptor::Instance),
              static_cast<const ParameterDescriptor*>(&SoundListBase::GetNotesParameterDescriptor())})
        {
            EXPECT_FALSE(descriptor->IsValidValue(ParameterValue(c.text))) << descriptor->GetName();
            EXPECT_TRUE(descriptor->IsValidValue(ParameterValue(good))) << descriptor->GetName();
        }
        // The refusal raises no error here; it shows only in the parameter keeping its previous
        // value.
        master.GetNameParameter().SetValue(ParameterValue(c.text), Object::InternalImmediate);
        EXPECT_EQ(master.GetNameParameter().GetValue().GetString(), good);
        std::string bytes;
        // A full write and read proves the stored form stays readable after the refusal, which
        // checking the parameter alone would not show.
        ASSERT_TRUE(master.WriteToBuffer(bytes));
        ASSERT_TRUE(copy.ReadFromBuffer(bytes)) << StorableObjectBase::GetLastReadError();
        EXPECT_EQ(copy.GetNameParameter().GetValue().GetString(), good);
    }
}

TEST(NameString, AMasterControlsLongNameIsStoredAndReadBack)
{
    Context context;
    Context::RootObject root(context, "Generator");
    RhythmicStepGeneratorMasterControl master("Master Control", false);
    root.AddChildObject(&master);
    // Sharing this very instance is what gives the master control's name the 256-byte limit tested
    // below.
    EXPECT_EQ(master.GetNameParameter().GetParameterDescriptor(), &NameStringParameterDescriptor::Instance);

    master.GetNameParameter().SetValue(ParameterValue(Repeat("\xe2\x82\xac", 300)), Object::InternalImmediate);
    // SetValue itself applies the cut, with no separate ClipValue call: 300 bytes of three-byte
    // characters become 85 characters, or 255 bytes.
    const std::string name = master.GetNameParameter().GetValue().GetString();
    EXPECT_EQ(name.size(), 255u);
    std::string bytes;
    ASSERT_TRUE(master.WriteToBuffer(bytes));

    RhythmicStepGeneratorMasterControl copy("Master Control", false);
    root.AddChildObject(&copy);
    ASSERT_TRUE(copy.ReadFromBuffer(bytes));
    // Compared with the name after the cut, not the 300 bytes passed in, since only the shortened
    // form was ever stored.
    EXPECT_EQ(copy.GetNameParameter().GetValue().GetString(), name);
}
} // namespace
