// Descriptors of the engine's read-only meters: peak level, voice and voice-vector counts,
// streaming buffers, slots, CPU usage and temperature, disk throughput and available storage.
// Each is an integer descriptor without converters whose overrides fix the range, the unit
// text and the text; the instances are shared by every meter of a kind. Only the peak level
// is smoothed. Any thread.
#pragma once

#include "Parameter/IntParameterDescriptor.h"

#include <array>
#include <cstdint>

namespace Calliven
{
/** Plain integer meters: minimum 0, not smoothed. */
class MeterParameterDescriptorBase : public IntParameterDescriptor
{
public:
    explicit MeterParameterDescriptorBase(const char* name) : IntParameterDescriptor(name, nullptr, nullptr) {}
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    bool ShouldSmooth() const override { return false; }
};

/** A level in hundredths of a dB, -96.00 .. +12.00. */
class PeakLevelMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    static constexpr int kTableSize = 32768;

    explicit PeakLevelMeterParameterDescriptor(const char* name) : MeterParameterDescriptorBase(name) {}
    int GetMinValue() const override { return -9600; }
    int GetMaxValue() const override { return 1200; }
    std::string GetUnitText() const override { return "dB"; }
    bool ShouldSmooth() const override { return true; }

    /** Fills kTableSize entries: entry i is the meter value of a peak magnitude i on a 15-bit
        scale with 0 dB at 8192 (100 x 20 log10(i / 8192), clamped to -96..12 dB, rounded to
        nearest, ties to even). */
    static void BuildMeterValueTable(std::int32_t* table);

    /** Built before main. */
    static const std::array<std::int32_t, kTableSize>& GetMeterValueTable() { return sMeterValueTable; }

    static PeakLevelMeterParameterDescriptor Instance;

private:
    static std::array<std::int32_t, kTableSize> sMeterValueTable;
};

class VoiceCountMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    using MeterParameterDescriptorBase::MeterParameterDescriptorBase;
    /** The engine's voice limit. */
    int GetMaxValue() const override;
    std::string GetUnitText() const override { return "voices"; }
    static VoiceCountMeterParameterDescriptor TypicalInstance;
};

class TarvikEquivalentVoiceCountMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    using MeterParameterDescriptorBase::MeterParameterDescriptorBase;
    /** Twice the engine's voice limit. */
    int GetMaxValue() const override;
    std::string GetUnitText() const override { return "voices"; }
    static TarvikEquivalentVoiceCountMeterParameterDescriptor TypicalInstance;
};

class VoiceVectorCountMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    using MeterParameterDescriptorBase::MeterParameterDescriptorBase;
    /** The voice limit over four voices per vector. */
    int GetMaxValue() const override;
    std::string GetUnitText() const override { return "voice vectors"; }
    static VoiceVectorCountMeterParameterDescriptor TypicalInstance;
};

class StreamingBufferCountMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    using MeterParameterDescriptorBase::MeterParameterDescriptorBase;
    int GetMaxValue() const override;
    std::string GetUnitText() const override { return "buffers"; }
    static StreamingBufferCountMeterParameterDescriptor TypicalInstance;
};

/** A meter whose maximum and unit text are its own fields (unit: not copied). */
class SlotAllocatorMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    SlotAllocatorMeterParameterDescriptor(const char* name, std::int32_t maxValue, const char* unitText)
        : MeterParameterDescriptorBase(name), mMaxValue(maxValue), mUnitText(unitText)
    {
    }
    int GetMaxValue() const override { return mMaxValue; }
    std::string GetUnitText() const override { return mUnitText; }

private:
    std::int32_t mMaxValue;
    const char* mUnitText;
};

class DiskThroughputMeterParameterDescriptor : public SlotAllocatorMeterParameterDescriptor
{
public:
    explicit DiskThroughputMeterParameterDescriptor(const char* name)
        : SlotAllocatorMeterParameterDescriptor(name, 150000000, "bytes/sec")
    {
    }
    static DiskThroughputMeterParameterDescriptor TypicalInstance;
};

class AvailableStorageMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    using MeterParameterDescriptorBase::MeterParameterDescriptorBase;
    int GetMaxValue() const override { return 500000000; }
    std::string GetUnitText() const override { return "KB"; }
    static AvailableStorageMeterParameterDescriptor TypicalInstance;
};

/** Thousandths of a degree Celsius, 0 .. 90000, shown as degrees with two decimals. */
class CpuTemperatureMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    using MeterParameterDescriptorBase::MeterParameterDescriptorBase;
    int GetMaxValue() const override { return 90000; }
    /** value / 1000 with two decimals; a value that is not an integer gives "0.00". */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    std::string GetUnitText() const override { return "Celsius"; }
};

/** Processor cycles: the maximum is the multiplier times the CPU budget that CpuInfo
    reports (0 until measured). */
class CpuUsageMeterParameterDescriptor : public MeterParameterDescriptorBase
{
public:
    CpuUsageMeterParameterDescriptor(const char* name, std::int32_t multiplier)
        : MeterParameterDescriptorBase(name), mMultiplier(multiplier)
    {
    }
    int GetMaxValue() const override;
    std::string GetUnitText() const override { return "cycles"; }

private:
    std::int32_t mMultiplier;
};
} // namespace Calliven
