/*
 * Holds one file-local string descriptor for a sound list's notes and hands out a reference to it.
 */
#include "Database/SoundListBase.h"

#include "Parameter/StringParameterDescriptor.h"

namespace Calliven
{
namespace
{
const StringParameterDescriptor NotesParameterDescriptor("Sound List Notes", 1024);
} // namespace

const StringParameterDescriptor& SoundListBase::GetNotesParameterDescriptor()
{
    return NotesParameterDescriptor;
}
} // namespace Calliven
