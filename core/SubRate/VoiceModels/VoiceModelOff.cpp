// The "Off" voice model.
#include "SubRate/VoiceModels/VoiceModelOff.h"

namespace Calliven
{
ProgramPatchBase* VoiceModelOff::CreateProgramPatch(PatchProgram* program) const
{
    return new ProgramPatchOff(this, program);
}
} // namespace Calliven
