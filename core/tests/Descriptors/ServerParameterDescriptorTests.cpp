// Engine-side descriptors: registration and ids, static construction whatever the link
// order, integer clipping and conversion, modulation-intensity ranges, fixed string lists,
// string and object-id descriptors, and the fan-out of changes to engine contexts.

#include "StaticDescriptors.h"

#include "Engine/Context.h"
#include "Engine/ContextManager.h"
#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/DecimalNumberParameterTextConverter.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ObjectIdParameterDescriptor.h"
#include "Parameter/ParameterDescriptorMap.h"
#include "Parameter/StringParameterDescriptor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Calliven;
using DescriptorTestSupport::GetStaticAnswers;

namespace
{
// Checks how descriptors register themselves, force values into their range, convert them to text
// and storage and back, derive the range of their modulation intensity and report changes. The
// tests of clipping, intensities and notification build their integer descriptors here, with null
// for the converter so that the shared default is used. The registry tests work on static
// descriptors instead, and their exact ids depend on what the program has registered before them.
// Clipping changes a value in place, so the tests clip a copy where they still need the input.
BasicParameterDescriptor MakeLevel(int min, int max, bool canModulate = false)
{
    return BasicParameterDescriptor("Level", min, max, nullptr, ParameterDescriptor::TypeNumericInt, nullptr,
                                    canModulate, true);
}

// Counts calls without looking at the descriptor, so one type serves both as a descriptor's own
// listener and as the listener a context is added with.
class CountingListener : public ParameterDescriptor::Listener
{
public:
    void ParameterDescriptorChanged(const ParameterDescriptor*) override { ++mChanged; }
    int mChanged = 0;
};
} // namespace

TEST(DescriptorRegistry, StaticDescriptorsWorkWhateverTheLinkOrder)
{
    const auto& answers = GetStaticAnswers();
    EXPECT_GE(answers.levelId, ParameterDescriptorMap::kFirstID);
    // The id noted in the answers must still be the id the descriptor reports now; a registry
    // built a second time, or ids given out again, would make the two differ.
    EXPECT_EQ(answers.levelId, DescriptorTestSupport::sStaticLevel.GetId());
    EXPECT_TRUE(answers.registryHadLevel);
    EXPECT_EQ(answers.levelText, "100") << "clipped, then through the shared decimal converter";
    EXPECT_EQ(answers.levelFromText, -42);
    EXPECT_EQ(answers.switchText, "On");
    EXPECT_EQ(answers.intensityName, "Static Level Modulation Intensity");
}

TEST(DescriptorRegistry, IdsAreUniqueAndNeverReused)
{
    ParameterDescriptorMap* map = ParameterDescriptorMap::GetInstance();
    // The set drops duplicates, so a size of 4 proves that the four ids differ, the intensity's
    // own id among them.
    std::set<std::uint64_t> ids = {DescriptorTestSupport::sStaticLevel.GetId(),
                                   DescriptorTestSupport::sStaticLevel.GetModulationIntensityDescriptor()->GetId(),
                                   DescriptorTestSupport::sStaticSwitch.GetId(),
                                   ObjectIdParameterDescriptor::sInstance.GetId()};
    EXPECT_EQ(ids.size(), 4u);
    // The set is ordered, so its first element is the smallest id. This holds as long as one of
    // these four is the first descriptor the program registers; another static descriptor
    // registered earlier would take that id.
    EXPECT_EQ(*ids.begin(), ParameterDescriptorMap::kFirstID) << "the first registered descriptor gets id 2";

    // Kept outside the block because the descriptor it belongs to is gone when the id is looked up
    // again.
    std::uint64_t destroyedId = 0;
    {
        StringParameterDescriptor first("First", 0);
        StringParameterDescriptor second("Second", 0);
        // Consecutive ids rely on nothing else being registered between the two constructions.
        EXPECT_EQ(second.GetId(), first.GetId() + 1);
        EXPECT_EQ(map->Get(first.GetId()), &first);
        destroyedId = second.GetId();
    }
    // Destruction takes the descriptor out of the map, so the old id finds null and not a dangling
    // pointer.
    EXPECT_EQ(map->Get(destroyedId), nullptr);
    StringParameterDescriptor later("Later", 0);
    // The count goes on after the destroyed descriptor; its id stays unused, so an id kept from
    // earlier cannot come to mean another descriptor.
    EXPECT_EQ(later.GetId(), destroyedId + 1);
}

TEST(IntParameterDescriptor, ClipsConvertsAndStores)
{
    const BasicParameterDescriptor level = MakeLevel(-10, 10);
    struct Case
    {
        ParameterValue in;
        int clipped;
        bool valid;
    };
    // Text and floats are not converted: 3.7f clips to 0, not 3. They still count as valid,
    // because validity is judged on the integer reading, and 0 lies within -10..10.
    for (const Case& c : {Case{ParameterValue(5), 5, true}, Case{ParameterValue(11), 10, false},
                          Case{ParameterValue(-11), -10, false}, Case{ParameterValue("long text"), 0, true},
                          Case{ParameterValue(3.7f), 0, true}})
    {
        SCOPED_TRACE(c.in.ToString());
        ParameterValue v(c.in);
        level.ClipValue(v);
        EXPECT_EQ(v.GetType(), ParameterValue::Int32Type);
        EXPECT_EQ(v.GetInt(), c.clipped);
        EXPECT_EQ(level.IsValidValue(c.in), c.valid);
    }
    // Clipping gives a whole number of every kind, the integer's own or 0 brought into range:
    // 0 for a range around it, the minimum for a range above it.
    const BasicParameterDescriptor above = MakeLevel(10, 20);
    const std::string longText(80, '7');
    // None of these is a 32-bit integer, so even the 64-bit 5 and the text "12" are read as 0 and
    // not as their number. The range 10..20 then lifts that 0 to 10.
    for (const ParameterValue& in : {ParameterValue(), ParameterValue(5LL), ParameterValue(std::nanf("")),
                                     ParameterValue(-1e30f), ParameterValue("12"), ParameterValue(longText),
                                     ParameterValue(Poco::UUID("01234567-89ab-cdef-0123-456789abcdef"))})
    {
        SCOPED_TRACE(in.ToString());
        for (const auto& [descriptor, expected] :
             {std::pair<const BasicParameterDescriptor*, int>{&level, 0},
              std::pair<const BasicParameterDescriptor*, int>{&above, 10}})
        {
            ParameterValue v(in);
            descriptor->ClipValue(v);
            EXPECT_EQ(v.GetType(), ParameterValue::Int32Type);
            EXPECT_EQ(v.GetInt(), expected);
        }
    }
    // Both ends belong to the range: 10 and 20 stay, one step outside moves to the nearer end, and
    // the extremes of int do the same without wrapping.
    for (const auto& [in, expected] :
         {std::pair<int, int>{15, 15}, {10, 10}, {20, 20}, {9, 10}, {21, 20}, {INT_MIN, 10}, {INT_MAX, 20}})
    {
        ParameterValue v(in);
        above.ClipValue(v);
        EXPECT_EQ(v.GetType(), ParameterValue::Int32Type);
        EXPECT_EQ(v.GetInt(), expected) << in;
    }
    // Each conversion clips by itself, so a caller need not clip first: 99 parses to 10, -99 shows
    // as -10, and 12 is stored as 10.
    EXPECT_EQ(level.ConvertTextToValue("99").GetInt(), 10);
    EXPECT_EQ(level.ConvertValueToText(ParameterValue(-99)), "-10");
    EXPECT_EQ(level.ConvertValueToStorage(ParameterValue(12)).GetInt(), 10);
    EXPECT_EQ(level.ConvertValueFromStorage(ParameterValue(-12)).GetInt(), -10);
    EXPECT_TRUE(level.ShouldSmooth());
    EXPECT_FALSE(level.CanModulate());
    // Built with the same last argument as the level above, which is smoothed; the toggle type
    // alone makes the difference.
    const BasicParameterDescriptor toggle("Toggle", 0, 1, nullptr, ParameterDescriptor::TypeToggle, nullptr, false, true);
    EXPECT_FALSE(toggle.ShouldSmooth()) << "only integer kinds are smoothed";
}

TEST(ModulationIntensity, RangeFollowsTheTargetsModulationRange)
{
    // The span is 60 + 850 = 910, the furthest that modulation can have to move a value from one
    // end to the other.
    const BasicParameterDescriptor target = MakeLevel(-850, 60);
    struct Case
    {
        // 0 means no limit. Another limit can narrow the span but not widen it: 100 gives 100,
        // while 2000 stays at 910.
        int rangeLimit;
        int bound;
    };
    for (const Case& c : {Case{0, 910}, Case{100, 100}, Case{2000, 910}, Case{910, 910}})
    {
        SCOPED_TRACE(c.rangeLimit);
        ModulationIntensityParameterDescriptor intensity(&target, nullptr, nullptr, 7, c.rangeLimit);
        // The magnitude is the larger distance of the two ends from zero, max(850, 60) = 850, and
        // does not depend on the limit. Dividing by it puts the target's ends at -1 and 60 / 850,
        // about 0.07.
        EXPECT_EQ(intensity.GetMagnitude(), 850);
        EXPECT_DOUBLE_EQ(intensity.GetScale(), 1.0 / 850);
        EXPECT_EQ(intensity.GetMinValue(), -c.bound);
        EXPECT_EQ(intensity.GetMaxValue(), c.bound);
        EXPECT_FLOAT_EQ(intensity.GetNormalizedMin(), -1.0f);
        EXPECT_FLOAT_EQ(intensity.GetNormalizedMax(), static_cast<float>(60.0 / 850));
        EXPECT_EQ(intensity.GetDefaultValue(), 7);
        EXPECT_STREQ(intensity.GetName(), "Level Modulation Intensity");
        EXPECT_EQ(intensity.GetTextConverter(), target.GetTextConverter());
        EXPECT_TRUE(intensity.ShouldSmooth());
        EXPECT_FALSE(intensity.CanModulate());
    }

    // A range of 0..0 has magnitude 0. The scale must then be 0, as 1 / 0 would put infinity or
    // NaN into the normalised ends.
    const BasicParameterDescriptor flat = MakeLevel(0, 0);
    ModulationIntensityParameterDescriptor none(&flat, nullptr, nullptr, 0, 0);
    EXPECT_EQ(none.GetScale(), 0.0);
    EXPECT_EQ(none.GetNormalizedMin(), 0.0f);
    EXPECT_EQ(none.GetNormalizedMax(), 0.0f);

    // The span here is 2^32 - 1, which no 32-bit int can hold.
    const BasicParameterDescriptor full = MakeLevel(INT32_MIN, INT32_MAX);
    ModulationIntensityParameterDescriptor wide(&full, nullptr, nullptr, 0, 0);
    EXPECT_EQ(wide.GetMaxValue(), INT32_MAX) << "a span beyond 32 bits saturates instead of wrapping";
    // The range stays symmetric, so the minimum is -INT32_MAX, one above INT32_MIN, whose negation
    // would overflow.
    EXPECT_EQ(wide.GetMinValue(), -INT32_MAX);

    // Built as modulatable, the level supplies an intensity descriptor of its own, with the span 5
    // + 5 = 10 as its maximum.
    const BasicParameterDescriptor owner = MakeLevel(-5, 5, true);
    ASSERT_NE(owner.GetModulationIntensityDescriptor(), nullptr);
    EXPECT_TRUE(owner.CanModulate());
    EXPECT_EQ(owner.GetModulationIntensityDescriptor()->GetMaxValue(), 10);
}

namespace
{
/** A level whose modulation reaches further than its own range. */
class WideModulationLevel : public BasicParameterDescriptor
{
public:
    WideModulationLevel()
        : BasicParameterDescriptor("Wide", 0, 850, nullptr, TypeNumericInt, nullptr, true, false)
    {
    }
    // While the base constructor runs, a virtual call reaches the base version and not this one.
    // The intensity can therefore show 1000 only if it asks for the modulation range after
    // construction; a range fixed in the base constructor would stay at 850.
    int GetMaxValueForModulation() const override { return 1000; }
};
} // namespace

TEST(ModulationIntensity, TheOwnersModulationRangeOverridesAreUsed)
{
    const WideModulationLevel level;
    const ModulationIntensityParameterDescriptor* intensity = level.GetModulationIntensityDescriptor();
    ASSERT_NE(intensity, nullptr);
    EXPECT_EQ(intensity->GetMaxValue(), 1000) << "not the 850 of the range itself";
    EXPECT_EQ(intensity->GetMinValue(), -1000);
    // The modulation range is 0..1000 here, so span and magnitude are both 1000 and the upper end
    // normalises to exactly 1.
    EXPECT_EQ(intensity->GetMagnitude(), 1000);
    EXPECT_EQ(intensity->GetNormalizedMax(), 1.0f);
}

TEST(FixedStringList, ShowsAndFindsTexts)
{
    static const char* const kTexts[] = {"Off", "On"};
    const FixedStringListParameterDescriptor onOff("Switch", kTexts, 2, nullptr, true, 0);
    struct Case
    {
        int value;
        const char* text;
    };
    // An index outside the list gives an empty text; it is neither clipped to the nearest entry
    // nor read past the array.
    for (const Case& c : {Case{0, "Off"}, Case{1, "On"}, Case{2, ""}, Case{-1, ""}})
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(onOff.ConvertValueToText(ParameterValue(c.value)), c.text);
    }
    EXPECT_EQ(onOff.ConvertTextToValue("On").GetInt(), 1);
    EXPECT_EQ(onOff.ConvertTextToValue("on").GetInt(), 0) << "compared byte for byte";
    // A list starting at index 1 never parses to an index below it.
    static const char* const kLengths[] = {"Off", "1/4", "1/2"};
    // The last argument is the lowest index allowed. "Off" sits at index 0 and so parses to 1, the
    // same result as for unknown text, while "1/2" keeps its index 2, counted from the start of
    // the array.
    const FixedStringListParameterDescriptor lengths("Lengths", kLengths, 3, nullptr, false, 1);
    EXPECT_EQ(lengths.ConvertTextToValue("Off").GetInt(), 1);
    EXPECT_EQ(lengths.ConvertTextToValue("unknown").GetInt(), 1);
    EXPECT_EQ(lengths.ConvertTextToValue("1/2").GetInt(), 2);
    // The length of the longest entry, "Off".
    EXPECT_EQ(onOff.GetMaxTextLength(), 3);
    EXPECT_EQ(onOff.GetMinValue(), 0);
    EXPECT_EQ(onOff.GetMaxValue(), 1);
    EXPECT_EQ(onOff.GetParameterType(), ParameterDescriptor::TypeStringList);
    EXPECT_FALSE(onOff.ShouldSmooth());
    ASSERT_NE(onOff.GetModulationIntensityDescriptor(), nullptr);
    // An intensity is an amount, not a choice from the list, so 1 shows as a number and not as
    // "On".
    EXPECT_EQ(onOff.GetModulationIntensityDescriptor()->ConvertValueToText(ParameterValue(1)), "1");
}

TEST(StringAndObjectIdDescriptors, CutTextsAndShowIdsInHex)
{
    const StringParameterDescriptor eight("Note", 8);
    const StringParameterDescriptor unlimited("Note", 0);
    ParameterValue text("twenty characters!!!");
    // Copied before the first clip, which shortens its argument in place.
    ParameterValue whole(text);
    eight.ClipValue(text);
    unlimited.ClipValue(whole);
    // The limit of 8 cuts after "twenty c", the space included; a limit of 0 means none.
    EXPECT_EQ(text.GetString(), "twenty c");
    EXPECT_EQ(whole.GetString(), "twenty characters!!!");
    // A character that does not fit whole is left out; bytes that are not UTF-8 are cut plainly.
    for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
             {"abcdef\xC3\xA9z", "abcdef\xC3\xA9"},          // two-byte character fits
             {"abcdefg\xC3\xA9", "abcdefg"},                  // two-byte character split
             {"ab\xF0\x9F\x8E\xB9\xE2\x82\xAC", "ab\xF0\x9F\x8E\xB9"}, // four-byte fits, three-byte split
             {"\x80\x80\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80\x80\x80\x80"}})
    {
        ParameterValue clipped(input);
        eight.ClipValue(clipped);
        EXPECT_EQ(clipped.GetString(), expected);
    }
    // Clipping by a string descriptor shortens texts but leaves a number as it is.
    ParameterValue number(5);
    eight.ClipValue(number);
    EXPECT_EQ(number.GetInt(), 5);
    EXPECT_EQ(eight.GetMaxTextLength(), 8);
    EXPECT_EQ(eight.ConvertValueToText(eight.ConvertTextToValue("abc")), "abc");

    const ObjectIdParameterDescriptor& ids = ObjectIdParameterDescriptor::sInstance;
    EXPECT_STREQ(ids.GetName(), "Object ID");
    // Ids are written in upper-case hex and read in lower case too; text that is no hex number
    // gives 0.
    EXPECT_EQ(ids.ConvertValueToText(ParameterValue(255LL)), "FF");
    EXPECT_EQ(ids.ConvertTextToValue("ff").GetInt64(), 255);
    EXPECT_EQ(ids.ConvertTextToValue("ff").GetType(), ParameterValue::Int64Type);
    EXPECT_EQ(ids.ConvertTextToValue("xyz").GetInt64(), 0);
    // The 64 bits are shown as unsigned, so -1 becomes sixteen F digits with no minus sign.
    EXPECT_EQ(ids.ConvertValueToText(ParameterValue(-1LL)), "FFFFFFFFFFFFFFFF");
}

TEST(DescriptorNotification, ReachesEnabledContextsOnlyWhenAsked)
{
    const BasicParameterDescriptor target = MakeLevel(-10, 10);
    ModulationIntensityParameterDescriptor intensity(&target, nullptr, nullptr, 0, 0);
    CountingListener own;
    CountingListener enabled;
    CountingListener disabled;
    // This listener sits on the descriptor itself and hears each refresh; the other two are
    // reached through the contexts they are added with.
    intensity.AddListener(&own);
    Context first;
    Context second;
    ContextManager* manager = ContextManager::GetInstance();
    // The last argument says whether the context is enabled. The second one is added disabled and
    // must hear nothing throughout.
    manager->AddContext(&first, &enabled, true);
    manager->AddContext(&second, &disabled, false);

    intensity.Refresh();
    EXPECT_EQ(own.mChanged, 1);
    EXPECT_EQ(enabled.mChanged, 0) << "contexts hear nothing until the descriptor asks for it";

    // From here a refresh goes to the enabled contexts as well as to the descriptor's own
    // listeners.
    intensity.SetNotifyContexts(true);
    intensity.Refresh();
    EXPECT_EQ(own.mChanged, 2);
    EXPECT_EQ(enabled.mChanged, 1);
    EXPECT_EQ(disabled.mChanged, 0);

    // The manager is shared and outlives this test, so the local contexts must be taken out before
    // they are destroyed. Notification is still switched on at the next refresh, so an unchanged
    // count shows that the removal worked.
    manager->RemoveContext(&first);
    manager->RemoveContext(&second);
    intensity.Refresh();
    EXPECT_EQ(enabled.mChanged, 1);
    // Declared after the descriptor, the listener is destroyed first, so it leaves the list while
    // both still exist.
    intensity.RemoveListener(&own);
}
