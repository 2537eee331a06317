// What descriptors built by the static initialiser of StaticLibraryDescriptors.cpp answered
// while static initialisation was still running.
#pragma once

#include <string>

namespace DescriptorLibraryTestSupport
{
struct StaticLibraryAnswers
{
    std::string scaledText;      // ScaledValueParameterDescriptor<10> at 15
    float scaledStored = 0.0f;   // the same value through the shared storage converter
    std::string phaseText;       // the shared phase descriptor at 90
    std::string centsUnit;       // a cents descriptor's unit
    int integerFromText = 0;     // an IntegerParameterDescriptor parsing "+7"
};
const StaticLibraryAnswers& GetStaticLibraryAnswers();
} // namespace DescriptorLibraryTestSupport
