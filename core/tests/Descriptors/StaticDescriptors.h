// Descriptors built by the static initialiser of StaticDescriptors.cpp, and what they
// answered while static initialisation was still running.
#pragma once

#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"

#include <cstdint>
#include <string>

namespace DescriptorTestSupport
{
extern Calliven::BasicParameterDescriptor sStaticLevel;
extern Calliven::FixedStringListParameterDescriptor sStaticSwitch;

struct StaticAnswers
{
    std::uint64_t levelId = 0;
    std::string levelText;
    int levelFromText = 0;
    std::string switchText;
    std::string intensityName;
    bool registryHadLevel = false;
};
const StaticAnswers& GetStaticAnswers();
} // namespace DescriptorTestSupport
