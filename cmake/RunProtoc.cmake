# Runs protoc on one schema file and passes on everything it prints, except its note on an
# import kept on purpose: the file's schema lists it (peers, descriptor users and the stored
# messages' files see their imports) though no field of the file uses its types. Any other
# note, a new unused import included, still shows; a failure of protoc fails the step.
#
#   cmake -DPROTOC=<protoc> -DPROTO_PATH=<import root> -DCPP_OUT=<folder> -DPROTO=<file> -P RunProtoc.cmake

# "file|import" pairs whose unused-import note is expected.
set(kept_imports
    "API/Message/ObjectMessages.proto|SubRate/Modulation/ModulationSource.proto"
    "API/Message/ServerMessages.proto|API/Message/ObjectPath.proto"
    "API/Message/ServerMessages.proto|Database/SoundDatabase.proto"
    "API/Message/ServerMessages.proto|Database/SoundDatabaseRecord.proto"
    "Bank/Arpeggiator.proto|Storage/NoteLength.proto"
    "Bank/PCM/MultiSampleSet.proto|Storage/ObjectInfo.proto"
    "Bank/PCM/MultiSampleSet.proto|SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.proto"
    "Parameter/Descriptors/BPMParameter/BPMParameterDescriptors.proto|Parameter/ParameterValue.proto"
    "Parameter/Descriptors/BPMParameter/BPMParameterDescriptors.proto|Storage/NoteLength.proto"
    "SubRate/Components/Modulator/LFO/LFO.proto|SubRate/Modulation/ModulationSource.proto")

execute_process(
    COMMAND "${PROTOC}" "--proto_path=${PROTO_PATH}" "--cpp_out=${CPP_OUT}" "${PROTO}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)

string(REPLACE "\n" ";" lines "${out}${err}")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    set(expected FALSE)
    foreach(pair IN LISTS kept_imports)
        string(REPLACE "|" ";" parts "${pair}")
        list(GET parts 0 file)
        list(GET parts 1 import)
        if(PROTO STREQUAL file AND line MATCHES "^${file}:[0-9]+:[0-9]+: warning: Import ${import} is unused\\.$")
            set(expected TRUE)
        endif()
    endforeach()
    if(NOT expected)
        message("${line}")
    endif()
endforeach()

if(NOT status EQUAL 0)
    message(FATAL_ERROR "protoc ${PROTO} failed (${status})")
endif()
