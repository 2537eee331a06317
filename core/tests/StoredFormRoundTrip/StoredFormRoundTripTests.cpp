// A stored form written by another writer or a later version comes back with every field it
// had: each message kind is filled by reflection (every field set, lists of two, one member of
// each oneof), given an unknown field in every message at every depth, recalled into its real
// object and stored again. The store must keep every field that was set, with its value, and
// every unknown field, byte for byte where it stood, and a second round trip must give the same bytes
// (protobuf's deterministic serialization).
#include "Bank/AudioChannels.h"
#include "Bank/LayerRotate.h"
#include "Bank/MacroModifiers.h"
#include "Bank/MixerMidiControl.h"
#include "Bank/Performance.h"
#include "Bank/Program.h"
#include "Bank/Track.h"
#include "Bank/TrackCommon.h"
#include "Bank/TrackEffectRack.h"
#include "Bank/TrackKinds.h"
#include "Bank/VoiceAssignmentSettings.h"
#include "Bank/VoiceVariationSettings.h"
#include "Engine/Context.h"
#include "Engine/SystemPreferences.h"
#include "MIDI/ProgramChordProcessor.h"
#include "Object/UndoManager.h"
#include "Storage/CodedStream.h"
#include "Storage/DefaultsManager.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneList.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingStep.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Calliven;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace
{
/** The number no schema uses: an unknown varint and an unknown text at every depth. */
constexpr int kUnknownNumber = 1999;
constexpr int kMaxDepth = 8;

/** Sets every field of the message to a value inside the usual ranges (1, 1.0, true, "x",
    16 bytes, the enum's second value), two entries of each list, the first member of each
    oneof (or the member named by choose), down to kMaxDepth, and one unknown varint and one
    unknown text at every level. */
void Fill(Message& message, int depth, const std::function<const FieldDescriptor*(const Message&)>& choose)
{
    const Reflection* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    auto* unknown = reflection->MutableUnknownFields(&message);
    unknown->AddVarint(kUnknownNumber, 7 + depth);
    unknown->AddLengthDelimited(kUnknownNumber + 1, "later " + std::to_string(depth));
    const FieldDescriptor* chosen = choose ? choose(message) : nullptr;
    for (int i = 0; i < descriptor->field_count(); ++i)
    {
        const FieldDescriptor* field = descriptor->field(i);
        if (const auto* oneof = field->containing_oneof())
            if (field != (chosen != nullptr && chosen->containing_oneof() == oneof ? chosen : oneof->field(0)))
                continue;
        const int count = field->is_repeated() ? 2 : 1;
        for (int n = 0; n < count; ++n)
        {
            const bool repeated = field->is_repeated();
            switch (field->cpp_type())
            {
            case FieldDescriptor::CPPTYPE_INT32:
                repeated ? reflection->AddInt32(&message, field, 1) : reflection->SetInt32(&message, field, 1);
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                repeated ? reflection->AddInt64(&message, field, 1) : reflection->SetInt64(&message, field, 1);
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                repeated ? reflection->AddUInt32(&message, field, 1) : reflection->SetUInt32(&message, field, 1);
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                repeated ? reflection->AddUInt64(&message, field, 1) : reflection->SetUInt64(&message, field, 1);
                break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                repeated ? reflection->AddFloat(&message, field, 1.0f) : reflection->SetFloat(&message, field, 1.0f);
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                repeated ? reflection->AddDouble(&message, field, 1.0) : reflection->SetDouble(&message, field, 1.0);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                repeated ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_ENUM:
            {
                const auto* type = field->enum_type();
                const auto* value = type->value(type->value_count() > 1 ? 1 : 0);
                repeated ? reflection->AddEnum(&message, field, value) : reflection->SetEnum(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_STRING:
            {
                const std::string text = field->type() == FieldDescriptor::TYPE_BYTES ? std::string(16, '\x01') : "x";
                repeated ? reflection->AddString(&message, field, text) : reflection->SetString(&message, field, text);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                if (depth >= kMaxDepth)
                    break;
                Fill(repeated ? *reflection->AddMessage(&message, field) : *reflection->MutableMessage(&message, field),
                     depth + 1, choose);
                break;
            }
        }
    }
}

/** Where a message lies below the root: field names and list positions. */
using Path = std::string;

/** Every unknown field set (as bytes) and every set field, by path, of a message tree; a
    field that holds a value is there twice, by its path and by its path and value. */
void Collect(const Message& message, const Path& path, std::set<std::string>& present,
             std::set<std::string>& unknown)
{
    const Reflection* reflection = message.GetReflection();
    const auto& unknownFields = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknownFields.field_count(); ++i)
    {
        std::string bytes;
        google::protobuf::UnknownFieldSet one;
        one.AddField(unknownFields.field(i));
        one.SerializeToString(&bytes);
        unknown.insert(path + " unknown " + bytes);
    }
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields)
    {
        const Path here = path + "." + field->name();
        if (!field->is_repeated())
        {
            present.insert(here);
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            {
                std::string text;
                google::protobuf::TextFormat::PrintFieldValueToString(message, field, -1, &text);
                present.insert(here + " = " + text);
            }
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                Collect(reflection->GetMessage(message, field), here, present, unknown);
            continue;
        }
        const int size = reflection->FieldSize(message, field);
        for (int i = 0; i < size; ++i)
        {
            const Path entry = here + "[" + std::to_string(i) + "]";
            present.insert(entry);
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            {
                std::string text;
                google::protobuf::TextFormat::PrintFieldValueToString(message, field, i, &text);
                present.insert(entry + " = " + text);
            }
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                Collect(reflection->GetRepeatedMessage(message, field, i), entry, present, unknown);
        }
    }
}

std::string Deterministic(const Message& message)
{
    std::string bytes;
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
    coded.Trim();
    return bytes;
}

/** Fields that legitimately change, by how their paths end, with the reason:
    - a modulation source's output index is what the source selector holds: a stored index the
      source does not have reads (and is written back) as 0, and the two copies of the index
      (inside the source and beside it) are written from that one value;
    - a modulation's intensity is written as the kind of value its descriptor stores (a float
      or an integer), whatever kind of value the file held;
    - the automatic power-off time is one of two choices, off (0 minutes) or four hours (240):
      any other stored number of minutes reads as the nearest of them;
    - a timing step's durations in milliseconds, an older form, are read and written in
      seconds (step_time_duration_seconds, crossfade_time_duration_seconds), with everything
      the older field held;
    - a step generator's master mode is always stored as the loop-duration mode;
    - a modulator's stored id names its slot, and is written as the number of the slot it is in
      (the filled message gives every modulator the same id). */
bool IsReplacedForm(const std::string& path)
{
    for (const char* field : {".step_time_duration", ".crossfade_time_duration"})
    {
        const std::string name(field);
        for (std::size_t at = path.find(name); at != std::string::npos; at = path.find(name, at + 1))
        {
            const std::size_t end = at + name.size();
            if (end == path.size() || path[end] == '.' || path[end] == ' ')
                return true;
        }
    }
    return false;
}

bool MayChange(const std::string& entry)
{
    const std::string path = entry.substr(0, entry.find(" = "));
    if (IsReplacedForm(path))
        return true;
    const std::size_t slot = path.rfind("modulator[");
    if (slot != std::string::npos && path.compare(path.size() - 4, 4, "].id") == 0 &&
        path.find('.', slot) == path.size() - 3)
        return true;
    static const char* const endings[] = {".source.output_index", ".source_output_index",
                                          ".intensity_mod_source.output_index", ".intensity_mod_source_output_index",
                                          ".intensity.null_value", ".auto_power_off_minutes.value",
                                          ".master_control.master_mode.value"};
    for (const char* ending : endings)
    {
        const std::string tail(ending);
        if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

/** One stored kind: its message type and how its real object reads and writes bytes. */
struct Kind
{
    const char* name;
    std::function<std::unique_ptr<Message>()> makeMessage;
    /** Recalls the bytes into a fresh object and returns what it stores (empty on failure). */
    std::function<std::string(const std::string&)> roundTrip;
    /** The oneof member to fill where a message has a oneof; null for the first. */
    std::function<const FieldDescriptor*(const Message&)> choose;
    /** The one field of the filled message the case is about (the others cleared); null for
        all of them. */
    const char* only = nullptr;
    /** Whether the round trip edits the value lane slots between the recall and the store
        (EditLaneSlots): their names and loop types may then differ from the filled ones. */
    bool editsLaneSlots = false;
};

/** The name and the loop type every value lane slot is given by EditLaneSlots. */
const char* const kEditedSlotName = "Renamed";
constexpr int kEditedLoopType = 2;

/** Renames every value lane slot below the object and changes the loop type of its sequence
    control: edits of the slot, not of its kind. The values are fixed, so a second round trip
    stores the same. */
void EditLaneSlots(Object& object)
{
    for (int i = 0; i < object.GetNumChildObjects(); ++i)
    {
        Object* child = object.GetMutableChildObject(i);
        if (child == nullptr)
            continue;
        if (auto* slot = dynamic_cast<DynamicRhythmicStepGeneratorLane*>(child))
        {
            slot->GetNameParameter().SetValue(ParameterValue(std::string(kEditedSlotName)), Object::InternalImmediate);
            if (RhythmicStepGeneratorLaneBase* lane = slot->GetLane())
                lane->GetSequenceControl().GetLoopTypeParameter().SetValue(ParameterValue(kEditedLoopType),
                                                                          Object::InternalImmediate);
        }
        EditLaneSlots(*child);
    }
}

/** Whether a path below a value lane slot is one EditLaneSlots changes. */
bool IsEditedSlotField(const std::string& entry)
{
    const std::string path = entry.substr(0, entry.find(" = "));
    const std::size_t slot = path.rfind("value_lanes[");
    if (slot == std::string::npos)
        return false;
    const std::size_t end = path.find(']', slot);
    const std::string rest = end == std::string::npos ? std::string() : path.substr(end + 1);
    return rest == ".name" || rest == ".sequence_control.loop_type.value";
}

template <typename Object>
std::function<std::string(const std::string&)> ThroughObject(std::function<std::unique_ptr<Object>()> make,
                                                             bool editLaneSlots = false)
{
    return [make, editLaneSlots](const std::string& bytes) {
        std::unique_ptr<Object> object = make();
        std::string stored;
        if (!object->ReadFromBuffer(bytes))
            return std::string();
        if (editLaneSlots)
            EditLaneSlots(*object);
        if (!object->WriteToBuffer(stored))
            return std::string();
        return stored;
    };
}

template <typename Object>
Kind KindOf(const char* name, std::function<std::unique_ptr<Object>()> make,
            std::function<const FieldDescriptor*(const Message&)> choose = nullptr, bool editLaneSlots = false)
{
    Kind kind{name, [] { return std::unique_ptr<Message>(new typename Object::MessageType); },
              ThroughObject(make, editLaneSlots), std::move(choose)};
    kind.editsLaneSlots = editLaneSlots;
    return kind;
}

/** The round trip through a defaults file: the bytes as the defaults file of the object's
    type, an object recalling its defaults from it and writing itself as a defaults file again;
    what that file holds. A defaults image stays held for its type for the life of the process,
    so the recall runs in a child process, with a context of its own: the other cases and
    tests see no defaults. */
template <typename Object>
std::function<std::string(const std::string&)> ThroughDefaultsFile(std::function<std::unique_ptr<Object>(Context&)> make)
{
    return [make](const std::string& bytes) {
        typename Object::MessageType message;
        if (!message.ParseFromString(bytes))
            return std::string();
        std::string type;
        int version = 0;
        {
            Context context;
            std::unique_ptr<Object> probe = make(context);
            type = probe->GetStorageTypeName();
            version = probe->GetStorageVersion();
        }
        const std::string base = ::testing::TempDir() + "/round-trip-" + std::to_string(::getpid()) + "-" + type;
        const std::string in = base + ".defaults";
        const std::string out = base + "-written.defaults";
        std::remove(out.c_str());
        if (!StorableObjectBase::WriteToFileStatic(in, message, type, version, nullptr, true))
            return std::string();
        const pid_t child = ::fork();
        if (child == 0)
        {
            int code = 1;
            {
                Context context;
                std::unique_ptr<Object> object = make(context);
                if (DefaultsManager::GetInstance()->LoadDefaultsFromFilePath(type, in) && object->RecallDefaultSettings() &&
                    object->WriteToFile(out, nullptr))
                    code = 0;
            }
            ::_exit(code);
        }
        int status = 0;
        const bool done = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        typename Object::MessageType stored;
        const bool read = done && StorableObjectBase::ReadFromFileStatic(out, stored, type, version, nullptr);
        std::remove(in.c_str());
        std::remove(out.c_str());
        return read ? stored.SerializeAsString() : std::string();
    };
}

template <typename Object>
Kind DefaultsKindOf(const char* name, std::function<std::unique_ptr<Object>(Context&)> make,
                    std::function<const FieldDescriptor*(const Message&)> choose = nullptr)
{
    return Kind{name, [] { return std::unique_ptr<Message>(new typename Object::MessageType); },
                ThroughDefaultsFile(make), std::move(choose)};
}

/** Chooses the named member wherever a message of the track type has its oneof. */
std::function<const FieldDescriptor*(const Message&)> TrackKind(const char* member)
{
    return [member](const Message& message) -> const FieldDescriptor* {
        if (message.GetDescriptor() != VellProtocolMessage::Track::descriptor())
            return nullptr;
        return message.GetDescriptor()->FindFieldByName(member);
    };
}

/** The value lanes of every step generator: without a lane member named, they alternate the
    owner's own lane (a vector envelope's vector lane, a step sequencer's step lane) and a shape
    lane, whatever else the tree holds; with one, every lane is of that member, the first in
    the slot the owner builds with its own lane and the others in slots of their own. A member
    the owner does not allow, or one of a lane type without a class of its own, must come back
    as read all the same. */
std::function<const FieldDescriptor*(const Message&)> WithEnvelopeLanes(
    std::function<const FieldDescriptor*(const Message&)> choose, const std::string& lane = std::string())
{
    struct State
    {
        int lanes = 0;
        std::string own = "vector_eg";
    };
    auto state = std::make_shared<State>();
    return [choose, state, lane](const Message& message) -> const FieldDescriptor* {
        // Fill enters an owner before the lanes of its generator.
        const std::string& type = message.GetDescriptor()->name();
        if (type == "ClassicVectorEG")
            state->own = "vector_eg";
        else if (type == "StepSequencer")
            state->own = "step_seq";
        if (message.GetDescriptor() == VellProtocolMessage::RhythmicStepGeneratorLane::descriptor())
        {
            if (!lane.empty())
                return message.GetDescriptor()->FindFieldByName(lane);
            return message.GetDescriptor()->FindFieldByName(state->lanes++ % 2 == 0 ? state->own : "shape");
        }
        return choose ? choose(message) : nullptr;
    };
}

/** Chooses the named member wherever a modulator slot has its kind, the lanes as
    WithEnvelopeLanes. */
std::function<const FieldDescriptor*(const Message&)> ModulatorsOfKind(const std::string& member,
                                                                      const std::string& lane = std::string())
{
    return WithEnvelopeLanes(
        [member](const Message& message) -> const FieldDescriptor* {
            if (message.GetDescriptor() != VellProtocolMessage::Modulator::descriptor())
                return nullptr;
            return message.GetDescriptor()->FindFieldByName(member);
        },
        lane);
}

Context& SharedContext()
{
    static Context context;
    return context;
}
} // namespace

TEST(StoredFormRoundTrip, EveryFieldAndEveryUnknownFieldSurvivesRecallAndStore)
{
    Context& context = SharedContext();
    const std::vector<Kind> kinds = {
        KindOf<Program>("program", [&] { return std::make_unique<Program>("Program", &context); }),
        KindOf<Performance>("performance", [&] { return std::make_unique<Performance>("Performance", &context); },
                            WithEnvelopeLanes(nullptr)),
        KindOf<DynamicTrack>("instrument track", [] { return std::make_unique<DynamicTrack>("Track", nullptr); },
                             TrackKind("instrument_track")),
        KindOf<DynamicTrack>("audio track", [] { return std::make_unique<DynamicTrack>("Track", nullptr); },
                             TrackKind("audio_track")),
        KindOf<DynamicTrack>("aux track", [] { return std::make_unique<DynamicTrack>("Track", nullptr); },
                             TrackKind("aux_track")),
        KindOf<DynamicTrack>("external instrument track",
                             [] { return std::make_unique<DynamicTrack>("Track", nullptr); },
                             TrackKind("external_instrument_track")),
        KindOf<TrackCommon>("track common settings", [] { return std::make_unique<TrackCommon>(); }),
        KindOf<VoiceAssignmentSettings>("voice assignment settings",
                                        [] { return std::make_unique<VoiceAssignmentSettings>("Voice Assignment"); }),
        KindOf<VoiceVariationSettings>("voice variation settings",
                                       [] { return std::make_unique<VoiceVariationSettings>(); }),
        KindOf<ProgramChordProcessor>("program chord", [] { return std::make_unique<ProgramChordProcessor>("Chord"); }),
        KindOf<ProgramMacroModifiers>("program macros", [] { return std::make_unique<ProgramMacroModifiers>(); }),
        KindOf<AudioInputChannel>("audio input channel", [] { return std::make_unique<AudioInputChannel>("In"); }),
        KindOf<AudioOutputChannel>("audio output channel", [] { return std::make_unique<AudioOutputChannel>("Out"); }),
        KindOf<MixerMidiControl>("mixer MIDI control", [] { return std::make_unique<MixerMidiControl>(); }),
        KindOf<LayerRotate>("layer rotate", [] { return std::make_unique<LayerRotate>(); }),
        KindOf<TrackEffectRack>("effect rack", [] { return std::make_unique<TrackEffectRack>(); }),
        // Value lanes read and written over their own messages (copied, pasted, saved apart).
        KindOf<ShapeLane>("shape lane", [] { return std::make_unique<ShapeLane>("Lane", 0, false); }),
        KindOf<StepSeqLane>("step sequencer lane", [] { return std::make_unique<StepSeqLane>("Lane", 0, false); }),
        KindOf<VectorEGLane>("vector envelope lane", [] { return std::make_unique<VectorEGLane>("Lane", 0, false); }),
        KindOf<VolumeLane>("volume lane", [] { return std::make_unique<VolumeLane>("Lane", 0, false); }),
        // Defaults files: an object's stored defaults, recalled as a new object's settings and
        // saved as defaults again.
        DefaultsKindOf<Program>("program defaults file",
                                [](Context& c) { return std::make_unique<Program>("Program", &c); }),
        DefaultsKindOf<ShapeLane>("shape lane defaults file",
                                  [](Context&) { return std::make_unique<ShapeLane>("Lane", 0, false); }),
        DefaultsKindOf<VoiceAssignmentSettings>(
            "voice assignment settings defaults file",
            [](Context&) { return std::make_unique<VoiceAssignmentSettings>("Voice Assignment"); }),
        Kind{"system preferences", [] { return std::unique_ptr<Message>(new VellProtocolMessage::SystemPreferences); },
             [](const std::string& bytes) {
                 Context own;
                 std::string stored;
                 if (!own.GetSystemPreferences().ReadFromBuffer(bytes) ||
                     !own.GetSystemPreferences().WriteToBuffer(stored))
                     return std::string();
                 return stored;
             },
             nullptr},
    };
    // The performance's modulator slots once with each kind they store (the first kind is in
    // the list above), and every field of that kind filled.
    std::vector<Kind> all = kinds;
    std::vector<std::string> names;
    const auto* kindsOneof = VellProtocolMessage::Modulator::descriptor()->FindOneofByName("modulator_type");
    for (int i = 1; kindsOneof != nullptr && i < kindsOneof->field_count(); ++i)
        names.push_back("performance with modulators of kind " + kindsOneof->field(i)->name());
    for (int i = 1; kindsOneof != nullptr && i < kindsOneof->field_count(); ++i)
    {
        all.push_back(KindOf<Performance>(names[std::size_t(i - 1)].c_str(),
                                          [&] { return std::make_unique<Performance>("Performance", &context); },
                                          ModulatorsOfKind(kindsOneof->field(i)->name())));
        all.back().only = "modulator";
    }
    // Every member of a value lane in every owner of step generators: the performance's vector
    // envelope, its step sequencer and vector envelope modulators, and those of a program; the
    // performance's once more with every slot renamed and its sequence control changed (a lane
    // the slot cannot hold, of a type without a lane class or one its owner refuses, must
    // survive those edits of the slot as it survives a plain round trip).
    const auto* lanesOneof = VellProtocolMessage::RhythmicStepGeneratorLane::descriptor()->FindOneofByName("lane");
    std::vector<std::string> laneNames;
    for (const bool edited : {false, true})
        for (int i = 0; lanesOneof != nullptr && i < lanesOneof->field_count(); ++i)
            for (const char* owner : {"vector envelope", "step_sequencer", "classic_vector_eg", "program"})
                laneNames.push_back(std::string(owner) + " with value lanes " + lanesOneof->field(i)->name() +
                                    (edited ? ", slots renamed and their sequence control changed" : ""));
    for (int e = 0, n = 0; e < 2; ++e)
        for (int i = 0; lanesOneof != nullptr && i < lanesOneof->field_count(); ++i)
        {
            const bool edit = e == 1;
            const std::string lane = lanesOneof->field(i)->name();
            const auto performance = [&] { return std::make_unique<Performance>("Performance", &context); };
            all.push_back(KindOf<Performance>(laneNames[std::size_t(n++)].c_str(), performance,
                                              WithEnvelopeLanes(nullptr, lane), edit));
            all.back().only = "vector_eg";
            for (const char* modulator : {"step_sequencer", "classic_vector_eg"})
            {
                all.push_back(KindOf<Performance>(laneNames[std::size_t(n++)].c_str(), performance,
                                                  ModulatorsOfKind(modulator, lane), edit));
                all.back().only = "modulator";
            }
            // A program's modulators are written back as recalled: no slot holds them to edit.
            if (!edit)
                all.push_back(KindOf<Program>(laneNames[std::size_t(n)].c_str(),
                                              [&] { return std::make_unique<Program>("Program", &context); },
                                              ModulatorsOfKind(i % 2 == 0 ? "step_sequencer" : "classic_vector_eg",
                                                               lane)));
            ++n;
        }
    for (const Kind& kind : all)
    {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Message> filled = kind.makeMessage();
        Fill(*filled, 0, kind.choose);
        if (kind.only != nullptr)
            for (int i = 0; i < filled->GetDescriptor()->field_count(); ++i)
                if (filled->GetDescriptor()->field(i)->name() != kind.only)
                    filled->GetReflection()->ClearField(filled.get(), filled->GetDescriptor()->field(i));
        const std::string original = filled->SerializeAsString();

        const std::string first = kind.roundTrip(original);
        ASSERT_FALSE(first.empty());
        std::unique_ptr<Message> stored = kind.makeMessage();
        ASSERT_TRUE(stored->ParseFromString(first));

        std::set<std::string> before, after, unknownBefore, unknownAfter;
        Collect(*filled, "", before, unknownBefore);
        Collect(*stored, "", after, unknownAfter);
        int lost = 0;
        for (const std::string& path : before)
            if (!MayChange(path) && !(kind.editsLaneSlots && IsEditedSlotField(path)) && after.count(path) == 0)
            {
                ++lost;
                ADD_FAILURE() << "lost field " << path;
            }
        if (kind.editsLaneSlots)
        {
            // The edits reach every slot's stored form (every slot of the filled form is held).
            int slots = 0;
            for (const std::string& entry : after)
                if (IsEditedSlotField(entry) && entry.find(" = ") != std::string::npos)
                {
                    const std::string value = entry.substr(entry.find(" = ") + 3);
                    const bool name = entry.find(".name = ") != std::string::npos;
                    slots += name ? 1 : 0;
                    EXPECT_EQ(value, name ? "\"" + std::string(kEditedSlotName) + "\"" : std::to_string(kEditedLoopType))
                        << entry;
                }
            EXPECT_GT(slots, 0) << "no slot was edited";
        }
        EXPECT_EQ(lost, 0) << "fields lost";
        for (const std::string& entry : unknownBefore)
            if (!IsReplacedForm(entry.substr(0, entry.find(" unknown"))))
            {
                EXPECT_TRUE(unknownAfter.count(entry) != 0)
                    << "lost unknown field at " << entry.substr(0, entry.find(" unknown"));
            }
        for (const std::string& entry : unknownAfter)
            EXPECT_TRUE(unknownBefore.count(entry) != 0)
                << "unknown field added at " << entry.substr(0, entry.find(" unknown"));

        // Idempotent: what was stored comes back as itself.
        const std::string second = kind.roundTrip(first);
        std::unique_ptr<Message> again = kind.makeMessage();
        ASSERT_TRUE(again->ParseFromString(second));
        EXPECT_TRUE(Deterministic(*again) == Deterministic(*stored)) << "a second round trip changed the bytes";
    }
}

TEST(StoredFormRoundTrip, SwitchModesAndOtherWritersFieldsSurviveAProgramFileAndAnEdit)
{
    // Voice-assignment switches whose stored modes are "Toggle" and "Direct Control", with a
    // field of another writer inside one of them, through a program file as a user opens and
    // saves it, with an edit of one of the switches in between.
    namespace V = VellProtocolMessage;
    V::Program stored;
    auto* settings = stored.mutable_voice_assignment_settings();
    settings->mutable_mono_legato()->set_value(true);
    settings->mutable_mono_legato()->set_switch_modulation_mode(V::SWITCH_MODULATION_MODE_TOGGLE);
    settings->mutable_hold()->set_switch_modulation_mode(V::SWITCH_MODULATION_MODE_DIRECT_CONTROL);
    settings->mutable_hold()->GetReflection()->MutableUnknownFields(settings->mutable_hold())->AddVarint(kUnknownNumber, 5);
    settings->mutable_unison_sector_shaped_spread()->set_value(2);

    Context& context = SharedContext();
    Program written("Program", &context);
    ASSERT_TRUE(written.ReadFromBuffer(stored.SerializeAsString()));
    const std::string path = ::testing::TempDir() + "switch-modes-" + std::to_string(::getpid()) + ".program";
    ASSERT_TRUE(written.WriteToFile(path, nullptr));

    Program opened("Program", &context);
    ASSERT_TRUE(opened.ReadFromFile(path, nullptr));
    opened.mVoiceAssignmentSettings.mMonoLegato.SetValue(ParameterValue(0), Object::InternalImmediate);
    V::Program saved;
    opened.Store(saved);
    const V::VoiceAssignmentSettings& back = saved.voice_assignment_settings();
    EXPECT_EQ(back.mono_legato().value(), false);
    EXPECT_EQ(back.mono_legato().switch_modulation_mode(), V::SWITCH_MODULATION_MODE_TOGGLE);
    EXPECT_EQ(back.hold().switch_modulation_mode(), V::SWITCH_MODULATION_MODE_DIRECT_CONTROL);
    ASSERT_EQ(back.hold().GetReflection()->GetUnknownFields(back.hold()).field_count(), 1);
    EXPECT_EQ(back.hold().GetReflection()->GetUnknownFields(back.hold()).field(0).varint(), 5u);
    EXPECT_EQ(back.unison_sector_shaped_spread().value(), 2);
    std::remove(path.c_str());
}

TEST(StoredFormRoundTrip, RoutingsBeyondTheMostAParameterHoldsAreWrittenBackAfterTheHeldOnes)
{
    // Parameters of objects that store over their kept message (a program's settings) and of
    // objects that keep only what their own store leaves out (a performance's modulators,
    // vector envelope and controller physics).
    namespace V = VellProtocolMessage;
    using google::protobuf::Message;
    using Routings = std::function<V::ModulationList*(Message&)>;
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<Message>()> message;
        std::function<std::unique_ptr<StorableObjectBase>()> object;
        Routings routings;
    } cases[] = {
        {"program's unison detune", [] { return std::make_unique<V::Program>(); },
         [] { return std::make_unique<Program>("Program", &SharedContext()); },
         [](Message& m) {
             auto& program = static_cast<V::Program&>(m);
             return program.mutable_voice_assignment_settings()->mutable_unison_detune_cents()->mutable_modulation_list();
         }},
        {"performance modulator's frequency", [] { return std::make_unique<V::Performance>(); },
         [] { return std::make_unique<Performance>("Performance", &SharedContext()); },
         [](Message& m) {
             auto& performance = static_cast<V::Performance&>(m);
             V::Modulator* modulator =
                 performance.modulator_size() > 0 ? performance.mutable_modulator(0) : performance.add_modulator();
             return modulator->mutable_lfo()->mutable_frequency_hz()->mutable_modulation_list();
         }},
        {"performance vector envelope's threshold", [] { return std::make_unique<V::Performance>(); },
         [] { return std::make_unique<Performance>("Performance", &SharedContext()); },
         [](Message& m) {
             auto* envelope = static_cast<V::Performance&>(m).mutable_vector_eg();
             return envelope->mutable_threshold_signed_percent()->mutable_modulation_list();
         }},
        {"performance physics' tilt", [] { return std::make_unique<V::Performance>(); },
         [] { return std::make_unique<Performance>("Performance", &SharedContext()); },
         [](Message& m) {
             auto* physics = static_cast<V::Performance&>(m).mutable_vormo_physics();
             return physics->mutable_tilt_x_percent()->mutable_modulation_list();
         }},
    };
    for (const auto& routingCase : cases)
    {
        SCOPED_TRACE(routingCase.name);
        const std::unique_ptr<Message> stored = routingCase.message();
        V::ModulationList& read = *routingCase.routings(*stored);
        for (int i = 0; i < 40; ++i)
            read.add_modulation()->set_notes("routing " + std::to_string(i));
        const std::unique_ptr<StorableObjectBase> object = routingCase.object();
        ASSERT_TRUE(object->ReadFromBuffer(stored->SerializeAsString()));

        for (int pass = 0; pass < 2; ++pass)
        {
            SCOPED_TRACE(pass);
            std::string bytes;
            ASSERT_TRUE(object->WriteToBuffer(bytes));
            const std::unique_ptr<Message> saved = routingCase.message();
            ASSERT_TRUE(saved->ParseFromString(bytes));
            const V::ModulationList& routings = *routingCase.routings(*saved);
            ASSERT_EQ(routings.modulation_size(), 40);
            for (int i = 0; i < 40; ++i)
                EXPECT_EQ(routings.modulation(i).notes(), "routing " + std::to_string(i));
            for (int i = ParameterBase::kMaxNumModulations; i < 40; ++i)
                EXPECT_TRUE(routings.modulation(i).SerializeAsString() == read.modulation(i).SerializeAsString());
            ASSERT_TRUE(object->ReadFromBuffer(bytes));
        }
    }
    // The program's parameter holds the most it can.
    Program program("Program", &SharedContext());
    V::Program stored;
    for (int i = 0; i < 40; ++i)
        stored.mutable_voice_assignment_settings()->mutable_unison_detune_cents()->mutable_modulation_list()
            ->add_modulation();
    ASSERT_TRUE(program.ReadFromBuffer(stored.SerializeAsString()));
    EXPECT_EQ(program.mVoiceAssignmentSettings.mUnisonDetune.GetNumChildObjects(), ParameterBase::kMaxNumModulations);
}

TEST(StoredFormRoundTrip, ListEntriesBeyondTheMostAModulationObjectHoldsAreWrittenBackAfterTheHeldOnes)
{
    // Lists inside the modulation objects of a performance and of its tracks, stored with more
    // entries than the objects hold. Each entry is told apart by an unknown field; the entries
    // beyond those held must come back as read, after the held ones, on every store.
    namespace V = VellProtocolMessage;
    using google::protobuf::Message;
    using Path = std::function<Message&(Message&)>; // the message holding the list, made on the way
    const auto firstModulator = [](V::Performance& m) -> V::Modulator& {
        return m.modulator_size() > 0 ? *m.mutable_modulator(0) : *m.add_modulator();
    };
    const auto lastTrack = [](V::Performance& m) -> V::Track& {
        return m.track_size() > 0 ? *m.mutable_track(0) : *m.add_track();
    };
    const auto trackModulator = [](google::protobuf::RepeatedPtrField<V::Modulator>& list) -> V::Modulator& {
        return list.empty() ? *list.Add() : *list.Mutable(0);
    };
    const struct
    {
        const char* name;
        Path owner;
        const char* list;
        std::function<void(Message&)> entry; // makes an entry one the object takes
    } cases[] = {
        {"slot's EG stages",
         [&](Message& m) -> Message& { return *firstModulator(static_cast<V::Performance&>(m)).mutable_eg(); }, "stage",
         nullptr},
        {"slot's modulation-processor entries",
         [&](Message& m) -> Message& {
             return *firstModulator(static_cast<V::Performance&>(m)).mutable_modulation_processor();
         },
         "process", nullptr},
        {"step sequencer slot's timing steps",
         [&](Message& m) -> Message& {
             auto& modulator = firstModulator(static_cast<V::Performance&>(m));
             return *modulator.mutable_step_sequencer()->mutable_rhythmic_step_generator()->mutable_timing_lane();
         },
         "steps", nullptr},
        {"step sequencer slot's value lanes",
         [&](Message& m) -> Message& {
             return *firstModulator(static_cast<V::Performance&>(m)).mutable_step_sequencer()->mutable_rhythmic_step_generator();
         },
         "value_lanes", [](Message& e) { static_cast<V::RhythmicStepGeneratorLane&>(e).mutable_step_seq(); }},
        {"vector envelope slot's value lanes",
         [&](Message& m) -> Message& {
             auto& modulator = firstModulator(static_cast<V::Performance&>(m));
             return *modulator.mutable_classic_vector_eg()->mutable_rhythmic_step_generator();
         },
         "value_lanes", [](Message& e) { static_cast<V::RhythmicStepGeneratorLane&>(e).mutable_vector_eg(); }},
        {"vector envelope's timing steps",
         [](Message& m) -> Message& {
             return *static_cast<V::Performance&>(m)
                         .mutable_vector_eg()
                         ->mutable_rhythmic_step_generator()
                         ->mutable_timing_lane();
         },
         "steps", nullptr},
        {"vector envelope's value lanes",
         [](Message& m) -> Message& {
             return *static_cast<V::Performance&>(m).mutable_vector_eg()->mutable_rhythmic_step_generator();
         },
         "value_lanes", [](Message& e) { static_cast<V::RhythmicStepGeneratorLane&>(e).mutable_vector_eg(); }},
        {"audio track modulator's EG stages",
         [&](Message& m) -> Message& {
             auto& track = *lastTrack(static_cast<V::Performance&>(m)).mutable_audio_track();
             return *trackModulator(*track.mutable_modulator()).mutable_eg();
         },
         "stage", nullptr},
        {"aux track modulator's timing steps",
         [&](Message& m) -> Message& {
             auto& track = *lastTrack(static_cast<V::Performance&>(m)).mutable_aux_track();
             auto& modulator = trackModulator(*track.mutable_modulator());
             return *modulator.mutable_step_sequencer()->mutable_rhythmic_step_generator()->mutable_timing_lane();
         },
         "steps", nullptr},
        {"external instrument track modulator's modulation-processor entries",
         [&](Message& m) -> Message& {
             auto& track = *lastTrack(static_cast<V::Performance&>(m)).mutable_external_instrument_track();
             return *trackModulator(*track.mutable_modulator()).mutable_modulation_processor();
         },
         "process", nullptr},
    };
    constexpr int kEntries = 100;
    // One case's failed assertion ends that case only.
    const auto check = [&](const auto& listCase) {
        V::Performance stored;
        Message& owner = listCase.owner(stored);
        const FieldDescriptor* field = owner.GetDescriptor()->FindFieldByName(listCase.list);
        ASSERT_NE(field, nullptr);
        for (int i = 0; i < kEntries; ++i)
        {
            Message* entry = owner.GetReflection()->AddMessage(&owner, field);
            if (listCase.entry)
                listCase.entry(*entry);
            entry->GetReflection()->MutableUnknownFields(entry)->AddVarint(kUnknownNumber, i + 1);
        }
        Performance performance("Performance", &SharedContext());
        ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));

        for (int pass = 0; pass < 2; ++pass)
        {
            SCOPED_TRACE(pass);
            std::string bytes;
            ASSERT_TRUE(performance.WriteToBuffer(bytes));
            V::Performance saved;
            ASSERT_TRUE(saved.ParseFromString(bytes));
            Message& written = listCase.owner(saved);
            const Reflection* reflection = written.GetReflection();
            ASSERT_EQ(reflection->FieldSize(written, field), kEntries);
            for (int i = 0; i < kEntries; ++i)
            {
                const google::protobuf::UnknownFieldSet& unknown =
                    reflection->GetUnknownFields(reflection->GetRepeatedMessage(written, field, i));
                ASSERT_EQ(unknown.field_count(), 1) << i;
                EXPECT_EQ(unknown.field(0).varint(), std::uint64_t(i + 1)) << i;
            }
            // The last entry is beyond what any of these lists holds: it comes back as read.
            EXPECT_TRUE(reflection->GetRepeatedMessage(written, field, kEntries - 1).SerializeAsString() ==
                        owner.GetReflection()->GetRepeatedMessage(owner, field, kEntries - 1).SerializeAsString());
            ASSERT_TRUE(performance.ReadFromBuffer(bytes));
        }
    };
    for (const auto& listCase : cases)
    {
        SCOPED_TRACE(listCase.name);
        check(listCase);
    }
}

TEST(StoredFormRoundTrip, ListEntriesNotTakenStillFollowWhenTheHeldListIsShortened)
{
    // The performance's vector envelope holds three value lanes; five are stored. With one
    // held lane removed, the two lanes it never took still follow the held ones, as read.
    namespace V = VellProtocolMessage;
    V::Performance stored;
    auto* generator = stored.mutable_vector_eg()->mutable_rhythmic_step_generator();
    constexpr int kStored = 5;
    for (int i = 0; i < kStored; ++i)
    {
        V::RhythmicStepGeneratorLane* lane = generator->add_value_lanes();
        lane->mutable_vector_eg();
        lane->set_name("lane " + std::to_string(i));
    }
    Performance performance("Performance", &SharedContext());
    ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
    Object& lanes = performance.mModulation.GetVectorEG().GetLaneList();
    const int held = lanes.GetNumChildObjects();
    ASSERT_LT(held, kStored);
    ASSERT_TRUE(lanes.DeleteChildObjects(0, 1, Object::InternalImmediate));
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass);
        V::Performance saved;
        performance.Store(saved);
        const auto& written = saved.vector_eg().rhythmic_step_generator();
        ASSERT_EQ(written.value_lanes_size(), kStored - 1);
        EXPECT_EQ(written.value_lanes(0).name(), "lane 1");
        for (int i = held; i < kStored; ++i)
            EXPECT_TRUE(written.value_lanes(i - 1).SerializeAsString() == generator->value_lanes(i).SerializeAsString())
                << i;
    }
}

TEST(StoredFormRoundTrip, ModulatorsBeyondThePerformancesSlotsAreWrittenBackAfterTheSlots)
{
    namespace V = VellProtocolMessage;
    V::Performance stored;
    const int entries = kMaxModulatorsPerList + 8;
    for (int i = 0; i < entries; ++i)
    {
        V::Modulator* modulator = stored.add_modulator();
        modulator->set_name("modulator " + std::to_string(i));
        modulator->mutable_lfo()->mutable_frequency_hz()->set_value(float(i + 1));
    }
    Performance performance("Performance", &SharedContext());
    ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
    ASSERT_EQ(performance.mModulation.GetNumModulators(), kMaxModulatorsPerList);
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass);
        std::string bytes;
        ASSERT_TRUE(performance.WriteToBuffer(bytes));
        V::Performance saved;
        ASSERT_TRUE(saved.ParseFromString(bytes));
        ASSERT_EQ(saved.modulator_size(), entries);
        for (int i = 0; i < entries; ++i)
            EXPECT_EQ(saved.modulator(i).lfo().frequency_hz().value(), float(i + 1)) << i;
        for (int i = kMaxModulatorsPerList; i < entries; ++i)
            EXPECT_TRUE(saved.modulator(i).SerializeAsString() == stored.modulator(i).SerializeAsString()) << i;
        ASSERT_TRUE(performance.ReadFromBuffer(bytes));
    }
}

TEST(StoredFormRoundTrip, AnEntryRemovedAfterARecallStaysRemovedWhenStored)
{
    // A performance filled with two entries in every list, recalled; then one entry of each
    // list the objects hold is removed, at every depth. The kept copies of the recalled
    // message must not bring any of them back.
    namespace V = VellProtocolMessage;
    V::Performance filled;
    Fill(filled, 0, TrackKind("instrument_track"));
    Performance performance("Performance", &SharedContext());
    ASSERT_TRUE(performance.ReadFromBuffer(filled.SerializeAsString()));
    ASSERT_EQ(performance.mTracks.GetNumChildObjects(), 2);
    auto* track = dynamic_cast<InstrumentTrack*>(performance.mTracks.GetHolder(1)->GetObject());
    ASSERT_NE(track, nullptr);
    Program& program = track->mProgram;
    IntParameter& routed = program.mVoiceAssignmentSettings.mUnisonDetune;

    struct List
    {
        const char* name;
        Object& object;
        std::function<int(const V::Performance&)> stored;
    };
    const auto trackOf = [](const V::Performance& m) -> const V::InstrumentTrack& {
        return m.track(m.track_size() - 1).instrument_track();
    };
    const std::vector<List> lists = {
        {"tracks", performance.mTracks, [](const V::Performance& m) { return m.track_size(); }},
        {"audio inputs", performance.mAudioInputChannels,
         [](const V::Performance& m) { return m.audio_input_channel_size(); }},
        {"audio outputs", performance.mAudioOutputChannels,
         [](const V::Performance& m) { return m.audio_output_channel_size(); }},
        {"sends", track->mCommon.mSends, [&](const V::Performance& m) { return trackOf(m).common().send_size(); }},
        {"patches", program.mPatches, [&](const V::Performance& m) { return trackOf(m).program().patch_size(); }},
        {"assignable macros", program.mMacroModifiers.mAssignable,
         [&](const V::Performance& m) { return trackOf(m).program().macro_modifiers().assignable_size(); }},
        {"chord entries", program.mVoiceAssignmentSettings.mChordProcessor.mNotes,
         [&](const V::Performance& m) {
             return trackOf(m).program().voice_assignment_settings().chord_processor().note_and_velocity_size();
         }},
        {"routings", routed,
         [&](const V::Performance& m) {
             return trackOf(m)
                 .program()
                 .voice_assignment_settings()
                 .unison_detune_cents()
                 .modulation_list()
                 .modulation_size();
         }},
    };
    for (const List& list : lists)
        ASSERT_EQ(list.object.GetNumChildObjects(), 2) << list.name;
    // The track list last: the lists above live in its second track, which stays.
    for (auto it = lists.rbegin(); it != lists.rend(); ++it)
        ASSERT_TRUE(it->object.DeleteChildObjects(0, 1, Object::InternalImmediate)) << it->name;

    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass);
        V::Performance saved;
        performance.Store(saved);
        for (const List& list : lists)
            EXPECT_EQ(list.stored(saved), 1) << list.name;
    }
}

namespace
{
/** The "|"-separated paths, below the root, of every object with an editable value. */
void CollectEditable(const Object& object, const std::string& path, std::vector<std::string>& paths)
{
    for (int i = 0; i < object.GetNumChildObjects(); ++i)
    {
        const Object* child = object.GetMutableChildObject(i);
        if (child == nullptr)
            continue;
        const std::string here = path.empty() ? child->GetName() : path + "|" + child->GetName();
        // A track's type is left alone: a new type replaces the objects below it. A step list's
        // solo step is an audition setting, never stored: every recall ends it.
        if (child->HasValue() && child->IsValueEditable() && std::string(child->GetName()) != "Type" &&
            std::string(child->GetName()) != "Solo Step Index")
            paths.push_back(here);
        CollectEditable(*child, here, paths);
    }
}

std::string ValueText(const Object& root, const std::string& path)
{
    const Object* object = root.GetMutableChildObjectByPath(path.c_str());
    return object == nullptr ? std::string("(none)") : object->GetValue().ToString();
}

/** Recalls the filled message into an object, moves every editable value of its tree one step,
    stores it, recalls that into a fresh object and lists the values that did not come back. */
template <typename Object_>
std::vector<std::string> EditsLostThroughAStore(const Message& filled,
                                               const std::function<std::unique_ptr<Object_>()>& make)
{
    std::unique_ptr<Object_> edited = make();
    EXPECT_TRUE(edited->ReadFromBuffer(filled.SerializeAsString()));
    std::vector<std::string> paths;
    CollectEditable(*edited, "", paths);
    std::vector<std::string> changed;
    for (const std::string& path : paths)
    {
        Object* object = edited->GetMutableChildObjectByPath(path.c_str());
        if (object == nullptr)
            continue;
        const ParameterValue before = object->GetValue();
        object->SetValueByRelativeSteps(1, false, Object::InternalImmediate);
        if (object->GetValue() == before)
            object->SetValueByRelativeSteps(-1, false, Object::InternalImmediate);
        if (!(object->GetValue() == before))
            changed.push_back(path);
    }
    std::string bytes;
    EXPECT_TRUE(edited->WriteToBuffer(bytes));
    // A few values cannot move (zone edges held by their neighbours); most must.
    EXPECT_GT(changed.size() * 2, paths.size()) << "too few values moved for the check to mean anything";
    std::unique_ptr<Object_> reopened = make();
    EXPECT_TRUE(reopened->ReadFromBuffer(bytes));
    std::vector<std::string> lost;
    for (const std::string& path : changed)
        if (ValueText(*edited, path) != ValueText(*reopened, path))
            lost.push_back(path + ": " + ValueText(*edited, path) + " stored as " + ValueText(*reopened, path));
    return lost;
}
} // namespace

TEST(StoredFormRoundTrip, EveryEditAfterARecallReachesTheStoredForm)
{
    // Each object stores over the message it last recalled, so a value it recalls but fails
    // to write would come back from that copy unchanged: the round trips above cannot see
    // that, an edit of every value of the tree can.
    Context& context = SharedContext();
    const auto check = [](const char* name, const std::vector<std::string>& lost) {
        SCOPED_TRACE(name);
        for (const std::string& entry : lost)
            ADD_FAILURE() << "edit lost: " << entry;
    };
    VellProtocolMessage::Program program;
    Fill(program, 0, nullptr);
    check("program", EditsLostThroughAStore<Program>(
                         program, [&] { return std::make_unique<Program>("Program", &context); }));
    VellProtocolMessage::Performance performance;
    Fill(performance, 0, WithEnvelopeLanes(TrackKind("instrument_track")));
    check("performance", EditsLostThroughAStore<Performance>(
                             performance, [&] { return std::make_unique<Performance>("Performance", &context); }));
    VellProtocolMessage::Performance audio;
    Fill(audio, 0, WithEnvelopeLanes(TrackKind("audio_track")));
    check("performance of audio tracks",
          EditsLostThroughAStore<Performance>(audio,
                                              [&] { return std::make_unique<Performance>("Performance", &context); }));
}

namespace
{
/** An engine root with an undo manager of its own, holding one performance. */
class RootWithUndo : public Context::RootObject
{
public:
    explicit RootWithUndo(Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    ~RootWithUndo() override
    {
        RemoveChildObject(0, GetNumChildObjects(), false);
        GetContext()->RemoveRootObject(this);
    }
    UndoManagerBase* GetUndoManager() const override { return &mManager; }
    /** The user's value edits below it are undoable. */
    bool IsSounding() const override { return true; }
    mutable UndoManager mManager{1000, 10};
};

/** The first object below root (root included) whose children are all of class Entry. */
template <typename Entry>
Object* FindListOf(Object& root)
{
    const int count = root.GetNumChildObjects();
    bool all = count > 0;
    for (int i = 0; all && i < count; ++i)
        all = dynamic_cast<Entry*>(root.GetMutableChildObject(i)) != nullptr;
    if (all)
        return &root;
    for (int i = 0; i < count; ++i)
        if (Object* child = root.GetMutableChildObject(i))
            if (Object* found = FindListOf<Entry>(*child))
                return found;
    return nullptr;
}
} // namespace

TEST(StoredFormRoundTrip, AListEntrysUnknownFieldsFollowItThroughDeletionInsertionMovesUndoAndRedo)
{
    // Three entries of a list inside a performance's first modulator, told apart by an unknown
    // field (1, 2, 3). After each edit of the list, and each undo and redo of one, every
    // entry must be stored with its own unknown field, and an entry added since with none.
    namespace V = VellProtocolMessage;
    using google::protobuf::Message;
    const struct
    {
        const char* name;
        std::function<Message&(V::Modulator&)> owner; // the message holding the list
        const char* list;
        std::function<void(Message&)> entry; // makes an entry one the object takes
        std::function<Object*(Object&)> find;
    } cases[] = {
        {"timing steps",
         [](V::Modulator& m) -> Message& {
             return *m.mutable_step_sequencer()->mutable_rhythmic_step_generator()->mutable_timing_lane();
         },
         "steps", nullptr, [](Object& root) { return FindListOf<TimingStep>(root); }},
        {"value lanes",
         [](V::Modulator& m) -> Message& { return *m.mutable_step_sequencer()->mutable_rhythmic_step_generator(); },
         "value_lanes", [](Message& e) { static_cast<V::RhythmicStepGeneratorLane&>(e).mutable_shape(); },
         [](Object& root) { return FindListOf<DynamicRhythmicStepGeneratorLane>(root); }},
        {"steps of a value lane",
         [](V::Modulator& m) -> Message& {
             auto* generator = m.mutable_step_sequencer()->mutable_rhythmic_step_generator();
             auto* lane = generator->value_lanes_size() > 0 ? generator->mutable_value_lanes(0)
                                                            : generator->add_value_lanes();
             return *lane->mutable_shape();
         },
         "steps", nullptr, [](Object& root) { return FindListOf<ShapeStep>(root); }},
        {"modulation processes",
         [](V::Modulator& m) -> Message& { return *m.mutable_modulation_processor(); }, "process", nullptr,
         [](Object& root) { return FindListOf<DynamicModulationProcess>(root); }},
    };
    const auto check = [](const auto& listCase) {
        V::Performance stored;
        Message& owner = listCase.owner(*stored.add_modulator());
        const FieldDescriptor* field = owner.GetDescriptor()->FindFieldByName(listCase.list);
        ASSERT_NE(field, nullptr);
        for (int i = 0; i < 3; ++i)
        {
            Message* entry = owner.GetReflection()->AddMessage(&owner, field);
            if (listCase.entry)
                listCase.entry(*entry);
            entry->GetReflection()->MutableUnknownFields(entry)->AddVarint(kUnknownNumber, i + 1);
        }
        Context context;
        RootWithUndo root(context);
        Performance performance("Performance", &context);
        root.AddChildObject(&performance);
        ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
        Object* list = listCase.find(performance);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->GetNumChildObjects(), 3);
        UndoManager& manager = root.mManager;

        // The unknown field of each entry as stored now (0: none).
        const auto tags = [&]() {
            V::Performance saved;
            performance.Store(saved);
            std::vector<int> found;
            if (saved.modulator_size() == 0)
                return found;
            Message& written = listCase.owner(*saved.mutable_modulator(0));
            const Reflection* reflection = written.GetReflection();
            for (int i = 0; i < reflection->FieldSize(written, field); ++i)
            {
                const auto& unknown = reflection->GetUnknownFields(reflection->GetRepeatedMessage(written, field, i));
                int tag = 0;
                for (int u = 0; u < unknown.field_count(); ++u)
                    if (unknown.field(u).number() == kUnknownNumber)
                        tag = tag * 10 + int(unknown.field(u).varint());
                found.push_back(tag);
            }
            return found;
        };
        using Tags = std::vector<int>;
        ASSERT_EQ(tags(), (Tags{1, 2, 3}));

        manager.BeginNewTransaction("Delete");
        ASSERT_TRUE(list->DeleteChildObjects(0, 1, Object::UserAction));
        EXPECT_EQ(tags(), (Tags{2, 3})) << "after deleting the first entry";
        ASSERT_TRUE(manager.Undo());
        EXPECT_EQ(tags(), (Tags{1, 2, 3})) << "after undoing the deletion";
        ASSERT_TRUE(manager.Redo());
        EXPECT_EQ(tags(), (Tags{2, 3})) << "after redoing the deletion";

        manager.BeginNewTransaction("Insert");
        ASSERT_EQ(list->CreateChildObjectsAt(0, 1, Object::UserAction), 1);
        EXPECT_EQ(tags(), (Tags{0, 2, 3})) << "after inserting an entry first";
        ASSERT_TRUE(manager.Undo());
        EXPECT_EQ(tags(), (Tags{2, 3})) << "after undoing the insertion";
        ASSERT_TRUE(manager.Redo());
        EXPECT_EQ(tags(), (Tags{0, 2, 3})) << "after redoing the insertion";
        ASSERT_TRUE(manager.Undo());
        ASSERT_TRUE(manager.Undo());
        EXPECT_EQ(tags(), (Tags{1, 2, 3})) << "after undoing the insertion and the deletion";

        // Moves are not undoable: the second swap puts the entries back.
        list->RearrangeChildObjects({1, 0, 2}, Object::UserAction);
        EXPECT_EQ(tags(), (Tags{2, 1, 3})) << "after swapping the first two entries";
        list->RearrangeChildObjects({1, 0, 2}, Object::UserAction);
        EXPECT_EQ(tags(), (Tags{1, 2, 3})) << "after swapping them back";
    };
    for (const auto& listCase : cases)
    {
        SCOPED_TRACE(listCase.name);
        check(listCase);
    }
}

/** Stored values an object cannot hold, which it reads as the value it stores as 0: a shape
    number no curve has (read as Triangle) and a negative step type (read as Note), each in one
    entry of a performance's step generator. */
struct UnholdableValueCase
{
    const char* name;
    std::function<void(VellProtocolMessage::RhythmicStepGenerator&)> fill; // one entry holding the value
    std::function<int(const VellProtocolMessage::RhythmicStepGenerator&)> stored;
    std::function<Object*(Object&)> parameter;
    int other; // another value the parameter holds

    /** A performance whose one modulator's step generator holds the value. */
    VellProtocolMessage::Performance Form() const
    {
        VellProtocolMessage::Performance form;
        fill(*form.add_modulator()->mutable_step_sequencer()->mutable_rhythmic_step_generator());
        return form;
    }
    int StoredIn(const VellProtocolMessage::Performance& form) const
    {
        return stored(form.modulator(0).step_sequencer().rhythmic_step_generator());
    }
    /** The value as the performance stores it now. */
    int StoredBy(const Performance& performance) const
    {
        VellProtocolMessage::Performance form;
        performance.Store(form);
        return StoredIn(form);
    }
};

const std::vector<UnholdableValueCase>& UnholdableValueCases()
{
    namespace V = VellProtocolMessage;
    static const std::vector<UnholdableValueCase> cases = {
        {"shape number no curve has",
         [](V::RhythmicStepGenerator& g) {
             g.add_value_lanes()->mutable_shape()->add_steps()->mutable_shape()->set_value(26);
         },
         [](const V::RhythmicStepGenerator& g) { return int(g.value_lanes(0).shape().steps(0).shape().value()); },
         [](Object& root) -> Object* {
             auto* steps = FindListOf<ShapeStep>(root);
             return steps == nullptr ? nullptr : &static_cast<ShapeStep*>(steps->GetMutableChildObject(0))->GetShape();
         },
         2},
        {"negative step type",
         [](V::RhythmicStepGenerator& g) {
             g.mutable_timing_lane()->add_steps()->set_step_type(static_cast<V::StepType>(-1));
         },
         [](const V::RhythmicStepGenerator& g) { return int(g.timing_lane().steps(0).step_type()); },
         [](Object& root) -> Object* {
             auto* steps = FindListOf<TimingStep>(root);
             return steps == nullptr ? nullptr : &static_cast<TimingStep*>(steps->GetMutableChildObject(0))->GetStepType();
         },
         1},
    };
    return cases;
}

TEST(StoredFormRoundTrip, AStoredValueTheObjectCannotHoldNeverOverwritesAValueSetSince)
{
    // Untouched, a stored value the object cannot hold is written back as read; once the value
    // has been set since, what the object holds is written.
    namespace V = VellProtocolMessage;
    for (const auto& valueCase : UnholdableValueCases())
    {
        SCOPED_TRACE(valueCase.name);
        const V::Performance stored = valueCase.Form();
        const int read = valueCase.StoredIn(stored);

        Performance performance("Performance", &SharedContext());
        ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
        Object* parameter = valueCase.parameter(performance);
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(valueCase.StoredBy(performance), read) << "untouched, the value is written back as read";

        // Set away and back to the value it shows: that is the user's value now. (Setting the
        // value it holds changes nothing, as everywhere.)
        const ParameterValue shown = parameter->GetValue();
        parameter->SetValue(ParameterValue(valueCase.other), Object::InternalImmediate);
        EXPECT_NE(valueCase.StoredBy(performance), read);
        parameter->SetValue(shown, Object::InternalImmediate);
        EXPECT_EQ(valueCase.StoredBy(performance), 0) << "set away and back";
        // A read of the stored form gives the same value again.
        V::Performance saved;
        performance.Store(saved);
        Performance reopened("Performance", &SharedContext());
        ASSERT_TRUE(reopened.ReadFromBuffer(saved.SerializeAsString()));
        EXPECT_EQ(valueCase.StoredBy(reopened), 0);
        // The same object reading the value it cannot hold, then a form holding 0.
        ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
        ASSERT_TRUE(performance.ReadFromBuffer(saved.SerializeAsString()));
        EXPECT_EQ(valueCase.StoredBy(performance), 0) << "a later read of 0 into the same object";
    }
}

TEST(StoredFormRoundTrip, UndoingAnEditOfAValueTheObjectCannotHoldWritesTheReadValueAgain)
{
    // Undoing the user's edits gives back the stored form as it was before them: a stored
    // value the object cannot hold (a shape number no curve has, a negative step type) is
    // written as read again once the edit is undone, and redoing the edit writes what it set.
    namespace V = VellProtocolMessage;
    for (const auto& valueCase : UnholdableValueCases())
    {
        SCOPED_TRACE(valueCase.name);
        const V::Performance stored = valueCase.Form();
        const int read = valueCase.StoredIn(stored);
        Context context;
        RootWithUndo root(context);
        Performance performance("Performance", &context);
        root.AddChildObject(&performance);
        ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
        Object* parameter = valueCase.parameter(performance);
        ASSERT_NE(parameter, nullptr);
        const auto storedNow = [&] { return valueCase.StoredBy(performance); };
        ASSERT_EQ(storedNow(), read);
        const ParameterValue shown = parameter->GetValue();
        const ParameterValue other(shown.GetInt() == valueCase.other ? valueCase.other + 1 : valueCase.other);

        // Two edits in one transaction (they coalesce), then another away and back.
        root.mManager.BeginNewTransaction("Edit");
        parameter->SetValue(other, Object::UserAction);
        parameter->SetValue(shown, Object::UserAction);
        parameter->SetValue(other, Object::UserAction);
        ASSERT_EQ(parameter->GetValue(), other);
        const int storedOther = storedNow();
        ASSERT_NE(storedOther, read);
        root.mManager.BeginNewTransaction("Back");
        parameter->SetValue(shown, Object::UserAction);
        EXPECT_EQ(storedNow(), 0) << "set back by the user";
        ASSERT_TRUE(root.mManager.Undo());
        EXPECT_EQ(storedNow(), storedOther);
        ASSERT_TRUE(root.mManager.Undo());
        EXPECT_EQ(parameter->GetValue(), shown);
        EXPECT_EQ(storedNow(), read) << "after undoing every edit";
        ASSERT_TRUE(root.mManager.Redo());
        EXPECT_EQ(storedNow(), storedOther) << "after redoing the first";
        ASSERT_TRUE(root.mManager.Redo());
        EXPECT_EQ(storedNow(), 0) << "after redoing the edit back";
        ASSERT_TRUE(root.mManager.Undo());
        ASSERT_TRUE(root.mManager.Undo());
        EXPECT_EQ(storedNow(), read) << "after undoing both again";
    }
}

namespace
{
/** The stored forms of an object read from the bytes (the read owns the parsed message, which
    the object may take from) and of one recalled from a message the caller keeps (copied):
    every way of writing it, twice. */
template <typename Object, typename MessageType>
std::vector<std::pair<std::string, std::string>> StoredFormsOfATakingAndACopyingRecall(const MessageType& filled)
{
    std::vector<std::pair<std::string, std::string>> forms;
    Object taking("Taking", &SharedContext());
    EXPECT_TRUE(taking.ReadFromBuffer(filled.SerializeAsString()));
    Object copying("Copying", &SharedContext());
    copying.Recall(filled);
    for (Object* object : {&taking, &copying})
    {
        const std::string who = object == &taking ? "taking " : "copying ";
        for (int pass = 0; pass < 2; ++pass)
        {
            std::string bytes;
            EXPECT_TRUE(object->WriteToBuffer(bytes));
            forms.emplace_back(who + "buffer " + std::to_string(pass), bytes);
            MessageType stored;
            object->Store(stored);
            forms.emplace_back(who + "store " + std::to_string(pass), stored.SerializeAsString());
            std::string sized;
            CodedStreamOutput output;
            output.Open(&sized);
            object->WriteToCodedStream(output);
            output.Close();
            forms.emplace_back(who + "sized " + std::to_string(pass), sized.size() >= 4 ? sized.substr(4) : sized);
        }
    }
    return forms;
}
} // namespace

TEST(StoredFormRoundTrip, AReadThatTakesTheParsedMessageStoresWhatARecallOfACopyStores)
{
    VellProtocolMessage::Program program;
    Fill(program, 0, nullptr);
    VellProtocolMessage::Performance performance;
    Fill(performance, 0, WithEnvelopeLanes(TrackKind("instrument_track")));
    const auto check = [](const std::vector<std::pair<std::string, std::string>>& forms) {
        for (const auto& form : forms)
            EXPECT_TRUE(form.second == forms.front().second) << form.first << " differs from " << forms.front().first
                                                             << " (" << form.second.size() << " against "
                                                             << forms.front().second.size() << ")";
    };
    check(StoredFormsOfATakingAndACopyingRecall<Program>(program));
    check(StoredFormsOfATakingAndACopyingRecall<Performance>(performance));
}

TEST(StoredFormRoundTrip, APerformanceModulatorsUnknownFieldsFollowItThroughDeletionUndoAndRedo)
{
    namespace V = VellProtocolMessage;
    V::Performance stored;
    for (int i = 0; i < 3; ++i)
    {
        V::Modulator* m = stored.add_modulator();
        m->mutable_lfo()->mutable_frequency_hz()->set_value(float(i + 1));
        m->GetReflection()->MutableUnknownFields(m)->AddVarint(kUnknownNumber, i + 1);
    }
    stored.GetReflection()->MutableUnknownFields(&stored)->AddVarint(kUnknownNumber, 7);
    Context context;
    RootWithUndo root(context);
    Performance performance("Performance", &context);
    root.AddChildObject(&performance);
    ASSERT_TRUE(performance.ReadFromBuffer(stored.SerializeAsString()));
    Object* list = &performance.mModulation.GetModulators();
    const auto tags = [&]() {
        std::string bytes;
        EXPECT_TRUE(performance.WriteToBuffer(bytes));
        V::Performance saved;
        EXPECT_TRUE(saved.ParseFromString(bytes));
        std::vector<int> found;
        const auto& top = saved.GetReflection()->GetUnknownFields(saved);
        found.push_back(top.field_count() == 1 ? int(top.field(0).varint()) : -top.field_count());
        for (const auto& m : saved.modulator())
        {
            const auto& unknown = m.GetReflection()->GetUnknownFields(m);
            found.push_back(unknown.field_count() == 1 ? int(unknown.field(0).varint()) : -unknown.field_count());
        }
        return found;
    };
    using Tags = std::vector<int>;
    ASSERT_EQ(tags(), (Tags{7, 1, 2, 3}));
    UndoManager& manager = root.mManager;
    manager.BeginNewTransaction("Delete");
    ASSERT_TRUE(list->DeleteChildObjects(0, 1, Object::UserAction));
    EXPECT_EQ(tags(), (Tags{7, 2, 3}));
    ASSERT_TRUE(manager.Undo());
    EXPECT_EQ(tags(), (Tags{7, 1, 2, 3}));
    ASSERT_TRUE(manager.Redo());
    EXPECT_EQ(tags(), (Tags{7, 2, 3}));
    ASSERT_TRUE(manager.Undo());
    EXPECT_EQ(tags(), (Tags{7, 1, 2, 3}));
    Performance copy("Copy", &context);
    std::string bytes;
    ASSERT_TRUE(performance.WriteToBuffer(bytes));
    ASSERT_TRUE(copy.ReadFromBuffer(bytes));
    std::string again;
    ASSERT_TRUE(copy.WriteToBuffer(again));
    EXPECT_TRUE(again == bytes);
}
