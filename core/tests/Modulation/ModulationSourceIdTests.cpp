// Dense modulation source ids and their stored form: every id of the layout survives a
// round trip, the fixed cases, stored data with output indexes that name no output, and the
// stored message's bytes.
#include "SubRate/Modulation/ModulationSource.pb.h"
#include "SubRate/Modulation/ModulationSourceId.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace Calliven;

TEST(ModulationSourceIds, EveryIdOfTheLayoutSurvivesStorage)
{
    for (ModulationSourceId id = 0; id <= kMaxModulationSourceId; ++id)
    {
        // Ids 5 and 277 are holes in the layout. Both are stored as type 0, which reads back as id
        // 0, so neither can make the round trip.
        if (id == 5 || id == 277)
            continue;
        const int type = ConvertModuluationSourceIdToStorage(id);
        const int outputIndex = GetModulationSourceOutputIndex(id);
        // A real source stored as type 0 would come back as Off. This check names that cause
        // before the round trip below fails for it.
        EXPECT_TRUE(id == 0 || type != 0) << id << " stored as Off";
        EXPECT_EQ(ConvertModuluationSourceIdFromStorage(type, outputIndex), id)
            << id << " stored as " << type;
    }
}

TEST(ModulationSourceIds, StoredFormOfTheLayoutsEdges)
{
    struct Case
    {
        ModulationSourceId mId;
        int mType;
        int mOutputIndex;
    };
    // The rows sit at the ends of the runs, where an offset slips first. Single-output runs shift
    // by a constant, as 6 to 124 become 1 to 119. Four-output blocks divide the distance from
    // their first id: 332 - 318 = 14, so type 1000 + 14 / 4 = 1003 and output 14 % 4 = 2. The type
    // blocks do not follow id order: ids from 586 use 30000, ids from 714 use 20000.
    const Case cases[] = {
        {0, 0, 0},       {1, 265, 0},     {4, 277, 0},     {5, 0, 0},       {6, 1, 0},       {124, 119, 0},
        {125, 128, 0},   {243, 246, 0},   {258, 269, 0},   {259, 400, 0},   {270, 411, 0},   {276, 505, 0},
        {277, 0, 0},     {278, 506, 0},   {280, 600, 0},   {311, 631, 0},   {317, 312, 0},   {318, 1000, 0},
        {319, 1000, 1},  {332, 1003, 2},  {444, 1031, 2},  {445, 1031, 3},  {446, 313, 0},   {449, 313, 3},
        {453, 314, 3},   {454, 315, 0},   {458, 10000, 0}, {586, 30000, 0}, {713, 30031, 3}, {714, 20000, 0},
        {841, 20031, 3}, {842, 40000, 0}, {969, 40031, 3}, {-1, 0, 0},      {970, 40032, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ConvertModuluationSourceIdToStorage(c.mId), c.mType) << c.mId;
        EXPECT_EQ(GetModulationSourceOutputIndex(c.mId), c.mOutputIndex) << c.mId;
    }
}

TEST(ModulationSourceIds, IdsFarOutsideTheLayout)
{
    // A selector's value comes from outside; no id may overflow the arithmetic.
    struct Case
    {
        ModulationSourceId mId;
        int mOutputIndex;
        int mType;
    };
    // The block that starts at id 842 has no upper end here, so the largest ids still divide by
    // four. INT_MAX - 842 = 2147482805 leaves remainder 1, hence output 1, and each id below it
    // steps the remainder back to 0 and then 3. Negative ids give type 0 and output 0.
    const Case cases[] = {
        {INT_MAX, 1, 40000 + (INT_MAX - 842) / 4},
        {INT_MAX - 1, 0, 40000 + (INT_MAX - 843) / 4},
        {INT_MAX - 2, 3, 40000 + (INT_MAX - 844) / 4},
        {INT_MIN, 0, 0},
        {-1, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(GetModulationSourceOutputIndex(c.mId), c.mOutputIndex) << c.mId;
        EXPECT_EQ(ConvertModuluationSourceIdToStorage(c.mId), c.mType) << c.mId;
    }
}

TEST(ModulationSourceIds, StoredPairsThatNameNoSourceReadAsOff)
{
    struct Case
    {
        int mType;
        int mOutputIndex;
        ModulationSourceId mId;
    };
    // Type 40032 still reads as id 970, yet 49999 reads as 0, so reading ends somewhere between
    // them although storing has no such end.
    const Case cases[] = {
        {1031, 2, 444},
        {30031, 3, 713},
        {313, 3, 449},
        {40032, 0, 970}, // unbounded last block
        {30032, 0, 0},
        {700, 0, 0},
        {15000, 0, 0},
        {17500, 2, 0},
        {19999, 0, 0},
        {412, 0, 0},
        {499, 0, 0},
        {632, 0, 0},
        {699, 0, 0},
        {247, 0, 0},
        {-1, 0, 0},
        {50000, 0, 0},
        {49999, 0, 0},
        {9999, 0, 0},
        {1032, 0, 0},
        {INT_MAX, 3, 0},
        {INT_MIN, 0, 0},
        // Single-output types ignore the output index.
        {265, 7, 1},
        {1, -5, 6},
        {400, 3, 259},
        // Four-output types accept only outputs 0..3.
        {1000, -5, 0},
        {313, 7, 0},
        {313, -1, 0},
        {40000, -1, 0},
        {40000, 4, 0},
        {10000, INT_MIN, 0},
        {30000, INT_MAX, 0},
        {1031, 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConvertModuluationSourceIdFromStorage(c.mType, c.mOutputIndex), c.mId)
            << "(" << c.mType << ", " << c.mOutputIndex << ")";
    // The whole gap below type 20000 must read as Off, not only the samples above. ASSERT stops at
    // the first bad type instead of printing up to 5000 failures.
    for (int type = 15000; type <= 19999; ++type)
        ASSERT_EQ(ConvertModuluationSourceIdFromStorage(type, 0), 0) << type;
}

TEST(ModulationSourceIds, StoredMessageOfId332)
{
    VellProtocolMessage::ModulationSource stored;
    stored.set_type(ConvertModuluationSourceIdToStorage(332));
    stored.set_output_index(GetModulationSourceOutputIndex(332));
    const std::string bytes = stored.SerializeAsString();
    // Type 1003 is 7 * 128 + 107, so its varint is 0xeb (107 with the continuation bit) and then
    // 0x07. The bytes 0x08 and 0x10 are the tags of varint fields 1 and 2, so renumbering the
    // fields breaks existing stored data and this check.
    EXPECT_EQ(bytes, std::string("\x08\xeb\x07\x10\x02", 5)); // type 1003, output_index 2

    VellProtocolMessage::ModulationSource read;
    ASSERT_TRUE(read.ParseFromString(bytes));
    EXPECT_EQ(ConvertModuluationSourceIdFromStorage(read.type(), read.output_index()), 332);
}
