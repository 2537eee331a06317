// The modulation context's resolution of ids, source selectors (stored form, moves, update
// requests, records), the source descriptors, and routings (contribution, cost, intensity
// scaling, stored form, hostile stored bytes, evaluation on the running sub-rate thread).
#include "RoutingTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/Modulation/Modulation.h"
#include "SubRate/Modulation/ModulationSource.pb.h"
#include "../Support/WaitUntil.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** An outer context without sources of its own, as the parent of the test root. */
class OuterContext : public ModulationContext
{
public:
    static constexpr ContextDescription kDescription{"Modulation Source Outer", "Modulation Target Outer"};
    explicit OuterContext(Context* context) : ModulationContext(context, nullptr, &kDescription) {}
    Object* GetModulationContextOwnerObject() override { return nullptr; }
    ModulationSource* GetModulationSourceInContext(ModulationSourceId id) override
    {
        if (id == 714)
            return &mSource;
        return 330 <= id && id <= 333 ? &mPerformanceModulator : nullptr; // performance modulator 3
    }
    CountingSource mSource{1, ModulationSourceCategoryEG};
    CountingSource mPerformanceModulator{4, ModulationSourceCategoryLFO};
};

class RoutingTest : public ::testing::Test
{
protected:
    RoutingTest() { root.AddChildObject(&owner); }
    ~RoutingTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    Modulation& AddRouting(ModulationSourceId id, int intensity)
    {
        const int index = owner.mLevel.GetNumChildObjects();
        EXPECT_EQ(owner.mLevel.CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
        auto* routing = dynamic_cast<Modulation*>(owner.mLevel.GetMutableChildObject(index));
        routing->GetSourceSelector().SetValue(ParameterValue(id), Object::InternalImmediate);
        routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
        return *routing;
    }

    Context context;
    OuterContext outer{&context};
    TestContextRoot root{context, "Root", &outer};
    ParameterOwner owner{"Owner"};
    TestVoiceVector voices{&context};
};

TEST_F(RoutingTest, ContextResolvesBuiltInsDirectlyAndOwnIdsAlongTheChain)
{
    EXPECT_EQ(ModulationContext::GetBuiltInModulationSource(0), ModulationSourceOff::GetInstance());
    EXPECT_EQ(root.GetModulationSource(0), ModulationSourceOff::GetInstance());
    EXPECT_EQ(root.GetModulationSource(4), ModulationSourceConstantMax::GetInstance());
    EXPECT_EQ(root.GetModulationSource(5), nullptr);
    EXPECT_NE(root.GetModulationSource(256), nullptr);
    EXPECT_EQ(root.GetModulationSource(313), ModulationSourceRandom1Unipolar::GetInstance());
    EXPECT_EQ(root.GetModulationSourceOwnerContext(256), nullptr);

    // 587 is output 1 of member 0: only when that member has an output 1.
    EXPECT_EQ(root.GetModulationSource(587), nullptr);
    CountingSource& single = root.AddMember(0, 1);
    EXPECT_EQ(root.GetModulationSource(586), &single);
    EXPECT_EQ(root.GetModulationSource(587), nullptr);
    CountingSource& four = root.AddMember(0, 4);
    EXPECT_EQ(root.GetModulationSource(587), &four);
    EXPECT_EQ(root.GetModulationSourceOwnerContext(587), &root);

    // 714 is past the root's block: the parent answers.
    EXPECT_EQ(root.GetModulationSource(714), &outer.mSource);
    EXPECT_EQ(root.GetModulationSourceOwnerContext(714), &outer);
    EXPECT_EQ(outer.GetModulationSource(587), nullptr);
    EXPECT_EQ(root.GetModulationSourceObject(970), nullptr);
    EXPECT_EQ(root.GetMaxModulationSourceId(), 713);
}

TEST_F(RoutingTest, SelectorRecallAddsTheDefaultOutputOnlyToFourOutputBlocks)
{
    root.AddMember(0);
    ModulationSourceSelector selector("Source", &root, -1);
    struct Case
    {
        int type;
        int outputIndex;
        int defaultOutput;
        ModulationSourceId expected;
    };
    const Case cases[] = {
        {30000, 2, 0, 588}, {30000, 0, 3, 589}, {30000, 0, 0, 586},
        {265, 0, 1, 1},     // Tempo stays Tempo
        {300, 0, 1, 2},     // Performance Note Count stays itself
        {265, 3, 0, 1},     // a stored index on a single-output source is ignored
        {30000, 7, 0, 0},   // no such output: Off
        {30000, 0, -2, 0},  // nor a negative default
        {277, 0, 0, 4},     // Constant Max
    };
    for (const Case& c : cases)
    {
        VellProtocolMessage::ModulationSource message;
        message.set_type(c.type);
        message.set_output_index(c.outputIndex);
        selector.SetValue(ParameterValue(313), Object::InternalImmediate); // something else first
        selector.RecallModulationSource(message, c.defaultOutput);
        EXPECT_EQ(selector.GetSourceId(), c.expected) << c.type << "/" << c.outputIndex << "/" << c.defaultOutput;
    }

    VellProtocolMessage::ModulationSource stored;
    selector.SetValue(ParameterValue(589), Object::InternalImmediate);
    selector.StoreModulationSource(stored);
    EXPECT_EQ(stored.type(), 30000);
    EXPECT_EQ(stored.output_index(), 3);
}

TEST_F(RoutingTest, SelectorsFollowTheirModulatorToANewIndex)
{
    CountingSource& member = root.AddMember(0);
    root.AddMember(2);
    ModulationSourceSelector a("A", &root, -1), b("B", &root, -1);
    a.SetValue(ParameterValue(589), Object::InternalImmediate);
    b.SetValue(ParameterValue(586), Object::InternalImmediate);
    EXPECT_EQ(member.mSelectors.GetCount(), 2);
    EXPECT_EQ(a.GetCachedSource(), &member);

    member.mSelectors.HandleSourceIndexChanged(586, 2, 4);
    EXPECT_EQ(a.GetSourceId(), 597);
    EXPECT_EQ(b.GetSourceId(), 594);
    EXPECT_EQ(member.mSelectors.GetCount(), 0); // they now point at member 2
    EXPECT_EQ(root.mMembers[2]->mSelectors.GetCount(), 2);

    // Already at the new place: only an update request (nothing to do with a cached source).
    root.mMembers[2]->mSelectors.HandleSourceIndexChanged(586, 2, 4);
    EXPECT_EQ(b.GetSourceId(), 594);
    EXPECT_FALSE(b.IsUpdateRequested());
}

TEST_F(RoutingTest, SourceDescriptorsValidateNameAndGroupIds)
{
    root.AddMember(0, 4, ModulationSourceCategoryEG);
    root.AddMember(1, 4, ModulationSourceCategoryLFO);
    const ModulationSourceParameterDescriptor* all = root.GetAllSourcesDescriptor();
    const FilteredModulationSourceParameterDescriptor* eg = root.GetFilteredSourceDescriptor(ModulationSourceCategoryEG);
    EXPECT_STREQ(eg->GetName(), "Modulation Source Patch EG");
    EXPECT_EQ(root.GetFilteredSourceDescriptor(5), nullptr);

    for (int id : {0, 5, 260, 586, 714})
        EXPECT_TRUE(all->IsValidValue(ParameterValue(id))) << id;
    for (int id : {970, 594, 317, -1})
        EXPECT_FALSE(all->IsValidValue(ParameterValue(id))) << id;

    EXPECT_TRUE(eg->IsValidValue(ParameterValue(0)));
    EXPECT_TRUE(eg->IsValidValue(ParameterValue(586)));
    EXPECT_TRUE(eg->IsValidValue(ParameterValue(714))); // the outer context's EG
    EXPECT_FALSE(eg->IsValidValue(ParameterValue(590))); // an LFO
    EXPECT_FALSE(eg->IsValidValue(ParameterValue(600))); // nothing there

    EXPECT_EQ(all->ConvertValueToText(ParameterValue(600)), "Unused");
    EXPECT_EQ(all->ConvertValueToText(ParameterValue(4)), "Constant Max");
    EXPECT_EQ(all->GetMaxValue(), 713);
    struct Group
    {
        int id;
        int group;
    };
    for (const Group& g : {Group{6, 0}, Group{140, 0}, Group{8, 3}, Group{130, 4}, Group{2, 2}, Group{253, 2},
                           Group{300, 1}, Group{0, 0}, Group{586, 0}})
        EXPECT_EQ(all->GetValueGroupForParameterValue(ParameterValue(g.id)), g.group) << g.id;
    EXPECT_STREQ(all->GetValueGroupName(1), "Macro Modifiers");
    EXPECT_EQ(all->ConvertValueToStorage(ParameterValue(5)), ParameterValue(0));
}

TEST_F(RoutingTest, SelectorsOfACategoryAreSwitchedOffWhenTheirSourceChangesKind)
{
    CountingSource& member = root.AddMember(0, 4, ModulationSourceCategoryEG);
    ModulationSourceSelector eg("EG Input", &root, ModulationSourceCategoryEG);
    eg.SetValue(ParameterValue(586), Object::InternalImmediate);
    eg.SetValue(ParameterValue(4), Object::InternalImmediate); // Constant Max is no EG: refused
    EXPECT_EQ(eg.GetSourceId(), 586);
    member.mCategory = ModulationSourceCategoryLFO;
    member.mSelectors.Validate();
    EXPECT_EQ(eg.GetSourceId(), 0);
    EXPECT_EQ(member.mSelectors.GetCount(), 0);
}

TEST_F(RoutingTest, OuterSourceChangesReachTheInnerSourceLists)
{
    struct Counter : ParameterDescriptor::Listener
    {
        void ParameterDescriptorChanged(const ParameterDescriptor*) override { ++mCalls; }
        int mCalls = 0;
    } inner, eg;
    root.GetAllSourcesDescriptor()->AddListener(&inner);
    root.GetFilteredSourceDescriptor(ModulationSourceCategoryEG)->AddListener(&eg);
    outer.RefreshModulationSourceDescriptors();
    EXPECT_EQ(inner.mCalls, 1);
    EXPECT_EQ(eg.mCalls, 1); // the filtered lists listen to the outer scope too
    root.RefreshModulationSourceDescriptors();
    EXPECT_EQ(inner.mCalls, 2);
    EXPECT_EQ(eg.mCalls, 2);
    root.GetAllSourcesDescriptor()->RemoveListener(&inner);
    root.GetFilteredSourceDescriptor(ModulationSourceCategoryEG)->RemoveListener(&eg);
}

TEST_F(RoutingTest, UpdateRequestsAreRetriedAfterADropAndOneIsInFlight)
{
    ModulationSourceSelector selector("Source", &root, -1);
    root.AddChildObject(&selector);
    // A new selector is at 0 (Off) with nothing cached yet.
    EXPECT_EQ(selector.GetCachedSource(), nullptr);

    // Fill the shared ring so the request's post is dropped.
    EditTransactionFifo* fifo = context.GetEditTransactionFifo();
    int filled = 0;
    while (fifo->AddWriteTransactionForObjectID(0, [] {}))
        ++filled;
    EXPECT_EQ(filled, EditTransactionFifo::kMaxSlotIndex);
    selector.RequestUpdateSource();
    EXPECT_FALSE(selector.IsUpdateRequested()); // dropped: the flag is clear for the next try
    EXPECT_EQ(context.PumpEditThread(), filled);

    selector.RequestUpdateSource();
    EXPECT_TRUE(selector.IsUpdateRequested());
    selector.RequestUpdateSource(); // in flight: nothing more is posted
    EXPECT_EQ(context.PumpEditThread(), 1);
    EXPECT_EQ(selector.GetCachedSource(), ModulationSourceOff::GetInstance());
    EXPECT_FALSE(selector.IsUpdateRequested());
    selector.RequestUpdateSource(); // cached: nothing to ask for
    EXPECT_FALSE(selector.IsUpdateRequested());

    // A request for a selector deleted before the edit thread runs it does nothing.
    {
        ModulationSourceSelector gone("Gone", &root, -1);
        root.AddChildObject(&gone);
        gone.RequestUpdateSource(); // id 0 resolves to Off, not cached yet
        EXPECT_TRUE(gone.IsUpdateRequested());
    }
    EXPECT_EQ(context.PumpEditThread(), 0);
    root.RemoveChildObject(root.GetIndexOfChildObject(&selector), 1, false);
}

TEST_F(RoutingTest, RecordRestoresOnlySelectorsAtTheRecordedPaths)
{
    CountingSource& member = root.AddMember(0);
    Modulation& first = AddRouting(587, 10);
    Modulation& second = AddRouting(587, 20);
    std::unique_ptr<ModulationSourceSelectorRecord> record(member.mSelectors.CreateRecord(&context));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetId(), 587);
    EXPECT_EQ(record->GetPaths(), (std::vector<std::string>{"|Root|Owner|Level|0|Source", "|Root|Owner|Level|1|Source"}));
    member.mSelectors.SelectOff();
    EXPECT_EQ(first.GetSourceSelector().GetSourceId(), 0);
    EXPECT_EQ(member.mSelectors.GetCount(), 0);
    EXPECT_EQ(member.mSelectors.CreateRecord(&context), nullptr);

    // The first path now names another kind of object: it counts as missing.
    ModulationSourceSelectorRecord wrongKind(&context, 587, {"|Root|Owner|Level|0|Intensity", second.GetSourceSelector().GetFullPath()});
    EXPECT_FALSE(wrongKind.Restore());
    EXPECT_EQ(first.GetIntensity().GetValue(), ParameterValue(10));
    EXPECT_EQ(second.GetSourceSelector().GetSourceId(), 587);
    EXPECT_TRUE(record->Restore());
    EXPECT_EQ(first.GetSourceSelector().GetSourceId(), 587);
}

TEST_F(RoutingTest, RoutingContributionCostAndIntensityModulation)
{
    CountingSource& member = root.AddMember(0);
    member.mValue = FloatVectorBase(0.5f);
    Modulation& off = AddRouting(0, 100);
    EXPECT_EQ(off.GetVoiceSubRateCostEstimate(), 0);
    const FloatVectorBase none = off.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(1.0f));
    EXPECT_EQ(none[0], 0.0f);

    Modulation& routing = AddRouting(4, 80); // Constant Max, 0.8
    EXPECT_EQ(routing.GetVoiceSubRateCostEstimate(), 200);
    EXPECT_FLOAT_EQ(routing.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(1.0f))[0], 0.8f);
    routing.GetIntensityModSourceSelector().SetValue(ParameterValue(586), Object::InternalImmediate);
    EXPECT_FLOAT_EQ(routing.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(1.0f))[2], 0.4f);
    EXPECT_FLOAT_EQ(routing.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(0.5f))[3], 0.2f);

    // Sources that resolve to nothing contribute nothing. (A modulator owner switches its
    // selectors off before it deletes a source; here they re-resolve to nothing.)
    root.AddMember(1);
    Modulation& unresolved = AddRouting(590, 80);
    EXPECT_FLOAT_EQ(unresolved.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(1.0f))[0], 0.8f);
    auto removed0 = std::move(root.mMembers[0]);
    auto removed1 = std::move(root.mMembers[1]);
    routing.GetIntensityModSourceSelector().UpdateSource();
    unresolved.GetSourceSelector().UpdateSource();
    removed0.reset();
    removed1.reset();
    EXPECT_EQ(routing.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(1.0f))[1], 0.0f);
    EXPECT_EQ(unresolved.CalculateImpl(&owner.mLevel, &voices, FloatVectorBase(1.0f))[0], 0.0f);
    EXPECT_EQ(unresolved.GetSourceSelector().GetCachedSource(), nullptr);
    EXPECT_EQ(unresolved.GetVoiceSubRateCostEstimate(), 200);

    // Context of targets: built-in sources give the outermost, a member source its owner.
    EXPECT_EQ(off.GetAvailableTargetContext(), &outer);
    root.AddMember(0);
    routing.GetIntensityModSourceSelector().UpdateSource();
    EXPECT_EQ(routing.GetAvailableTargetContext(), &root);
}

/** A member source with its own value in each of its four outputs, so that a routing read
    through another output than its id names gives another sum. */
class RoutingTestPerOutputSource : public CountingSource
{
public:
    RoutingTestPerOutputSource() : CountingSource(4, ModulationSourceCategoryLFO) {}
    FloatVectorBase GetValueVector(const ModulationSourceData*, int outputIndex) const override
    {
        return mOutputs[static_cast<std::size_t>(outputIndex & 3)];
    }
    std::array<FloatVectorBase, 4> mOutputs;
};

/** The four lanes' bit patterns as text, so that -0, NaN payloads and the last bit count. */
std::string RoutingTestLaneBits(const FloatVectorBase& value)
{
    std::string text;
    for (int lane = 0; lane < 4; ++lane)
    {
        const float f = value[lane];
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        char word[12];
        std::snprintf(word, sizeof word, "%08x ", static_cast<unsigned>(bits));
        text += word;
    }
    return text;
}

TEST_F(RoutingTest, RoutingSumGivesTheBitsOfEachRoutingsOwnContributionInOrder)
{
    // Member 0 has four distinct outputs (586..589 are its outputs 0..3), with lanes of far
    // apart magnitudes so that the order of the additions shows in the last bits; member 2
    // (594) goes away after its routings chose it, so it resolves to nothing; member 3 (598)
    // is replaced after its routings chose it, so their cached source is empty until the
    // edit thread fills it. 313 and 315 are the unipolar and bipolar random sources, 4 is
    // Constant Max, 330 and 331 outputs of a source of the outer context.
    auto perOutput = std::make_unique<RoutingTestPerOutputSource>();
    perOutput->mOutputs = {
        FloatVectorBase(1.0e7f, -0.0f, 3.0f, 1.0e-39f), FloatVectorBase(-1.0e7f, 0.3f, -0.7f, 1.0f),
        FloatVectorBase(0.1f, 1.0e-3f, -5.0e6f, 2.5f), FloatVectorBase(0.5f, -0.25f, 1.0e-38f, -1.0e-38f)};
    root.mMembers[0] = std::move(perOutput);
    root.AddMember(1).mValue = FloatVectorBase(-1.0f, 0.7f, -0.3f, 0.0f);
    outer.mPerformanceModulator.mValue = FloatVectorBase(0.25f, 0.125f, -0.5f, 1.0f);
    VoiceVectorModulationValues random;
    random.mRandom[0] = FloatVectorBase(0.1f, 0.9f, 0.5f, 0.0f);
    random.mRandom[2] = FloatVectorBase(-1.0f, 0.75f, -0.3f, 1.0f);
    voices.mModulationValues = &random;

    struct Routed
    {
        ModulationSourceId source;
        int intensity;
        ModulationSourceId intensitySource;
    };
    const std::vector<Routed> kinds = {
        {586, 150, 0},  {587, -37, 0}, {588, 200, 0}, {589, -200, 0},   {4, 80, 0},
        {313, 55, 0},   {315, -90, 0}, {330, 13, 0},  {590, 33, 0},     {0, 100, 0},
        {594, 70, 0},   {598, -45, 0}, {586, 80, 4},  {587, -120, 315}, {588, 60, 594},
        {4, -200, 586}, {589, 0, 0},   {313, 1, 598}, {315, 199, 0},    {0, 50, 586},
    };
    std::vector<Routed> all;
    for (int r = 0; r < ParameterBase::kMaxNumModulations; ++r)
        all.push_back({kinds[static_cast<std::size_t>(r) % kinds.size()].source, (r * 37) % 401 - 200,
                       kinds[static_cast<std::size_t>(r) % kinds.size()].intensitySource});
    const struct
    {
        const char* name;
        std::vector<Routed> routings;
    } cases[] = {
        {"no routing", {}},
        {"one member output", {{587, 150, 0}}},
        {"each output of a member, in both directions",
         {{586, 150, 0}, {587, -37, 0}, {588, 200, 0}, {589, -200, 0}}},
        {"unipolar, bipolar, constant and outer sources",
         {{4, 80, 0}, {313, 55, 0}, {315, -90, 0}, {330, 13, 0}, {331, -170, 0}}},
        {"off, missing and not yet cached sources", {{590, 33, 0}, {0, 100, 0}, {594, 70, 0}, {598, -45, 0}}},
        {"intensity sources, one missing and one not yet cached",
         {{586, 80, 4}, {587, -120, 315}, {588, 60, 594}, {4, -200, 586}, {313, 1, 598}, {0, 50, 586}}},
        {"every kind", kinds},
        {"the most routings a parameter holds", all},
    };

    IntParameter& level = owner.mLevel;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        root.AddMember(2);
        root.AddMember(3);
        std::vector<Modulation*> routings;
        for (const Routed& r : c.routings)
        {
            routings.push_back(&AddRouting(r.source, r.intensity));
            routings.back()->GetIntensityModSourceSelector().SetValue(ParameterValue(r.intensitySource),
                                                                      Object::InternalImmediate);
            ASSERT_EQ(routings.back()->GetSourceSelector().GetSourceId(), r.source);
            ASSERT_EQ(routings.back()->GetIntensityModSourceSelector().GetSourceId(), r.intensitySource);
        }
        // The selectors re-resolve while members 2 and 3 are away (still alive, as a modulator
        // owner keeps a source until its selectors have let go of it).
        const std::unique_ptr<CountingSource> gone = std::move(root.mMembers[2]);
        const std::unique_ptr<CountingSource> replaced = std::move(root.mMembers[3]);
        for (Modulation* routing : routings)
        {
            routing->GetSourceSelector().UpdateSource();
            routing->GetIntensityModSourceSelector().UpdateSource();
        }
        root.AddMember(3).mValue = FloatVectorBase(0.5f, -0.5f, 2.0f, -2.0f);

        // The parameter's sum first: the routings' own evaluation asks for empty caches to be
        // filled, which must not help the sum.
        const FloatVectorBase sum = level.GetModulationsSumNormalized(&voices);
        FloatVectorBase expected;
        for (const Modulation* routing : routings)
            expected += routing->CalculateImpl(&level, &voices, FloatVectorBase(1.0f));
        EXPECT_EQ(RoutingTestLaneBits(sum), RoutingTestLaneBits(expected));
        if (!c.routings.empty())
        {
            EXPECT_NE(RoutingTestLaneBits(expected), RoutingTestLaneBits(FloatVectorBase()))
                << "nothing summed";
        }
        level.DeleteChildObjects(0, level.GetNumChildObjects(), Object::InternalImmediate);
        context.PumpEditThread(); // the cache requests of empty selectors
    }
}

TEST_F(RoutingTest, RoutingStoresAndRecallsItsMessage)
{
    Modulation& routing = AddRouting(332, -55);
    routing.GetIntensityModSourceSelector().SetValue(ParameterValue(4), Object::InternalImmediate);
    routing.GetNotes().SetValue(ParameterValue("breath"), Object::InternalImmediate);
    VellProtocolMessage::Modulation message;
    routing.Store(message);
    EXPECT_EQ(message.source().type(), 1003);
    EXPECT_EQ(message.source().output_index(), 2);
    EXPECT_EQ(message.source_output_index(), 2);
    EXPECT_EQ(message.intensity().int_value(), -55);
    EXPECT_EQ(message.intensity_mod_source().type(), 277);
    EXPECT_EQ(message.notes(), "breath");

    Modulation& copy = AddRouting(0, 0);
    std::string bytes;
    ASSERT_TRUE(routing.WriteToBuffer(bytes));
    ASSERT_TRUE(copy.ReadFromBuffer(bytes));
    EXPECT_EQ(copy.GetSourceSelector().GetSourceId(), 332);
    EXPECT_EQ(copy.GetIntensity().GetValue(), ParameterValue(-55));
    EXPECT_EQ(copy.GetIntensityModSourceSelector().GetSourceId(), 4);
    EXPECT_EQ(copy.GetNotes().GetValue(), ParameterValue("breath"));

    // No source and no intensity: Off, and the intensity from an empty value.
    copy.Recall(VellProtocolMessage::Modulation());
    EXPECT_EQ(copy.GetSourceSelector().GetSourceId(), 0);
    EXPECT_EQ(copy.GetIntensity().GetValue(), ParameterValue(0));
    EXPECT_EQ(copy.GetNotes().GetValue(), ParameterValue(""));
}

TEST_F(RoutingTest, LongNotesAreCutToWholeCharactersAndReadBack)
{
    // 100 euro signs (3 bytes each): 256 bytes would end inside the 86th one, which made the
    // stored routing unreadable (its notes field must be valid UTF-8).
    std::string euros;
    for (int i = 0; i < 100; ++i)
        euros += "\xE2\x82\xAC";
    Modulation& routing = AddRouting(4, 10);
    routing.GetNotes().SetValue(ParameterValue(euros), Object::InternalImmediate);
    EXPECT_EQ(routing.GetNotes().GetValue().GetString(), euros.substr(0, 255));

    std::string bytes;
    ASSERT_TRUE(routing.WriteToBuffer(bytes));
    Modulation& copy = AddRouting(0, 0);
    google::protobuf::LogSilencer quiet;
    ASSERT_TRUE(copy.ReadFromBuffer(bytes));
    EXPECT_EQ(copy.GetNotes().GetValue().GetString(), euros.substr(0, 255));
    EXPECT_EQ(copy.GetSourceSelector().GetSourceId(), 4);
}

TEST_F(RoutingTest, RandomBytesEitherFailOrRecallInRange)
{
    Modulation& routing = AddRouting(4, 10);
    const auto* intensityDescriptor = routing.GetIntensity().GetParameterDescriptor();
    std::mt19937 random(21);
    int parsed = 0;
    google::protobuf::LogSilencer quiet; // random notes are often not UTF-8
    for (int round = 0; round < 3000; ++round)
    {
        std::string bytes(static_cast<std::size_t>(random() % 40), '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        if (round % 3 == 0)
        {
            // Mostly well-formed: random types and output indexes.
            VellProtocolMessage::Modulation message;
            message.mutable_source()->set_type(static_cast<int>(random() % 60000) - 5000);
            message.mutable_source()->set_output_index(static_cast<int>(random() % 12) - 4);
            message.set_source_output_index(static_cast<int>(random() % 12) - 4);
            message.mutable_intensity()->set_int_value(static_cast<int>(random()));
            bytes = message.SerializeAsString();
        }
        if (!routing.ReadFromBuffer(bytes))
            continue;
        ++parsed;
        const int id = routing.GetSourceSelector().GetSourceId();
        EXPECT_GE(id, 0);
        EXPECT_TRUE(id <= 713 || id == 970) << id;
        const int intensity = routing.GetIntensity().GetValue().GetInt();
        EXPECT_GE(intensity, intensityDescriptor->GetMinValue());
        EXPECT_LE(intensity, intensityDescriptor->GetMaxValue());
    }
    EXPECT_GT(parsed, 1000);
}

TEST_F(RoutingTest, RoutingsEvaluatedOnTheRunningSubrateThreadWhileEdited)
{
    root.mPauseForEdits = true; // child lists and synthesis values change between ticks
    CountingSource& member = root.AddMember(0);
    member.mValue = FloatVectorBase(0.25f);
    TickEvaluator ticks(context, {&owner.mLevel}, &voices);
    StartThreadsForEdits(context);
    for (int round = 0; round < 60; ++round)
    {
        AddRouting(round % 2 == 0 ? 4 : 586 + (round % 4), 10 * (round % 7));
        if (owner.mLevel.GetNumChildObjects() > 5)
            owner.mLevel.DeleteChildObjects(round % 3, 2, Object::InternalImmediate);
        if (auto* routing = dynamic_cast<Modulation*>(owner.mLevel.GetMutableChildObject(0)))
            routing->GetSourceSelector().SetValue(ParameterValue(586 + (round % 4)), Object::InternalImmediate);
        owner.mLevel.SetValue(ParameterValue(round - 30), Object::InternalImmediate);
    }
    const bool ticked = ticks.WaitForMoreTicks(5);
    StopThreadsForEdits(context);
    owner.mLevel.DeleteChildObjects(0, owner.mLevel.GetNumChildObjects(), Object::InternalImmediate);
    EXPECT_TRUE(ticked);
    EXPECT_FALSE(ticks.mOutOfRange.load());
}

TEST_F(RoutingTest, RoutingListsReplacedUnderAnUnpausedRootOutliveTheTickThatReadsThem)
{
    // Engine roots answer that edits need no pause: the routing lists of both parameters
    // are replaced (and their routings deleted) on this thread while the running tick walks
    // them. Every list and routing a tick has picked up must stay alive until it is done.
    root.mPauseForEdits = false;
    root.AddMember(0).mValue = FloatVectorBase(0.25f);
    std::atomic<int> ticks{0};
    std::atomic<bool> outOfRange{false};
    context.SetSubrateTickHandler([&] {
        // As an engine with 64 voice vectors does: each tick walks the lists many times.
        for (int vector = 0; vector < 64; ++vector)
            for (const IntParameter* parameter : {&owner.mLevel, &owner.mOther})
                for (int v : parameter->GetValueWithModulationsInteger(&voices))
                    if (v < -100 || v > 100)
                        outOfRange = true;
        ticks.fetch_add(1);
    });
    StartThreadsForEdits(context);
    const int target = ticks.load() + 120;
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    int rounds = 0;
    while (ticks.load() < target && std::chrono::steady_clock::now() < deadline)
    {
        IntParameter& parameter = rounds % 2 == 0 ? owner.mLevel : owner.mOther;
        ASSERT_EQ(parameter.CreateChildObjectsAt(0, 2, Object::InternalImmediate), 2);
        if (auto* routing = dynamic_cast<Modulation*>(parameter.GetMutableChildObject(0)))
            routing->GetSourceSelector().SetValue(ParameterValue(586), Object::InternalImmediate);
        if (parameter.GetNumChildObjects() > 4)
            parameter.DeleteChildObjects(rounds % 3, 2, Object::InternalImmediate);
        if (rounds % 5 == 0 && parameter.GetNumChildObjects() > 1)
            parameter.RearrangeChildObjects(
                [&] {
                    std::vector<int> order(static_cast<std::size_t>(parameter.GetNumChildObjects()));
                    for (std::size_t i = 0; i < order.size(); ++i)
                        order[i] = static_cast<int>(order.size() - 1 - i);
                    return order;
                }(),
                Object::InternalImmediate);
        ++rounds;
    }
    const bool ticked = ticks.load() >= target;
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    for (IntParameter* parameter : {&owner.mLevel, &owner.mOther})
        parameter->DeleteChildObjects(0, parameter->GetNumChildObjects(), Object::InternalImmediate);
    EXPECT_TRUE(ticked) << rounds << " rounds";
    EXPECT_FALSE(outOfRange.load());
}

/** A modulatable level whose modulation range the edit side switches between -10..10 and
    0..1000, refreshing the intensity range as an object index does when its group changes. */
class SwitchingRangeDescriptor : public BasicParameterDescriptor
{
public:
    SwitchingRangeDescriptor()
        : BasicParameterDescriptor("Switching", -1000, 1000, nullptr, TypeNumericInt, nullptr, true, false)
    {
    }
    int GetMinValueForModulation() const override { return mNarrow.load() ? -10 : 0; }
    int GetMaxValueForModulation() const override { return mNarrow.load() ? 10 : 1000; }
    void Switch()
    {
        mNarrow = !mNarrow.load();
        const_cast<ModulationIntensityParameterDescriptor*>(GetModulationIntensityDescriptor())->Refresh();
    }

    std::atomic<bool> mNarrow{true};
};

TEST_F(RoutingTest, IntensityRangeRefreshedOnTheEditSideIsReadWholeByTheTick)
{
    // A routing pulls the level far below its range: the tick clamps the sum into the
    // normalised bounds and scales by the magnitude, giving -10 in the narrow range and 0 in
    // the wide one. Bounds of one range with the magnitude of the other give -1000.
    SwitchingRangeDescriptor descriptor;
    IntParameter level("Switched", &descriptor, 0);
    owner.AddChildObject(&level);
    root.AddMember(0).mValue = FloatVectorBase(1.0f);
    ASSERT_EQ(level.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    auto* routing = dynamic_cast<Modulation*>(level.GetMutableChildObject(0));
    ASSERT_NE(routing, nullptr);
    routing->GetSourceSelector().SetValue(ParameterValue(586), Object::InternalImmediate);
    routing->GetIntensity().SetValue(ParameterValue(-20), Object::InternalImmediate);
    ASSERT_EQ(level.GetValueWithModulationsInteger(&voices)[0], -10);

    std::atomic<int> ticks{0};
    std::atomic<int> torn{0};
    context.SetSubrateTickHandler([&] {
        for (int vector = 0; vector < 64; ++vector) // as for 64 voice vectors
            for (int v : level.GetValueWithModulationsInteger(&voices))
                if (v != -10 && v != 0)
                    torn.fetch_add(1);
        ticks.fetch_add(1);
    });
    StartThreadsForEdits(context);
    const int target = ticks.load() + 120;
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    int switches = 0;
    while (ticks.load() < target && std::chrono::steady_clock::now() < deadline)
    {
        descriptor.Switch();
        ++switches;
    }
    const bool ticked = ticks.load() >= target;
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    level.DeleteChildObjects(0, level.GetNumChildObjects(), Object::InternalImmediate);
    owner.RemoveChildObject(owner.GetIndexOfChildObject(&level), 1, false);
    EXPECT_TRUE(ticked) << switches << " switches";
    EXPECT_EQ(torn.load(), 0) << "lanes from a half-refreshed range, over " << switches << " switches";
}
} // namespace
} // namespace Calliven::Testing
