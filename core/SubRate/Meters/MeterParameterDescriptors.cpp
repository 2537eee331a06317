// Meter descriptors and the peak-level table.
#include "SubRate/Meters/MeterParameterDescriptors.h"

#include "Engine/CpuInfo.h"
#include "Engine/SynthLimits.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace Calliven
{
namespace
{
/** The table, filled by the first static initialiser of this file. */
std::array<std::int32_t, PeakLevelMeterParameterDescriptor::kTableSize> BuildPeakLevelMeterTable()
{
    std::array<std::int32_t, PeakLevelMeterParameterDescriptor::kTableSize> table{};
    PeakLevelMeterParameterDescriptor::BuildMeterValueTable(table.data());
    return table;
}
} // namespace

// Statics in one source file are built from top to bottom, so the table is complete before the
// descriptor instances below exist. A static initialiser in another file may run earlier and would
// then read zeros, which mean 0 dB here.
std::array<std::int32_t, PeakLevelMeterParameterDescriptor::kTableSize>
    PeakLevelMeterParameterDescriptor::sMeterValueTable = BuildPeakLevelMeterTable();

// The caller's array must hold kTableSize entries, as each one is written. Entry 4096 is half of
// full level: 20 log10(0.5) = -6.0206 dB, stored as -602. Entry 1 comes to -78.27 dB, so the lower
// clamp acts on entry 0 alone, while the topmost entries, such as 32767 at 12.04 dB, are cut to
// 1200.
void PeakLevelMeterParameterDescriptor::BuildMeterValueTable(std::int32_t* table)
{
    for (int i = 0; i < kTableSize; ++i)
    {
        // Exact in float, since the factor is a power of two and i fits in 15 bits; entry 8192 is
        // therefore exactly 1.0 and yields 0.
        const float x = static_cast<float>(i) * (1.0f / 8192.0f);
        // log10 of 0 is minus infinity: clamped to -96 dB like every other quiet entry.
        const float db = std::clamp(20.0f * std::log10(x), -96.0f, 12.0f);
        // The cast alone would truncate toward zero: entry 1 at -7826.78 would become -7826
        // instead of -7827.
        table[i] = static_cast<std::int32_t>(std::nearbyint(db * 100.0f));
    }
}

PeakLevelMeterParameterDescriptor PeakLevelMeterParameterDescriptor::Instance("Peak Level Meter");

int VoiceCountMeterParameterDescriptor::GetMaxValue() const
{
    // Asked again on each call, so the range follows the engine's limit instead of a copy taken at
    // static initialisation.
    return SynthLimits::GetMaxNumVoices();
}

int TarvikEquivalentVoiceCountMeterParameterDescriptor::GetMaxValue() const
{
    return 2 * SynthLimits::GetMaxNumVoices();
}

int VoiceVectorCountMeterParameterDescriptor::GetMaxValue() const
{
    // Integer division: 128 voices give 32 vectors, and a remainder is dropped.
    return SynthLimits::GetMaxNumVoices() / 4;
}

int StreamingBufferCountMeterParameterDescriptor::GetMaxValue() const
{
    return SynthLimits::GetMaxNumStreamingBuffers();
}

VoiceCountMeterParameterDescriptor VoiceCountMeterParameterDescriptor::TypicalInstance("Voice Count Meter");
TarvikEquivalentVoiceCountMeterParameterDescriptor TarvikEquivalentVoiceCountMeterParameterDescriptor::TypicalInstance(
    "Tarvik Equivalent Voice Count Meter");
VoiceVectorCountMeterParameterDescriptor VoiceVectorCountMeterParameterDescriptor::TypicalInstance(
    "Voice Vector Count Meter");
StreamingBufferCountMeterParameterDescriptor StreamingBufferCountMeterParameterDescriptor::TypicalInstance(
    "Streaming Buffer Meter");
DiskThroughputMeterParameterDescriptor DiskThroughputMeterParameterDescriptor::TypicalInstance("Disk Throughput Meter");
AvailableStorageMeterParameterDescriptor AvailableStorageMeterParameterDescriptor::TypicalInstance(
    "Available Storage Meter");

std::string CpuTemperatureMeterParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    if (value.GetType() != ParameterValue::Int32Type)
        return "0.00";
    char text[32];
    // For example 45678 prints as "45.68". The widest 32-bit value needs far fewer than 32
    // characters, so the text is not cut.
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value.GetInt()) / 1000.0);
    return text;
}

int CpuUsageMeterParameterDescriptor::GetMaxValue() const
{
    const CpuInfo* info = CpuInfo::GetInstance();
    const long long budget = info != nullptr ? info->GetCpuBudget() : 0;
    // The product is formed in 64 bits and limited before the narrowing cast: a budget of
    // 3000000000 with multiplier 1 reports INT_MAX instead of wrapping to a negative maximum.
    // Without a CpuInfo instance the budget is 0, and so is the result.
    return static_cast<int>(std::clamp<long long>(budget * mMultiplier, INT_MIN, INT_MAX));
}
} // namespace Calliven
