// Meter descriptors: ranges against the engine limits and the CPU budget, texts, and the
// peak-level table; the system and activity-monitor instances found in the registry.

#include "Engine/CpuInfo.h"
#include "Engine/SynthLimits.h"
#include "SubRate/Meters/SystemMeters.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Calliven;


// Entries are levels in hundredths of a decibel, with index 8192 as 0 dB, so doubling the index
// adds about 602. The index is the linear peak.
TEST(PeakLevelMeterTable, KnownEntriesAndMonotone)
{
    const auto& table = PeakLevelMeterParameterDescriptor::GetMeterValueTable();
    // Zero has no logarithm, so the first entry holds the floor of the meter's range instead.
    EXPECT_EQ(table[0], -9600);
    EXPECT_EQ(table[1], -7827) << "20 log10(1/8192) = -78.27 dB";
    EXPECT_EQ(table[8192], 0);
    EXPECT_EQ(table[16384], 602);
    // The formula would give about 1204 here, so the entry shows that the table is capped at the
    // descriptor's maximum of 1200.
    EXPECT_EQ(table[32767], 1200);
    // Equal neighbours are allowed, because near the top one index step is far less than a
    // hundredth of a decibel. The assertion ends the test at the first wrong pair instead of
    // reporting thousands.
    for (int i = 1; i < PeakLevelMeterParameterDescriptor::kTableSize; ++i)
        ASSERT_LE(table[i - 1], table[i]) << i;
    std::vector<std::int32_t> rebuilt(PeakLevelMeterParameterDescriptor::kTableSize);
    // Builds into a buffer owned by the test, which must have room for kTableSize entries, and the
    // result has to match the shared table entry for entry.
    PeakLevelMeterParameterDescriptor::BuildMeterValueTable(rebuilt.data());
    EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.end(), table.begin()));
}

TEST(MeterDescriptors, RangesUnitsAndSmoothing)
{
    struct Case
    {
        // A reference, so each row reads the real shared descriptor and not a copy.
        const ParameterDescriptor& descriptor;
        const char* name;
        int min;
        int max;
        const char* unit;
        bool smooth;
    };
    const Case cases[] = {
        {PeakLevelMeterParameterDescriptor::Instance, "Peak Level Meter", -9600, 1200, "dB", true},
        {VoiceCountMeterParameterDescriptor::TypicalInstance, "Voice Count Meter", 0, 96, "voices", false},
        {TarvikEquivalentVoiceCountMeterParameterDescriptor::TypicalInstance, "Tarvik Equivalent Voice Count Meter", 0,
         192, "voices", false},
        {VoiceVectorCountMeterParameterDescriptor::TypicalInstance, "Voice Vector Count Meter", 0, 24, "voice vectors",
         false},
        {StreamingBufferCountMeterParameterDescriptor::TypicalInstance, "Streaming Buffer Meter", 0, 96, "buffers",
         false},
        {DiskThroughputMeterParameterDescriptor::TypicalInstance, "Disk Throughput Meter", 0, 150000000, "bytes/sec",
         false},
        {AvailableStorageMeterParameterDescriptor::TypicalInstance, "Available Storage Meter", 0, 500000000, "KB",
         false},
        {SystemMeterDescriptors::GetEffectSlotMeter(), "Effect Slot Meter", 0, 136, "effects", false},
        {SystemMeterDescriptors::GetPatchSlotMeter(), "Patch Slot Meter", 0, 320, "patches", false},
        {SystemMeterDescriptors::GetMixerChannelMeter(), "Mixer Channels Meter", 0, 36, "mixer channels", false},
        {SystemMeterDescriptors::GetCpuTemperatureMeter(), "Cpu Temperature Meter", 0, 90000, "Celsius", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.descriptor.GetName(), c.name);
        EXPECT_EQ(c.descriptor.GetMinValue(), c.min);
        EXPECT_EQ(c.descriptor.GetMaxValue(), c.max);
        EXPECT_EQ(c.descriptor.GetUnitText(), c.unit);
        EXPECT_EQ(c.descriptor.ShouldSmooth(), c.smooth);
        EXPECT_EQ(c.descriptor.GetParameterType(), ParameterDescriptor::TypeNumericInt);
        EXPECT_FALSE(c.descriptor.CanModulate());
        // One step above the maximum must clip back to it, for example 97 to 96 for the voice
        // count. The largest maximum is 500000000, so adding one cannot overflow.
        ParameterValue over(c.max + 1);
        c.descriptor.ClipValue(over);
        EXPECT_EQ(over.GetInt(), c.max);
    }
    // Ties the literal 96 in the table above to the engine's limit, so changing one without the
    // other fails.
    EXPECT_EQ(VoiceCountMeterParameterDescriptor::TypicalInstance.GetMaxValue(), SynthLimits::GetMaxNumVoices());
    // The text is the raw value in hundredths without a decimal point, unlike the CPU temperature
    // and tempo, which are scaled for display.
    EXPECT_EQ(PeakLevelMeterParameterDescriptor::Instance.ConvertValueToText(ParameterValue(-602)), "-602");
}

TEST(MeterDescriptors, CpuTemperatureText)
{
    const ParameterDescriptor& temperature = SystemMeterDescriptors::GetCpuTemperatureMeter();
    // Values are thousandths of a degree, shown with two decimals: 45500 / 1000 gives 45.50.
    EXPECT_EQ(temperature.ConvertValueToText(ParameterValue(45500)), "45.50");
    EXPECT_EQ(temperature.ConvertValueToText(ParameterValue(0)), "0.00");
    EXPECT_EQ(temperature.ConvertValueToText(ParameterValue(90000)), "90.00");
    EXPECT_EQ(temperature.ConvertValueToText(ParameterValue(1.5f)), "0.00") << "not an integer";
}

TEST(MeterDescriptors, CpuUsageMaximumFollowsTheBudget)
{
    const CpuUsageMeterParameterDescriptor* usage[] = {&SystemMeterDescriptors::GetCpuUsageMeter(),
                                                       &ActivityMonitorDescriptors::GetCpuUsageMeter()};
    // This is one instance for the whole process, so a budget set here stays visible to later
    // tests until it is put back.
    CpuInfo* info = CpuInfo::GetInstance();
    ASSERT_NE(info, nullptr);
    // The budget goes up and then down again, so a maximum that was stored once, or only ever
    // grew, would fail.
    for (int budget : {0, 1200000, 4000})
    {
        SCOPED_TRACE(budget);
        info->SetCpuBudget(budget);
        for (const CpuUsageMeterParameterDescriptor* descriptor : usage)
        {
            EXPECT_STREQ(descriptor->GetName(), "Cpu Usage Meter");
        {
            EXPECT_EQ(descriptor->GetMaxValue(), budget);
            EXPECT_EQ(descriptor->GetUnitText(), "cycles");
        }
        }
    }
    // Puts the budget back to zero so that the last value, 4000, does not reach other tests in the
    // same run.
    info->SetCpuBudget(0);
}

TEST(MeterDescriptors, SystemTempoAndActivityMonitorSettings)
{
    const ParameterDescriptor& tempo = SystemMeterDescriptors::GetSystemTempo();
    EXPECT_STREQ(tempo.GetName(), "System Tempo");
    EXPECT_EQ(tempo.GetMinValue(), 0);
    EXPECT_EQ(tempo.GetMaxValue(), 100000);
    // The tempo is held in hundredths: 12050 reads as 120.50, and its storage form is the float
    // 120.5 rather than the integer.
    EXPECT_EQ(tempo.ConvertValueToText(ParameterValue(12050)), "120.50");
    EXPECT_FLOAT_EQ(tempo.ConvertValueToStorage(ParameterValue(12050)).GetFloat(), 120.5f);

    struct Case
    {
        const ParameterDescriptor& descriptor;
        const char* name;
        int min;
        int max;
        int value;
        const char* text;
    };
    // Each row pairs a value within the range with its expected text. The CPU assignment can be
    // negative, and a positive value is written with its sign, so 2 becomes "+2"; the other rows
    // print the plain number.
    for (const Case& c :
         {Case{ActivityMonitorDescriptors::GetUpdateInterval(), "Activity Monitor Update Interval", 10, 1000, 500, "500"},
          Case{ActivityMonitorDescriptors::GetCpuAssignment(), "CPU Assignment", -3, 3, 2, "+2"},
          Case{ActivityMonitorDescriptors::GetNumPatches(), "# Patch Slots", 0, 320, 320, "320"},
          Case{ActivityMonitorDescriptors::GetNumVoiceVectors(), "# Voice Vectors", 0, 128, 24, "24"}})
    {
        SCOPED_TRACE(c.name);
        const ParameterDescriptor& descriptor = c.descriptor;
        EXPECT_STREQ(descriptor.GetName(), c.name);
        EXPECT_EQ(descriptor.GetMinValue(), c.min);
        EXPECT_EQ(descriptor.GetMaxValue(), c.max);
        EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(c.value)), c.text);
    }
}
