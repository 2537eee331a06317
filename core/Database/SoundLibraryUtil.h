// Calliven::SoundLibraryUtil: the per-file work of remapping multisample references. A stored
// performance, program, multisample set or piano type is read from its file, every
// SampleReference found in the remap table is pointed at its new multisample, and a file in
// which something changed is written back in place with the ObjectInfo it had and every other
// item of the file (extra payloads) as it was. Each step
// appends its lines to a log owned by the caller (every line ends in "\n"). Any thread; files
// are read and written without locks of their own.
#pragma once

#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/PCM/SampleReference.pb.h"
#include "Bank/Performance.pb.h"
#include "Bank/Program.pb.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/StorableObjectBase.h"
#include "SubRate/Components/PmqPianoType/PmqPianoType.pb.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/UUID.h>

#include <map>
#include <string>

namespace Calliven
{
namespace SoundLibraryUtil
{
using RemapTable = std::map<Poco::UUID, Poco::UUID>;

/** The storage type name of a stored message: its name without the package. */
template <typename T>
std::string GetStorageTypeName()
{
    return T::descriptor()->name();
}

/** Points one reference at its new multisample: 1 when changed. A UUID that is not a key of
    the table is logged and left; one the table maps to itself is left silently. A field that
    is not 16 bytes reads as the null UUID. */
int RemapSampleReference(VellProtocolMessage::SampleReference* reference, const RemapTable& remapTable,
                         std::string* log);

/** The references of every velocity zone that holds one, in order. */
int RemapMultiSampleReferences(VellProtocolMessage::MultiSampleSet* message, const RemapTable& remapTable,
                               std::string* log);
/** Each patch's data, through the voice model its type UUID names. */
int RemapMultiSampleReferences(VellProtocolMessage::Program* message, const RemapTable& remapTable, std::string* log);
/** The program of every instrument track (created empty where a track has none). */
int RemapMultiSampleReferences(VellProtocolMessage::Performance* message, const RemapTable& remapTable,
                               std::string* log);
/** The oscillators' multisample sets (created empty where absent): osc, resonance and
    note-release main and alternate sets, the mechanical-noise main set only, the damper
    noise's on and off sets. */
int RemapMultiSampleReferences(VellProtocolMessage::PmqPianoType* message, const RemapTable& remapTable,
                               std::string* log);

/** The tracks of a performance, in track order: each instrument track has its Program (made
    empty when absent) remapped by the Program overload; tracks of other kinds are skipped. */
int RemapPerformanceTracks(VellProtocolMessage::Performance* message, const RemapTable& remapTable, std::string* log);

/** Reads the file as a stored message of type T at T's current version with its ObjectInfo,
    the file's other bytes in kept for its rewrite. False, with an "ERROR: Unable to find
    file" line when nothing is at the path or an "ERROR: Unable to read file" line when it
    cannot be read so. */
template <typename T>
bool ReadFileForRemapping(const Poco::Path& path, T& message, VellProtocolMessage::ObjectInfo& info,
                          KeptObjectFileBytes& kept, std::string* log)
{
    const std::string typeName = GetStorageTypeName<T>();
    const std::string pathText = path.toString();
    bool exists = false;
    try
    {
        exists = Poco::File(path).exists();
    }
    catch (const std::exception&)
    {
        exists = false;
    }
    if (!exists)
    {
        *log += "ERROR: Unable to find file for " + typeName + " at " + pathText + "\n";
        return false;
    }
    if (!StorableObjectBase::ReadFromFileForEditStatic(pathText, message, typeName, T::CURRENT_VERSION, info, kept))
    {
        *log += "ERROR: Unable to read file for " + typeName + " at " + pathText + "\n";
        return false;
    }
    return true;
}

/** The log line of a rewritten file, and the line of a file whose rewrite failed. */
inline std::string RewroteLine(const std::string& typeName, const std::string& name, int remapCount,
                               const std::string& pathText)
{
    return "Success: Rewrote " + typeName + " '" + name + "' with " + std::to_string(remapCount) +
           " remappings at " + pathText + "\n";
}
inline std::string RewriteFailedLine(const std::string& typeName, const std::string& name, const std::string& pathText)
{
    return "ERROR: Error rewriting modified file for " + typeName + "'" + name + "' at " + pathText + "\n";
}

/** Writes the remapped message back over the file with the ObjectInfo and the kept bytes as
    they were read, and logs the outcome. */
template <typename T>
bool RewriteRemappedFile(const Poco::Path& path, const T& message, const VellProtocolMessage::ObjectInfo& info,
                         const KeptObjectFileBytes& kept, int remapCount, std::string* log)
{
    const std::string typeName = GetStorageTypeName<T>();
    const std::string pathText = path.toString();
    if (StorableObjectBase::WriteEditedFileStatic(pathText, message, info, kept))
    {
        *log += RewroteLine(typeName, info.name(), remapCount, pathText);
        return true;
    }
    *log += RewriteFailedLine(typeName, info.name(), pathText);
    return false;
}

/** Remaps one stored file: the number of references changed in it when it was rewritten,
    0 when it could not be read, needed no change or could not be written. */
template <typename T>
int RemapFileMultiSampleReferences(const Poco::Path& path, const RemapTable& remapTable, std::string* log)
{
    T message;
    VellProtocolMessage::ObjectInfo info;
    KeptObjectFileBytes kept;
    if (!ReadFileForRemapping(path, message, info, kept, log))
        return 0;
    const int count = RemapMultiSampleReferences(&message, remapTable, log);
    if (count == 0)
        return 0;
    // A file not written keeps its old references: they are not counted.
    return RewriteRemappedFile(path, message, info, kept, count, log) ? count : 0;
}
} // namespace SoundLibraryUtil
} // namespace Calliven
