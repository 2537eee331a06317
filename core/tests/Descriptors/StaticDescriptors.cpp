// Descriptors built from the shared converters by a static initialiser. The test programs
// link this file first in one program and last in the other, so one of them builds these
// descriptors before any other static object of the program.

#include "StaticDescriptors.h"

#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ParameterDescriptorMap.h"

namespace DescriptorTestSupport
{
using namespace Calliven;

namespace
{
const char* const kSwitchTexts[] = {"Off", "On"};
} // namespace

BasicParameterDescriptor sStaticLevel("Static Level", -100, 100, nullptr, ParameterDescriptor::TypeNumericInt, nullptr,
                                      true, true);
FixedStringListParameterDescriptor sStaticSwitch("Static Switch", kSwitchTexts, 2, nullptr, false, 0);

namespace
{
StaticAnswers Ask()
{
    StaticAnswers answers;
    answers.levelId = sStaticLevel.GetId();
    answers.levelText = sStaticLevel.ConvertValueToText(ParameterValue(250));
    answers.levelFromText = sStaticLevel.ConvertTextToValue("-42").GetInt();
    answers.switchText = sStaticSwitch.ConvertValueToText(ParameterValue(1));
    answers.intensityName = sStaticLevel.GetModulationIntensityDescriptor()->GetName();
    answers.registryHadLevel = ParameterDescriptorMap::GetInstance()->Get(sStaticLevel.GetId()) == &sStaticLevel;
    return answers;
}
const StaticAnswers sAnswers = Ask();
} // namespace

const StaticAnswers& GetStaticAnswers()
{
    return sAnswers;
}
} // namespace DescriptorTestSupport
