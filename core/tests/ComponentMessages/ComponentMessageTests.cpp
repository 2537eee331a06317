// Stored messages of sound components, effects, the mixer, voice-model patches, the piano
// engine, the modulators and the step generator, as the program sees them: every schema file
// and message is in the generated pool, fields keep the declaration order and numbers that
// stored files rely on, bytes written by the generated classes decode with protoc, older
// voice-model patches name their model by an undeclared field, and damaged bytes parse or fail
// without harm.
#include "SubRate/Components/MidiSync/MidiSync.pb.h"
#include "SubRate/Components/Modulator/Modulator.pb.h"
#include "SubRate/Components/PitchMod/Portamento.pb.h"
#include "SubRate/Components/PmqPianoType/PmqPianoType.pb.h"
#include "SubRate/Components/VoiceAmp/VoiceAmp.pb.h"
#include "SubRate/Components/WaveSequencer/WaveSequencer.pb.h"
#include "SubRate/Fx/Effect.pb.h"
#include "SubRate/Mixer/MixerSignalIdentifier.pb.h"
#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"
#include "SubRate/VoiceModels/VoiceModelPatchLegacyFields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Calliven;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

namespace
{
// Paths are relative to the schema root and must equal, character for character, the names the
// schemas are registered under, because the first test passes them to FindFileByName. The list
// works together with kDeclaredFields: that test gathers the messages of these files and requires
// exactly the messages of the table. A new schema file therefore needs an entry here and a row
// there for each message it defines, nested ones included.
const char* const kSchemaFiles[] = {
    "Bank/PCM/MultiSampleSet.proto",
    "Bank/PCM/SampleReference.proto",
    "SubRate/Components/CommonFxLfo/CommonFxLfo.proto",
    "SubRate/Components/EQ/ThreeBandEQ.proto",
    "SubRate/Components/Filter/PMQFilter/PMQFilter.proto",
    "SubRate/Components/MidiSync/MidiSync.proto",
    "SubRate/Components/Modulator/EG/ADSR.proto",
    "SubRate/Components/Modulator/EG/EG.proto",
    "SubRate/Components/Modulator/KeyTrack/KeyTrack.proto",
    "SubRate/Components/Modulator/KeyTrack/NoteTable.proto",
    "SubRate/Components/Modulator/LFO/LFO.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcess.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessOffset.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessQuantize.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessScale.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessShape.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSmooth.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSum.proto",
    "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.proto",
    "SubRate/Components/Modulator/Modulator.proto",
    "SubRate/Components/Modulator/MultiLaneStepSequencer/MultiLaneStepSequencer.proto",
    "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.proto",
    "SubRate/Components/Modulator/StepSequencer/StepSequencer.proto",
    "SubRate/Components/Modulator/Trigger.proto",
    "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.proto",
    "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.proto",
    "SubRate/Components/PanOutput/PanOutput.proto",
    "SubRate/Components/PcmOsc/PcmOsc.proto",
    "SubRate/Components/PitchMod/Pitch.proto",
    "SubRate/Components/PitchMod/Portamento.proto",
    "SubRate/Components/PmqDamperNoiseOsc/PmqDamperNoiseOsc.proto",
    "SubRate/Components/PmqPianoType/PmqPianoType.proto",
    "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.proto",
    "SubRate/Components/VoiceAmp/VoiceAmp.proto",
    "SubRate/Components/WaveSequencer/WaveSequencer.proto",
    "SubRate/Fx/Effect.proto",
    "SubRate/Fx/EffectCommon.proto",
    "SubRate/Fx/EffectSkeleton.proto",
    "SubRate/Mixer/MixerSignalIdentifier.proto",
    "SubRate/Modulation/BuiltInModulation.proto",
    "SubRate/VoiceModels/VoiceModelPatch.proto",
};

/** Each message's fields in declaration order: the number, after "oneof:" for a oneof member. */
struct DeclaredFields
{
    // Name without the "VellProtocolMessage." prefix, which the tests add before the lookup. A
    // nested message is written with its outer one, as in "EG.EGStage".
    const char* message;
    // Compared as a whole string with what DescribeFields returns, so entries are split by exactly
    // one space with none at either end. A message without fields has the empty string, as
    // ModulationProcessOff does.
    const char* fields;
};
// Within a row the order is that of declaration, not of value: in
// RhythmicStepGeneratorMasterControl number 8 is declared second and 3 last. Missing numbers
// matter too; ADSR goes from 8 to 10, and a field added as 9 would change the string and fail the
// test. The order of the rows themselves is free, since one test compares names as a set and the
// other looks up each row by name.
const DeclaredFields kDeclaredFields[] = {
    {"SampleReference", "1 2"},
    {"Trigger", "1 2 3 4"},
    {"SequenceControlParams", "1 2 3 4 5 6 7 8 9"},
    {"TimingStep", "1 2 3 4 5 6 7 8 9 10 11 12 13"},
    {"PulseWidthStep", "1 2"},
    {"StepSeqStep", "2 4 5 6"},
    {"VectorEGStep", "1 2 3"},
    {"YR6Step", "1 2 3 4 5 6 7 8 9"},
    {"QL7Step", "1 2 3"},
    {"NV3Step", "1 2 3 4 5 6 7 8 9 10"},
    {"PitchStep", "1 2 3 4"},
    {"PitchSequencerStep", "1 2 3 4 5"},
    {"ShapeStep", "1 2 3 4 5 6"},
    {"VolumeStep", "1 2"},
    {"TimingLane", "1 2 3 4 5 6 7 8 9 10"},
    {"YR6Lane", "1"},
    {"QL7Lane", "1"},
    {"FixedModZel4100PitchLane", "1 2 3 4 5 6"},
    {"FixedModZel4100SeqLane", "1 2 3"},
    {"FixedModPitchLane", "1 2 3 4 5 6"},
    {"FixedModStepSeqLane", "1 2 3"},
    {"NV3Lane", "1 2"},
    {"PitchLane", "1 2 3 4 5"},
    {"PulseWidthLane", "1"},
    {"ShapeLane", "1"},
    {"StepSeqLane", "1 2"},
    {"VectorEGLane", "1 2 3 4 5 6"},
    {"VolumeLane", "1 2"},
    {"RhythmicStepGeneratorLane", "1 2 3 lane:50 lane:51 lane:55 lane:56 lane:57 lane:58 lane:59 lane:60 "
                                  "lane:61 lane:62 lane:63 lane:64 lane:65"},
    {"RhythmicStepGeneratorMasterControl", "1 8 2 7 4 5 6 3"},
    {"RhythmicStepGenerator", "6 7 3 21 22"},
    {"WaveSequencer", "1 4 2 3"},
    {"MultiSampleSet", "1 2 3"},
    {"MultiSampleSet.VelocityZone", "zone_multisample_type:1 zone_multisample_type:12 3 8 4 5 6 9"},
    {"MultiSampleSetCollection", "1"},
    {"CommonFxLfo", "1 2 3 4 5 6 7"},
    {"ThreeBandEQ", "1 2 3 4 5 6 7"},
    {"PMQFilter", "2"},
    {"MidiSync", "1 2 3"},
    {"ADSR", "1 2 3 4 5 6 7 8 10 11 12 13 14 15 16"},
    {"EG", "1 2 3"},
    {"EG.EGStage", "1 2 3"},
    {"KeyTrack", "1 2 3 4 5 6 7"},
    {"NoteTable", "1"},
    {"LFO", "1 2 3 4 5 6 7 8 9 10 11 12 13 14"},
    {"ModulationProcessGate", "1 2 3 4 5 6"},
    {"ModulationProcessGate.Threshold", "1 2 3"},
    {"ModulationProcessOffset", "1 2"},
    {"ModulationProcessScale", "1 2 3"},
    {"ModulationProcessShape", "1 2 3"},
    {"ModulationProcessSmooth", "1 2"},
    {"ModulationProcessSum", "1 2 3"},
    {"ModulationProcessQuantize", "2"},
    {"ModulationProcess", "1 modulation_process_type:2 modulation_process_type:5 modulation_process_type:6 "
                          "modulation_process_type:7 modulation_process_type:8 modulation_process_type:9 "
                          "modulation_process_type:10 modulation_process_type:11"},
    {"ModulationProcess.ModulationProcessOff", ""},
    {"ModulationProcessor", "1 2"},
    {"StepSequencer", "1 5 2 3 4"},
    {"NumberGenerator", "1 2 3"},
    {"ClassicVectorEG", "1 9 2 3 4 5 6 7 8 10"},
    {"Modulator", "1 3 2 modulator_type:10 modulator_type:20 modulator_type:21 modulator_type:23 "
                  "modulator_type:30 modulator_type:31 modulator_type:42 modulator_type:50 modulator_type:60 "
                  "modulator_type:70 modulator_type:71"},
    {"MultiLaneStepSequencer", "1 5 2 3 4 6 7 8 9"},
    {"VormoPhysics", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23"},
    {"PanOutput", "1 2 3 4"},
    {"PcmOsc", "1 2 3 4"},
    {"BuiltInModulation", "1 2"},
    {"Portamento", "1 2 3 5 7"},
    {"Pitch", "1 2 3 4 5 6 7 8 9"},
    {"PmqDamperNoiseOsc", "1 2"},
    {"VoiceAmp", "1 2 3 4 5"},
    {"PmqPianoType", "1 2 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 25 30"},
    {"PmqOsc", "1 2"},
    {"PmqPianoType_old", "1 2 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 25"},
    {"Effect", "1 2 3 4"},
    {"EffectCommon", "1 2 10"},
    {"EffectSkeleton", "1"},
    {"MixerSignalIdentifier", "1 2 3"},
    {"VoiceModelPatch", "1 2 3"},
};

// Builds the string that a kDeclaredFields row is compared with. Descriptor::field(i) counts in
// declaration order, which is what makes a reordering visible. For PMQFilter the result is "2";
// for MultiSampleSet.VelocityZone it starts "zone_multisample_type:1 zone_multisample_type:12 3".
std::string DescribeFields(const Descriptor* descriptor)
{
    std::string text;
    for (int i = 0; i < descriptor->field_count(); ++i)
    {
        const FieldDescriptor* field = descriptor->field(i);
        if (!text.empty())
            text += ' ';
        // The prefix makes moving a field into or out of a oneof show up even when its number
        // stays. A proto3 field marked "optional" would get a prefix as well, because
        // containing_oneof() also reports the synthetic oneof that protobuf creates for it.
        if (field->containing_oneof() != nullptr)
            text += field->containing_oneof()->name() + ':';
        text += std::to_string(field->number());
    }
    return text;
}

// Adds the message itself, then recurses into the types declared inside it, so EG yields both
// "VellProtocolMessage.EG" and "VellProtocolMessage.EG.EGStage". The output set is added to and
// not cleared, which lets one set gather the messages of several files.
void CollectMessages(const Descriptor* descriptor, std::set<std::string>& out)
{
    out.insert(descriptor->full_name());
    for (int i = 0; i < descriptor->nested_type_count(); ++i)
        CollectMessages(descriptor->nested_type(i), out);
}

// Produces lower-case pairs split by single spaces, the exact form of the golden strings, so that
// a mismatch is printed as readable hex. The bytes AA 01 give "aa 01".
std::string ToHex(const std::string& bytes)
{
    std::string text;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char digits[4];
    // The loop variable has to be unsigned. With a signed char, byte AA would be sign-extended
    // when passed to snprintf and print as "ffffffaa", cut off by the buffer size.
    for (unsigned char c : bytes)
    {
        std::snprintf(digits, sizeof(digits), text.empty() ? "%02x" : " %02x", c);
        text += digits;
    }
    return text;
}

// Reverse of ToHex. Spaces are skipped wherever a pair could start, so the bytes may also be
// written without them. For "0a 01", index 0 gives 0a, index 2 is the space, and index 3 gives 01.
// A single digit left at the end is ignored, and std::stoi throws when a pair does not begin with
// a hex digit.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); ++i)
        if (hex[i] != ' ')
        {
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            // Steps over the second digit of the pair; the loop's own increment steps over the
            // first. Without this the second digit would be read again as the start of another
            // pair.
            ++i;
        }
    return bytes;
}

/** protoc --decode=typeName schema < bytes, run from the schema root; protoc's text output. */
std::string DecodeWithProtoc(const std::string& typeName, const std::string& schema, const std::string& bytes)
{
    // mkstemp replaces the X characters in place and creates the file, so this must be a writable
    // array and not a pointer to a literal. Going through a file keeps zero bytes and shell
    // metacharacters of the message out of the command line.
    char path[] = "/tmp/component-message-XXXXXX";
    const int fd = ::mkstemp(path);
    // Failures come back as ordinary text. The caller compares the result with the expected protoc
    // output, so the reason appears in the failed comparison.
    if (fd < 0)
        return "mkstemp failed";
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // has to happen before protoc opens the file below, or it could read an incomplete message.
    std::ofstream(path, std::ios::binary) << bytes;
    // PELVANA_CORE_SOURCE_DIR has to be a string literal, since it is joined to its neighbours by
    // literal concatenation. It serves as the import root and as the start of the schema path,
    // because protoc expects the schema to lie under its proto_path. Error output is merged into
    // standard output so that a protoc complaint becomes part of the compared text.
    const std::string command = std::string(PELVANA_PROTOC) + " --proto_path=" PELVANA_CORE_SOURCE_DIR +
                                " --decode=" + typeName + " " + PELVANA_CORE_SOURCE_DIR "/" + schema + " < " +
                                path + " 2>&1";
    std::string output;
    // If the pipe cannot be opened the output stays empty, which does not match the text of the
    // golden cases.
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    ::unlink(path);
    return output;
}

// Builds the piano used both as a golden case and as a seed for the damage test. The golden hex
// string and kPianoText describe exactly these values, so a change here has to be made in both of
// them as well. The two voice modulators select different oneof members, and the second amp_eg
// stage sets only its level, so a stage with absent sub-messages is covered too.
VellProtocolMessage::PmqPianoType MakePiano()
{
    VellProtocolMessage::PmqPianoType piano;
    VellProtocolMessage::Modulator* lfo = piano.add_voice_modulator();
    lfo->set_name("LFO 1");
    lfo->mutable_enable()->set_value(true);
    // The parameter holds a plain integer, to which the enum constant converts. That is why
    // kPianoText shows 4 here and not the name SINE.
    lfo->mutable_lfo()->mutable_waveform()->set_value(VellProtocolMessage::LFO::SINE);
    lfo->mutable_lfo()->mutable_frequency_hz()->set_value(2.0f);
    VellProtocolMessage::Modulator* eg = piano.add_voice_modulator();
    eg->set_name("EG 1");
    eg->mutable_eg()->mutable_start_level_signed_percent()->set_value(-50.0f);
    VellProtocolMessage::EG::EGStage* egStage = eg->mutable_eg()->add_stage();
    egStage->mutable_level_signed_percent()->set_value(100.0f);
    egStage->mutable_time_seconds()->set_value(0.5f);
    VellProtocolMessage::EG::EGStage* attack = piano.mutable_amp_eg()->add_stage();
    attack->mutable_level_signed_percent()->set_value(100.0f);
    attack->mutable_time_seconds()->set_value(0.25f);
    attack->mutable_curve()->set_value(3.0f);
    piano.mutable_amp_eg()->add_stage()->mutable_level_signed_percent()->set_value(60.0f);
    piano.mutable_keybed_size()->set_value(VellProtocolMessage::PmqPianoType::KEYBED_SIZE_97);
    piano.mutable_output_select()->set_value(VellProtocolMessage::PmqPianoType::L_PLUS_R);
    return piano;
}

// What protoc prints for MakePiano(): fields in order of their numbers, nested blocks indented by
// two spaces, whole floats without a decimal point. The raw string opens directly with the first
// field and closes after a line break, because protoc prints no blank line first and ends its last
// line; the comparison is exact.
const char* const kPianoText = R"(voice_modulator {
  name: "LFO 1"
  enable {
    value: true
  }
  lfo {
    waveform {
      value: 4
    }
    frequency_hz {
      value: 2
    }
  }
}
voice_modulator {
  name: "EG 1"
  eg {
    start_level_signed_percent {
      value: -50
    }
    stage {
      level_signed_percent {
        value: 100
      }
      time_seconds {
        value: 0.5
      }
    }
  }
}
amp_eg {
  stage {
    level_signed_percent {
      value: 100
    }
    time_seconds {
      value: 0.25
    }
    curve {
      value: 3
    }
  }
  stage {
    level_signed_percent {
      value: 60
    }
  }
}
keybed_size {
  value: 2
}
output_select {
  value: 3
}
)";

/** Appends fields that VoiceModelPatch does not declare: each number with a short payload. */
std::string WithUndeclaredFields(std::string bytes, const std::vector<int>& numbers)
{
    {
        // The streams live in their own block because StringOutputStream enlarges the string ahead
        // of what is written, and the surplus is trimmed only when CodedOutputStream is destroyed.
        // Returning from inside the block would copy or move the string before that and leave
        // padding at its end. Existing content is kept, as the sink appends.
        google::protobuf::io::StringOutputStream sink(&bytes);
        google::protobuf::io::CodedOutputStream output(&sink);
        for (int number : numbers)
        {
            // A field key is the number shifted left by three, plus the wire type, here 2 for
            // length-delimited. Number 15 gives 122, the single byte 7a, so the field is stored as
            // 7a 02 08 01. Number 17 gives 138, which needs two bytes, 8a 01.
            output.WriteTag(static_cast<uint32_t>(number << 3 | 2));
            output.WriteVarint32(2);
            output.WriteRaw("\x08\x01", 2);
        }
    }
    return bytes;
}

/** The model named by the first top-level field of a patch's bytes whose number is in the legacy
    table, read off the wire tag by tag (not through the parsed message); 0 when there is none. */
int FirstLegacyModelOnTheWire(const std::string& bytes)
{
    using google::protobuf::internal::WireFormatLite;
    // Works on the raw bytes so that the result is independent of how the parsed message keeps its
    // undeclared fields. The damage test uses it as the second opinion on FindVoiceModel.
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    // ReadTag returns 0 at the end of the input, which ends the loop. A field numbered 0 is not
    // valid on the wire, so 0 cannot stand for a real field.
    while (const uint32_t tag = input.ReadTag())
    {
        const int model =
            VoiceModelPatchLegacyFields::GetVoiceModelForField(WireFormatLite::GetTagFieldNumber(tag));
        // The table answers -1 for a number that names no model, such as 17 or 18, so the test is
        // for zero or more. Returning at once is what makes the first match in stored order win.
        if (model >= 0)
            return model;
        // The payload has to be passed over whole, including the inside of a group, or its bytes
        // would be taken for top-level fields. Bytes that cannot be skipped give -1, which keeps
        // them apart from the 0 for "no legacy field".
        if (!WireFormatLite::SkipField(&input, tag))
            return -1;
    }
    return 0;
}

// Seed for the damage test, built to reach deep nesting: generator, timing lane with a step, and
// two value lanes of different kinds. It mixes strings, 16-byte identifiers, enum values, a float
// and wrapped booleans, so edits can land on many kinds of wire data.
VellProtocolMessage::WaveSequencer MakeWaveSequence()
{
    VellProtocolMessage::WaveSequencer sequence;
    sequence.set_name("Rising Glass");
    sequence.set_copied_from_uuid(std::string(16, '\x11'));
    sequence.mutable_sync_all_notes()->set_value(true);
    VellProtocolMessage::RhythmicStepGenerator* generator = sequence.mutable_rhythmic_step_generator();
    generator->mutable_use_master()->set_value(true);
    generator->mutable_timing_lane()->set_name("Timing");
    VellProtocolMessage::TimingStep* step = generator->mutable_timing_lane()->add_steps();
    step->set_step_type(VellProtocolMessage::STEP_TYPE_GATE);
    step->mutable_step_time_duration_seconds()->set_value(0.25f);
    VellProtocolMessage::RhythmicStepGeneratorLane* lane = generator->add_value_lanes();
    lane->set_name("Sample 1");
    VellProtocolMessage::NV3Step* sample = lane->mutable_nv3()->add_steps();
    sample->mutable_multisample()->set_uuid(std::string(16, '\x22'));
    sample->mutable_multisample()->set_channel_select(
        VellProtocolMessage::SampleReference::CHANNEL_SELECT_RIGHT);
    sample->set_fixed_pitch_select(VellProtocolMessage::FIXED_PITCH_ON_PLUS_PITCH_LANE);
    generator->add_value_lanes()->mutable_shape()->add_steps()->mutable_shape()->set_value(
        VellProtocolMessage::ATTACK_RELEASE_PUNCHY);
    return sequence;
}

// Seed for the damage test with three processes in one chain: a gate, a quantize and a bypass.
// Each gets its own add_process() call because an entry holds its kind in a oneof, and setting a
// second kind on the same entry would discard the first.
VellProtocolMessage::Modulator MakeProcessorModulator()
{
    VellProtocolMessage::Modulator modulator;
    modulator.set_name("Mod Proc 1");
    VellProtocolMessage::ModulationProcessor* processor = modulator.mutable_modulation_processor();
    processor->mutable_source()->set_type(VellProtocolMessage::ModulationSource::VELOCITY);
    VellProtocolMessage::ModulationProcessGate* gate = processor->add_process()->mutable_gate();
    // The source type is an integer field; a generated setter for an enum field would not accept
    // the bare number 1005. The enum constant VELOCITY above reaches the same kind of field by
    // implicit conversion.
    gate->mutable_control_source()->set_type(1005);
    gate->mutable_control_source()->set_output_index(2);
    gate->set_control_threshold_signed_percent(25.0f);
    gate->mutable_above_threshold()->set_mode(
        VellProtocolMessage::ModulationProcessGate::Threshold::SOURCE_VALUE);
    processor->add_process()->mutable_quantize()->set_steps(4);
    processor->add_process()->mutable_bypass()->set_value(true);
    return modulator;
}
} // namespace

TEST(ComponentMessages, EverySchemaFileAndMessageLoadsByFullName)
{
    // Holds the schemas whose generated code is linked into this program. A schema that drops out
    // of the build is therefore noticed here as a failed lookup.
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    std::set<std::string> inFiles;
    for (const char* fileName : kSchemaFiles)
    {
        SCOPED_TRACE(fileName);
        const FileDescriptor* file = pool->FindFileByName(fileName);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "VellProtocolMessage");
        // Proto3 matters for stored numbers: its enum fields are open, so a number without a name
        // stays in the field instead of moving to the unknown fields. The golden case with signal
        // type 3 depends on this.
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        for (int i = 0; i < file->message_type_count(); ++i)
            CollectMessages(file->message_type(i), inFiles);
    }

    std::set<std::string> listed;
    for (const DeclaredFields& row : kDeclaredFields)
    {
        const std::string name = std::string("VellProtocolMessage.") + row.message;
        SCOPED_TRACE(name);
        listed.insert(name);
        const Descriptor* descriptor = pool->FindMessageTypeByName(name);
        ASSERT_NE(descriptor, nullptr);
        // Finding a descriptor proves only that the schema is known. Asking the generated factory
        // for a prototype shows that a compiled class belongs to it, and the comparison below that
        // this class reports the very same descriptor object.
        const Message* prototype = MessageFactory::generated_factory()->GetPrototype(descriptor);
        ASSERT_NE(prototype, nullptr);
        EXPECT_EQ(prototype->GetDescriptor(), descriptor);
    }
    // Equality works in both directions. A message added to a listed schema without a table row
    // fails, and so does a row whose message is defined in a file that kSchemaFiles does not list.
    EXPECT_EQ(listed, inFiles) << "the table below lists every message of the schema files";
}

TEST(ComponentMessages, FieldsKeepTheDeclarationOrderAndNumbersOfStoredFiles)
{
    for (const DeclaredFields& row : kDeclaredFields)
    {
        const Descriptor* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(
            std::string("VellProtocolMessage.") + row.message);
        ASSERT_NE(descriptor, nullptr) << row.message;
        // One string comparison covers renumbering, reordering, additions, removals and moves into
        // or out of a oneof. Field names and types are not part of the string; the test of field
        // kinds checks selected ones.
        EXPECT_EQ(DescribeFields(descriptor), row.fields) << row.message;
    }
}

TEST(ComponentMessages, EnumerationsKeepTheirStoredNumbersAndGaps)
{
    struct Case
    {
        // Relative to the package like the message names in the table above; an enum declared
        // inside a message carries that message's name, and SignalType, StepType, Shape and
        // ScaleType stand at the top level.
        const char* enumType;
        const char* value; // nullptr: the number is no value of the enum
        int number;
    };
    // Rows with a name pin that name to its number. Rows with nullptr pin a gap, such as 3 in
    // SignalType or 2 in ADSR.Preset: giving such a number a name would attach a new meaning to
    // stored data that already contains it.
    const Case cases[] = {
        {"LFO.ShapeMode", "SHAPE_MODE_ASYMMETRIC", 0},
        {"LFO.ShapeMode", "SHAPE_MODE_SYMMETRIC", 1},
        {"LFO.Waveform", "RANDOM_TIME_VECTOR", 18},
        {"PmqPianoType.KeybedSize", "KEYBED_SIZE_88", 0},
        {"PmqPianoType.KeybedSize", "KEYBED_SIZE_92", 1},
        {"PmqPianoType.KeybedSize", "KEYBED_SIZE_97", 2},
        {"PmqPianoType.OutputSelect", "STEREO", 0},
        {"PmqPianoType.OutputSelect", "LEFT", 1},
        {"PmqPianoType.OutputSelect", "RIGHT", 2},
        {"PmqPianoType.OutputSelect", "L_PLUS_R", 3},
        {"VoiceAmp.GainCurve", "GAIN_CURVE_LINEAR", 0},
        {"VoiceAmp.GainCurve", "GAIN_CURVE_BREMTOR", 10},
        {"VoiceAmp.GainCurve", "GAIN_CURVE_JOSSEL", 14},
        {"SignalType", "SIGNAL_TYPE_AUX_TRACK", 2},
        {"SignalType", nullptr, 3},
        {"SignalType", "SIGNAL_TYPE_BUS", 4},
        {"SignalType", "SIGNAL_TYPE_OUTPUT", 5},
        {"ADSR.Preset", "PRESET_TALVO", 1},
        {"ADSR.Preset", nullptr, 2},
        {"ADSR.Preset", "PRESET_DRAVIK_EG1", 3},
        {"ADSR.Preset", "PRESET_JOSSEL", 9},
        {"ADSR.Preset", "PRESET_LINEAR", 8},
        {"Portamento.Type", "TYPE_VINTAGE_DRAVIK", 5},
        {"StepSequencer.Version", "CALLIVEN_VERSION", 0},
        {"StepSequencer.Version", "CURRENT_VERSION", 1},
        {"MultiSampleSet.Version", "CURRENT_VERSION", 1},
        {"MultiSampleSet.VelocityZone.StartOffset", "START_OFFSET_FIRST_ADDITIONAL", 10},
        {"MultiSampleSet.VelocityZone.StartOffset", "START_OFFSET_LAST_ADDITIONAL", 100},
        {"VormoPhysics.Contour", "DEEP", 3},
        {"ClassicVectorEG.LoopType", "LOOP_TYPE_1TO3_FORWARDBACKWARD", 4},
        {"ModulationProcessGate.Threshold.Mode", "PROCESS_INPUT_VALUE", 2},
        {"StepType", "STEP_TYPE_GATE", 3},
        {"StepType", nullptr, 2},
        {"Shape", "ATTACK_RELEASE_PUNCHY", 16},
        {"Shape", "ATTACK_RELEASE_FAST", 14},
        {"Shape", "OFF", 99},
        {"Shape", nullptr, 56},
        {"ScaleType", "SCALE_TYPE_WHOLETONE", 25},
        {"StepSeqStep.ValueMode", "VALUE_MODE_RANDOM_UNIPOLAR", 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.enumType) + " " + std::to_string(c.number));
        const EnumDescriptor* type = DescriptorPool::generated_pool()->FindEnumTypeByName(
            std::string("VellProtocolMessage.") + c.enumType);
        ASSERT_NE(type, nullptr);
        // Gap rows have no name to look up, so they are checked by number and end here. The name
        // checks below would otherwise hand a null pointer to FindValueByName.
        if (c.value == nullptr)
        {
            EXPECT_EQ(type->FindValueByNumber(c.number), nullptr);
            continue;
        }
        ASSERT_NE(type->FindValueByName(c.value), nullptr);
        EXPECT_EQ(type->FindValueByName(c.value)->number(), c.number);
    }

    // The curve numbers jump from 0 to 10. The nine numbers between stay unnamed, and
    // IntegerParametersKeepNumbersOutsideTheirEnumeration stores one of them, 5, to show that it
    // still survives.
    const EnumDescriptor* gainCurve = VellProtocolMessage::VoiceAmp::GainCurve_descriptor();
    for (int number = 1; number <= 9; ++number)
        EXPECT_EQ(gainCurve->FindValueByNumber(number), nullptr) << number;
    const EnumDescriptor* shape = VellProtocolMessage::Shape_descriptor();
    // index() is the position in the declaration, not the number: value 16 has to come before
    // value 14. Both names were asserted in the loop above, which ends the test when one is
    // missing, so the pointers used here are not null. Removing those two rows would remove that
    // guard.
    EXPECT_LT(shape->FindValueByName("ATTACK_RELEASE_PUNCHY")->index(),
              shape->FindValueByName("ATTACK_RELEASE_FAST")->index())
        << "declared before the smaller number";
}

TEST(ComponentMessages, FieldKindsThatStoredFilesRelyOn)
{
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    // Gives a null pointer both for an unknown message and for an unknown field, so the loops can
    // assert on one result.
    auto field = [pool](const std::string& message, const std::string& name)
    {
        const Descriptor* descriptor = pool->FindMessageTypeByName("VellProtocolMessage." + message);
        return descriptor == nullptr ? nullptr : descriptor->FindFieldByName(name);
    };
    // Integer parameters, not enum fields: any stored number stays readable.
    for (const auto& [message, name] : {std::pair<std::string, std::string>{"Portamento", "type"},
                                        {"VoiceAmp", "gain_curve"},
                                        {"PmqPianoType", "keybed_size"},
                                        {"PmqPianoType", "output_select"},
                                        {"LFO", "shape_mode"}})
    {
        const FieldDescriptor* f = field(message, name);
        ASSERT_NE(f, nullptr) << message << "." << name;
        // Has to stop the test when it fails, because message_type() returns null for a field that
        // is not a message and the next check dereferences it.
        ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE) << message << "." << name;
        EXPECT_EQ(f->message_type()->full_name(), "VellProtocolMessage.IntParameter")
            << message << "." << name;
    }
    for (const auto& [message, name] : {std::pair<std::string, std::string>{"EffectCommon", "deprecated"},
                                        {"ThreeBandEQ", "deprecated"},
                                        {"VectorEGLane", "equal_power_enable"}})
    {
        ASSERT_NE(field(message, name), nullptr) << message << "." << name;
        // The fields must still exist and still be marked deprecated. Deleting one would turn its
        // stored values into undeclared fields.
        EXPECT_TRUE(field(message, name)->options().deprecated()) << message << "." << name;
    }
    EXPECT_EQ(field("Modulator", "id")->type(), FieldDescriptor::TYPE_UINT32);
    // The field's name does not match its type: vector_eg holds a RhythmicStepGenerator, not a
    // ClassicVectorEG. Changing the type to fit the name would make stored bytes be read by the
    // wrong layout.
    EXPECT_EQ(field("Modulator", "vector_eg")->message_type()->full_name(),
              "VellProtocolMessage.RhythmicStepGenerator");
    EXPECT_EQ(field("Modulator", "analog_adsr")->message_type()->full_name(), "VellProtocolMessage.ADSR");
    // In contrast to the integer parameters above, this is a real enum field, so its generated
    // setter takes a SignalType and a number without a name needs a cast.
    EXPECT_EQ(field("MixerSignalIdentifier", "type")->enum_type()->full_name(),
              "VellProtocolMessage.SignalType");
    EXPECT_EQ(field("ModulationProcess", "off")->message_type()->full_name(),
              "VellProtocolMessage.ModulationProcess.ModulationProcessOff");
}

TEST(ComponentMessages, GoldenBytesDecodeWithProtocAndRoundTripUnchanged)
{
    VellProtocolMessage::VoiceModelPatch patch;
    patch.set_name("Grand");
    // Sixteen different bytes, so that a swap or reversal anywhere in the identifier would show in
    // the golden bytes.
    patch.set_type_uuid(FromHex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"));
    patch.set_data("\x08\x01");

    VellProtocolMessage::Effect effect;
    effect.set_name("Hall");
    effect.set_copied_from_uuid(std::string(16, '\xAA'));
    // This identifier contains zero bytes, so it is built as a std::string with a length. Passed
    // as a C string literal it would end at the first zero and arrive empty.
    effect.set_type_uuid(FromHex("00 00 00 00 00 00 00 00 08 00 00 00 00 00 00 01"));
    effect.set_data("abc");

    VellProtocolMessage::MixerSignalIdentifier signal;
    // Number 3 is the gap in SignalType, so there is no constant for it and a cast is needed. The
    // expected protoc text shows it as "type: 3", where a named value would print its name.
    signal.set_type(static_cast<VellProtocolMessage::SignalType>(3));
    signal.set_index(2);
    signal.set_name("Bus 3");

    const VellProtocolMessage::PmqPianoType piano = MakePiano();

    struct Case
    {
        const char* typeName;
        const char* schema;
        // Refers to the local messages above rather than copying them, and lets one loop handle
        // four different classes through the base type.
        const Message& message;
        // Must be in the form ToHex returns. Long strings are split into adjacent literals, so
        // each piece except the last has to end with a space.
        const char* hex;
        const char* text;
    };
    // The end of the piano's hex shows how to read these rows. Key 5a is 90, that is field 11 with
    // wire type 2, followed by length 2 and 08 04. Integer parameters are zigzag-encoded, so 04
    // means 2, the value of KEYBED_SIZE_97. Key f2 01 is 242, field 30, and its 06 means 3, the
    // value of L_PLUS_R.
    const Case cases[] = {
        {"VoiceModelPatch", "SubRate/VoiceModels/VoiceModelPatch.proto", patch,
         "0a 05 47 72 61 6e 64 12 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 1a 02 08 01",
         "name: \"Grand\"\ntype_uuid: "
         "\"\\001\\002\\003\\004\\005\\006\\007\\010\\t\\n\\013\\014\\r\\016\\017\\020\"\n"
         "data: \"\\010\\001\"\n"},
        {"Effect", "SubRate/Fx/Effect.proto", effect,
         "0a 04 48 61 6c 6c 12 10 aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa "
         "1a 10 00 00 00 00 00 00 00 00 08 00 00 00 00 00 00 01 22 03 61 62 63",
         "name: \"Hall\"\ncopied_from_uuid: "
         "\"\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\\252\"\n"
         "type_uuid: \"\\000\\000\\000\\000\\000\\000\\000\\000\\010\\000\\000\\000\\000\\000\\000\\001\"\n"
         "data: \"abc\"\n"},
        {"MixerSignalIdentifier", "SubRate/Mixer/MixerSignalIdentifier.proto", signal,
         "08 03 10 02 1a 05 42 75 73 20 33", "type: 3\nindex: 2\nname: \"Bus 3\"\n"},
        {"PmqPianoType", "SubRate/Components/PmqPianoType/PmqPianoType.proto", piano,
         "0a 18 0a 05 4c 46 4f 20 31 1a 02 08 01 52 0b 0a 02 08 08 12 05 0d 00 00 00 40 "
         "0a 20 0a 04 45 47 20 31 a2 01 17 0a 05 0d 00 00 48 c2 12 0e 0a 05 0d 00 00 c8 42 12 05 0d 00 00 00 "
         "3f "
         "12 20 12 15 0a 05 0d 00 00 c8 42 12 05 0d 00 00 80 3e 1a 05 0d 00 00 40 40 12 07 0a 05 0d 00 00 70 "
         "42 "
         "5a 02 08 04 f2 01 02 08 06",
         kPianoText},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typeName);
        const std::string bytes = c.message.SerializeAsString();
        EXPECT_EQ(ToHex(bytes), c.hex);
        // protoc reads the schema from the source tree and not from the generated classes.
        // Agreement here shows that the compiled code and the schema file still describe the same
        // format.
        EXPECT_EQ(DecodeWithProtoc(std::string("VellProtocolMessage.") + c.typeName, c.schema, bytes),
                  c.text);

        // New() creates an empty object of the same concrete class and passes ownership to the
        // caller, hence the unique_ptr. The parse starts from the golden hex, not from the bytes
        // just written, so reading is checked against the fixed data.
        std::unique_ptr<Message> back(c.message.New());
        ASSERT_TRUE(back->ParseFromString(FromHex(c.hex)));
        EXPECT_EQ(back->SerializeAsString(), bytes) << "parse then serialise gives the same bytes";
    }

    VellProtocolMessage::MixerSignalIdentifier read;
    ASSERT_TRUE(read.ParseFromString(FromHex("08 03")));
    EXPECT_EQ(static_cast<int>(read.type()), 3) << "a kind without a name reads as its number";
}

TEST(ComponentMessages, AbsentSubMessagesReadAsDefaultInstances)
{
    VellProtocolMessage::WaveSequencer sequence;
    // The three bytes are field 1, length 1 and the letter A: a message with nothing but a name.
    ASSERT_TRUE(sequence.ParseFromString(FromHex("0a 01 41")));
    EXPECT_FALSE(sequence.has_rhythmic_step_generator());
    // Compares addresses, not contents. Reading an absent sub-message returns the shared default
    // instance and creates nothing, which is why chains of getters like the ones below need no
    // presence check at each step.
    EXPECT_EQ(&sequence.rhythmic_step_generator(),
              &VellProtocolMessage::RhythmicStepGenerator::default_instance());
    EXPECT_EQ(sequence.rhythmic_step_generator().timing_lane().steps_size(), 0);
    EXPECT_FALSE(sequence.sync_all_notes().value());

    VellProtocolMessage::Modulator modulator;
    ASSERT_TRUE(modulator.ParseFromString(FromHex("0a 01 41")));
    EXPECT_EQ(modulator.modulator_type_case(), VellProtocolMessage::Modulator::MODULATOR_TYPE_NOT_SET);
    // Reading a oneof member that is not selected also yields its default instance and leaves the
    // selection unchanged.
    EXPECT_EQ(modulator.lfo().midi_sync().duration().value(), 0);

    VellProtocolMessage::PmqPianoType piano;
    // Empty input is a valid message with no field set, so the parse succeeds.
    ASSERT_TRUE(piano.ParseFromString(""));
    EXPECT_EQ(&piano.amp_eg(), &VellProtocolMessage::EG::default_instance());
    EXPECT_EQ(piano.osc().multi_sample_set().velocity_zone_size(), 0);
    EXPECT_EQ(piano.pan_output().pan().pan_signed_percent().value(), 0.0f);
}

TEST(ComponentMessages, IntegerParametersKeepNumbersOutsideTheirEnumeration)
{
    VellProtocolMessage::Portamento portamento;
    portamento.mutable_type()->set_value(42);
    VellProtocolMessage::VoiceAmp amp;
    // 5 lies in the unnamed range from 1 to 9 of GainCurve. It has to come back as 5 and not be
    // replaced by 0 or dropped.
    amp.mutable_gain_curve()->set_value(5);

    VellProtocolMessage::Portamento portamentoBack;
    ASSERT_TRUE(portamentoBack.ParseFromString(portamento.SerializeAsString()));
    EXPECT_EQ(portamentoBack.type().value(), 42);
    VellProtocolMessage::VoiceAmp ampBack;
    ASSERT_TRUE(ampBack.ParseFromString(amp.SerializeAsString()));
    EXPECT_EQ(ampBack.gain_curve().value(), 5);
}

TEST(ComponentMessages, LegacyPatchesNameTheirVoiceModelByTheFirstKnownUndeclaredField)
{
    VellProtocolMessage::VoiceModelPatch named;
    named.set_name("Old");
    const std::string base = named.SerializeAsString();

    struct Case
    {
        std::vector<int> undeclared;
        int model;
    };
    // Each row lists undeclared numbers in stored order and the model expected from them. With
    // {17, 12}, number 17 names nothing and is passed over, so 12 decides and gives 3. With {17,
    // 18} neither names a model and the result is 0, the same as for no undeclared field at all.
    const Case cases[] = {
        {{15}, 8}, {{17, 12}, 3}, {{}, 0},       {{17, 18}, 0}, {{19}, 11},
        {{10}, 1}, {{16}, 9},     {{13, 11}, 4}, {{20, 14}, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.undeclared));
        const std::string bytes = WithUndeclaredFields(base, c.undeclared);
        VellProtocolMessage::VoiceModelPatch patch;
        ASSERT_TRUE(patch.ParseFromString(bytes));
        EXPECT_TRUE(patch.type_uuid().empty());
        EXPECT_EQ(VoiceModelPatchLegacyFields::FindVoiceModel(patch), c.model);
        // The byte comparison works because protobuf writes unknown fields after the declared
        // ones, and WithUndeclaredFields appends them in that same place. Input with an undeclared
        // field ahead of the name would be kept too, but written back in another order.
        EXPECT_EQ(patch.SerializeAsString(), bytes) << "undeclared fields are kept";
    }

    // A legacy field in another wire form, or behind a declared field stored in the wrong wire form,
    // is still an undeclared field of that number.
    const std::pair<const char*, int> wireForms[] = {
        {"0a 01 41 78 05", 8},          // 15 as a varint
        {"7b 08 01 7c", 8},             // 15 as a group holding a field of its own
        {"10 05 62 00", 3},             // type_uuid as a varint (kept as undeclared 2), then an empty 12
        {"8d 01 00 00 80 3f", 0},       // 17 as fixed32 names nothing
        {"8d 01 00 00 80 3f 52 00", 1}, // ... and an empty 10 after it
    };
    // The keys can be worked out by hand: 78 is 15 times 8 with wire type 0, 7b and 7c open and
    // close group 15, 62 is field 12 with wire type 2, and 8d 01 is 141, field 17 with wire type
    // 5. In the group case the inner field 08 01 belongs to the group and must not count as a
    // top-level one.
    for (const auto& [hex, model] : wireForms)
    {
        SCOPED_TRACE(hex);
        VellProtocolMessage::VoiceModelPatch patch;
        ASSERT_TRUE(patch.ParseFromString(FromHex(hex)));
        EXPECT_EQ(VoiceModelPatchLegacyFields::FindVoiceModel(patch), model);
        EXPECT_EQ(patch.SerializeAsString(), FromHex(hex));
    }

    // Evaluated at compile time, so a changed table entry stops the build before a test runs. The
    // -1 for unlisted numbers is the value FirstLegacyModelOnTheWire relies on when it tests for
    // zero or more.
    static_assert(VoiceModelPatchLegacyFields::GetVoiceModelForField(15) == 8);
    static_assert(VoiceModelPatchLegacyFields::GetVoiceModelForField(17) == -1);
    static_assert(VoiceModelPatchLegacyFields::GetVoiceModelForField(18) == -1);
}

TEST(ComponentMessages, DamagedBytesParseOrFailWithoutHarm)
{
    const VellProtocolMessage::WaveSequencer sequence = MakeWaveSequence();
    const VellProtocolMessage::Modulator modulator = MakeProcessorModulator();
    const VellProtocolMessage::PmqPianoType piano = MakePiano();
    VellProtocolMessage::Effect effect;
    effect.set_name("Plate");
    effect.set_type_uuid(std::string(16, '\x08'));
    effect.set_data(std::string(40, '\x5a'));
    VellProtocolMessage::VoiceModelPatch patch;
    patch.set_name("Legacy");
    patch.set_data("\x0a\x02\x08\x01");
    // Field 17 names nothing and 15 names model 8, so the undamaged patch gives 8. An edit that
    // hits either key can change the answer, which exercises both the skipping and the lookup.
    const std::string patchBytes = WithUndeclaredFields(patch.SerializeAsString(), {17, 15});
    // The message pointers serve only as prototypes for creating empty objects of the right class;
    // the bytes are what gets damaged. The pointers refer to the locals above, which outlive the
    // list.
    const std::vector<std::pair<const Message*, std::string>> seeds = {
        {&effect, effect.SerializeAsString()},
        {&sequence, sequence.SerializeAsString()},
        {&patch, patchBytes},
        {&piano, piano.SerializeAsString()},
        {&modulator, modulator.SerializeAsString()},
    };

    const google::protobuf::LogSilencer quiet; // damaged text fields are reported, not a fault
    // A new seed for each run widens the coverage over time. It is put into the trace, so a
    // failure can be repeated by using the printed number here.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The output of mt19937 for a given seed is fixed by the C++ standard. The edits below take it
    // with the remainder operator and not through a library distribution, whose results may differ
    // between implementations.
    std::mt19937 random(seed);
    auto tryBytes = [](const Message& prototype, const std::string& bytes)
    {
        std::unique_ptr<Message> message(prototype.New());
        // A refused parse is an accepted outcome for damaged bytes, so nothing more is checked in
        // that case.
        if (!message->ParseFromString(bytes))
            return;
        // Whatever parsed must write and read again.
        const std::string again = message->SerializeAsString();
        std::unique_ptr<Message> reread(prototype.New());
        ASSERT_TRUE(reread->ParseFromString(again));
        // The comparison is with the first rewrite, not with the damaged input. Damage can leave
        // fields out of order, repeated or in a longer encoding than needed, which parse but are
        // written back in normal form.
        EXPECT_EQ(reread->SerializeAsString(), again);
        // The voice model is that of the first legacy field in stored order, whatever the damage.
        if (const auto* p = dynamic_cast<const VellProtocolMessage::VoiceModelPatch*>(message.get()))
        {
            // The wire reader gets the original damaged bytes, not the rewritten ones, so the
            // parsed message is checked against what was actually stored.
            EXPECT_EQ(VoiceModelPatchLegacyFields::FindVoiceModel(*p), FirstLegacyModelOnTheWire(bytes))
                << ToHex(bytes);
        }
    };
    for (const auto& [prototype, bytes] : seeds)
    {
        SCOPED_TRACE(prototype->GetTypeName());
        // Guards against a seed that was left almost empty, for which the cuts and edits below
        // would test next to nothing.
        ASSERT_GT(bytes.size(), 10u);
        // Tries each cut from the empty string up to one byte short of the whole, so a break
        // inside a key, a length or a payload is covered without relying on chance.
        for (size_t length = 0; length < bytes.size(); ++length)
            tryBytes(*prototype, bytes.substr(0, length));
        for (int round = 0; round < 10000; ++round)
        {
            std::string damaged = bytes;
            // One to four edits per round, applied one after another to the same copy, so later
            // edits work on already shifted bytes.
            const int edits = 1 + static_cast<int>(random() % 4);
            // Erasing may empty the string before the edits are used up. The check prevents a
            // remainder by zero in the next line, which would be undefined behaviour.
            for (int e = 0; e < edits && !damaged.empty(); ++e)
            {
                const size_t at = random() % damaged.size();
                switch (random() % 3)
                {
                case 0:
                    // Only the low eight bits are kept. The new byte may equal the old one, in
                    // which case this edit changes nothing.
                    damaged[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Removes one to three bytes. Near the end std::string::erase takes just what
                    // is left, so asking for three at the last position removes one.
                    damaged.erase(at, 1 + random() % 3);
                    break;
                default:
                    // The new byte goes in front of position at, which is below the size, so this
                    // edit does not append after the last byte.
                    damaged.insert(at, 1, static_cast<char>(random()));
                    break;
                }
            }
            tryBytes(*prototype, damaged);
        }
    }
}
