// Descriptors of the shared library built by a static initialiser. The test programs link
// this file first in one program and last in the other, so one of them builds these before
// any other static object of the program.

#include "StaticLibraryDescriptors.h"

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"

namespace DescriptorLibraryTestSupport
{
using namespace Calliven;

namespace
{
ScaledValueParameterDescriptor<10> sStaticLibraryScaled("Static Scaled", -10.0f, 10.0f, true, true, true);
CentsParameterDescriptorTemplate<10> sStaticLibraryCents("Static Cents", -100.0f, 100.0f, true, false, true);
IntegerParameterDescriptor sStaticLibraryInteger("Static Integer", -3, 3, &IntegerNumberParameterTextConverter<true>::Instance);

StaticLibraryAnswers AskStaticLibrary()
{
    StaticLibraryAnswers answers;
    answers.scaledText = sStaticLibraryScaled.ConvertValueToText(ParameterValue(15));
    answers.scaledStored = sStaticLibraryScaled.ConvertValueToStorage(ParameterValue(15)).GetFloat();
    answers.phaseText = PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance().ConvertValueToText(ParameterValue(90));
    answers.centsUnit = sStaticLibraryCents.GetUnitText();
    answers.integerFromText = sStaticLibraryInteger.ConvertTextToValue("+7").GetInt();
    return answers;
}
const StaticLibraryAnswers sStaticLibraryAnswers = AskStaticLibrary();
} // namespace

const StaticLibraryAnswers& GetStaticLibraryAnswers()
{
    return sStaticLibraryAnswers;
}
} // namespace DescriptorLibraryTestSupport
