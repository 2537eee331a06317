// The controller defaults table: the five controllers with defaults, the all-zero rest and
// the shared entry for numbers outside 0..127, and the instance pointer after deletion (also
// by the shutdown registry).
#include "MIDI/ControlChangeDescriptorTable.h"

#include <gtest/gtest.h>

using namespace Calliven;

TEST(ControlChangeDescriptorTable, HoldsTheRestingValues)
{
    const ControlChangeDescriptorTable* table = ControlChangeDescriptorTable::GetInstance();
    ASSERT_NE(table, nullptr);
    for (int controller = 0; controller < 128; ++controller)
    {
        const ControlChangeDescriptor& entry = table->GetDescriptor(controller);
        ControlChangeDescriptor expected{0, 0.0f, 0.0f};
        // The two float defaults are stored on their own and do not follow from the integer:
        // controllers 10 and 16 both rest at 64, yet their unipolar defaults are 0.5 and 0.
        if (controller == 7 || controller == 11)
            expected = {127, 1.0f, 1.0f};
        else if (controller == 10)
            expected = {64, 0.5f, 0.0f};
        else if (controller == 16 || controller == 17)
            expected = {64, 0.0f, 0.0f};
        // Exact comparison works for the floats because 0, 0.5 and 1 have exact binary forms.
        EXPECT_EQ(entry.mDefaultValue, expected.mDefaultValue) << controller;
        EXPECT_EQ(entry.mUnipolarDefault, expected.mUnipolarDefault) << controller;
        EXPECT_EQ(entry.mBipolarDefault, expected.mBipolarDefault) << controller;
    }
    // Compares addresses, since an all-zero entry inside the table would have equal fields. 128
    // and -1 are the first numbers past either end.
    for (int controller : {128, -1, 1000, -1000})
        EXPECT_EQ(&table->GetDescriptor(controller), &ControlChangeDescriptorTable::DefaultDescriptor)
            << controller;
    EXPECT_EQ(ControlChangeDescriptorTable::DefaultDescriptor.mDefaultValue, 0);
    EXPECT_EQ(ControlChangeDescriptorTable::DefaultDescriptor.mUnipolarDefault, 0.0f);
    EXPECT_EQ(ControlChangeDescriptorTable::DefaultDescriptor.mBipolarDefault, 0.0f);
}

TEST(ControlChangeDescriptorTable, DeletionClearsTheInstance)
{
    // The destructor has to reset the instance pointer, or the next GetInstance() would return the
    // deleted table.
    delete ControlChangeDescriptorTable::GetInstance();
    ControlChangeDescriptorTable* fresh =
        ControlChangeDescriptorTable::GetInstance(); // a dangling pointer would crash
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetDescriptor(7).mDefaultValue, 127);
    EXPECT_EQ(ControlChangeDescriptorTable::GetInstanceIfExists(), fresh);

    DeletedAtShutdown::DeleteAllInstances(); // as at application shutdown
    // GetInstance() would create a new table here, so the lookup that does not create one is used.
    // From the line above on, fresh must not be used.
    EXPECT_EQ(ControlChangeDescriptorTable::GetInstanceIfExists(), nullptr);
}
