// Checks the stored and remote message schemas of the object model as the program sees them:
// every schema file and message type is registered in the generated pool (also those no code
// names), and bytes written by the generated classes decode with protoc to the fields the
// schemas promise.
#include "API/Message/ObjectPath.pb.h"
#include "Parameter/ParameterValue.pb.h"
#include "Storage/FileInfo.pb.h"
#include "Storage/ObjectInfo.pb.h"
#include "ProtocRunner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

// Each entry is a registered file name: the path relative to the schema root that protoc was
// given, not a bare file name. FindFileByName compares the whole string, so a schema moved to
// another directory must be changed here too. The check runs from this list to the pool, so a new
// schema file goes unnoticed until it is added.
const char* const kSchemaFiles[] = {
    "API/Message/ObjectPath.proto",
    "API/Message/QueryResult.proto",
    "API/Message/UndoStatus.proto",
    "Bank/ScaleAndKey.proto",
    "Engine/DebugSettings.proto",
    "Engine/SystemPreferences.proto",
    "Parameter/ControlTaper.proto",
    "Parameter/Descriptors/BPMParameter/BPMParameterDescriptors.proto",
    "Parameter/Descriptors/Gain.proto",
    "Parameter/Descriptors/Pan.proto",
    "Parameter/Descriptors/SwitchModulationMode.proto",
    "Parameter/DiscreteRange.proto",
    "Parameter/ParameterDescriptor.proto",
    "Parameter/ParameterValue.proto",
    "Parameter/SlopedDiscreteRange.proto",
    "Parameter/Value.proto",
    "Storage/FileInfo.proto",
    "Storage/NoteLength.proto",
    "Storage/ObjectInfo.proto",
    "SubRate/Modulation/Modulation.proto",
    "SubRate/Modulation/ModulationSource.proto",
};

// Full names as the pool knows them: package, enclosing message, then type, joined by dots, as in
// PiecewiseLinearControlTaper.BreakPoint. The walk over kSchemaFiles accepts whatever messages a
// file holds, so a renamed or dropped message is caught by this list and not by the walk.
const char* const kMessageTypes[] = {
    "VellProtocolMessage.ObjectPath",
    "VellProtocolMessage.UndoStatus",
    "VellProtocolMessage.ScaleAndKey",
    "VellProtocolMessage.DebugSettings",
    "VellProtocolMessage.SystemPreferences",
    "VellProtocolMessage.PiecewiseLinearControlTaper",
    "VellProtocolMessage.PiecewiseLinearControlTaper.BreakPoint",
    "VellProtocolMessage.ControlTaper",
    "VellProtocolMessage.BPMParameter",
    "VellProtocolMessage.Gain",
    "VellProtocolMessage.Pan",
    "VellProtocolMessage.DiscreteRange",
    "VellProtocolMessage.FloatDiscreteRange",
    "VellProtocolMessage.ParameterDescriptor",
    "VellProtocolMessage.IntParameter",
    "VellProtocolMessage.BoolParameter",
    "VellProtocolMessage.FloatParameter",
    "VellProtocolMessage.StringParameter",
    "VellProtocolMessage.UuidParameter",
    "VellProtocolMessage.Parameter",
    "VellProtocolMessage.SlopedDiscreteRange",
    "VellProtocolMessage.Value",
    "VellProtocolMessage.FileInfo",
    "VellProtocolMessage.PayloadInfo",
    "VellProtocolMessage.ObjectInfo",
    "VellProtocolMessage.Modulation",
    "VellProtocolMessage.ModulationList",
    "VellProtocolMessage.ModulationSource",
};

// Enumerations are looked up by name alone, since CollectMessages gathers messages and passes over
// enums. One declared inside a message carries that message's name, one at file level just the
// package.
const char* const kEnumTypes[] = {
    "VellProtocolMessage.QueryResult",
    "VellProtocolMessage.SwitchModulationMode",
    "VellProtocolMessage.NoteLength",
    "VellProtocolMessage.TempoResolution",
    "VellProtocolMessage.FileInfo.Version",
    "VellProtocolMessage.ObjectInfo.Version",
    "VellProtocolMessage.ParameterDescriptor.Type",
    "VellProtocolMessage.SlopedDiscreteRange.Curve",
    "VellProtocolMessage.BPMParameter.SyncSwitch",
    "VellProtocolMessage.Gain.GainConstants",
    "VellProtocolMessage.DebugSettings.KeyboardType",
    "VellProtocolMessage.SystemPreferences.VelocityCurve",
    "VellProtocolMessage.ModulationSource.Type",
};

// Appends the descriptor first and then, recursively, the types nested in it, so a parent stands
// before its children in out. The caller's vector is added to, never cleared, which lets one
// vector collect all top-level messages of a file.
void CollectMessages(const Descriptor* descriptor, std::vector<const Descriptor*>& out)
{
    out.push_back(descriptor);
    for (int i = 0; i < descriptor->nested_type_count(); ++i)
        CollectMessages(descriptor->nested_type(i), out);
}

// The pool learns of a schema when the static initialisers of its generated source run. If the
// linker leaves such an object file out because nothing refers to it, the lookup by name returns
// null, which is the case this test exists to catch.
TEST(MessageSchemaTests, EverySchemaFileAndMessageIsRegisteredEvenWhenNoCodeNamesIt)
{
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const char* fileName : kSchemaFiles)
    {
        SCOPED_TRACE(fileName);
        const FileDescriptor* file = pool->FindFileByName(fileName);
        // Fatal, because the following lines dereference file. It ends the whole test and not just
        // this pass, so the trace above is what tells which schema was missing.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "VellProtocolMessage");
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        EXPECT_TRUE(file->options().cc_enable_arenas());

        std::vector<const Descriptor*> messages;
        // message_type_count counts top-level messages; nested ones are reached through
        // CollectMessages.
        for (int i = 0; i < file->message_type_count(); ++i)
            CollectMessages(file->message_type(i), messages);
        for (const Descriptor* descriptor : messages)
        {
            SCOPED_TRACE(descriptor->full_name());
            // The factory keeps ownership of the prototype, the default instance of the generated
            // class, so it is not deleted here.
            const google::protobuf::Message* prototype =
                MessageFactory::generated_factory()->GetPrototype(descriptor);
            ASSERT_NE(prototype, nullptr);
            // Compares addresses, not contents: the class must be bound to the very descriptor the
            // pool returned, not to an equal one from elsewhere.
            EXPECT_EQ(prototype->GetDescriptor(), descriptor);
        }
    }

    for (const char* name : kMessageTypes)
    {
        SCOPED_TRACE(name);
        const Descriptor* descriptor = pool->FindMessageTypeByName(name);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(descriptor), nullptr);
    }
    // Nothing is dereferenced here, so a non-fatal check is enough and one run reports all missing
    // enums.
    for (const char* name : kEnumTypes)
        EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
}

// Serialized data holds an enum's number and not its name, so a renumbered value would make
// existing data read as something else. Types and values are found by name at run time, which
// needs no generated header for the enums listed.
TEST(MessageSchemaTests, EnumerationsKeepTheirStoredNumbers)
{
    struct Case
    {
        const char* enumType;
        const char* value;
        int number;
    };
    // The numbers are written out by hand instead of taken from generated constants, which would
    // change along with the schema. The controller rows also pin an offset of 127 between the two
    // polarities: UNIPOLAR_CC64 is 64 and BIPOLAR_CC64 is 64 + 127 = 191; likewise BIPOLAR_CC119
    // is 119 + 127 = 246.
    const Case cases[] = {
        {"VellProtocolMessage.QueryResult", "RESULT_WRONG_PARAMETER", 8},
        {"VellProtocolMessage.NoteLength", "NOTE_LENGTH_DOTTED_QUARTER", 13},
        {"VellProtocolMessage.NoteLength", "NOTE_LENGTH_OFF", 20},
        {"VellProtocolMessage.NoteLength", "NOTE_LENGTH_DOTTED_SIXTY_FOURTH", 25},
        {"VellProtocolMessage.TempoResolution", "TEMPO_RESOLUTION_TRIPLET_QUARTER", 7},
        {"VellProtocolMessage.Gain.GainConstants", "MINUS_INFINITY_THRESHOLD_DB", -1000},
        {"VellProtocolMessage.ModulationSource.Type", "UNIPOLAR_CC64", 64},
        {"VellProtocolMessage.ModulationSource.Type", "BIPOLAR_CC64", 191},
        {"VellProtocolMessage.ModulationSource.Type", "BIPOLAR_CC119", 246},
        {"VellProtocolMessage.ModulationSource.Type", "CONSTANT_MAX", 277},
        {"VellProtocolMessage.ModulationSource.Type", "VOICE_MODEL_LAST", 49999},
        {"VellProtocolMessage.ParameterDescriptor.Type", "DATABASE_UUID_SELECTOR", 8},
        {"VellProtocolMessage.SystemPreferences.VormoPhysicsMidiProtocol",
         "VORMO_PHYSICS_MIDI_PROTOCOL2D", 5},
        {"VellProtocolMessage.DebugSettings.KeyboardType", "KEYBOARD_TYPE_LS_RC_73_88", 3},
    };
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto* enumType = pool->FindEnumTypeByName(c.enumType);
        ASSERT_NE(enumType, nullptr);
        const auto* value = enumType->FindValueByName(c.value);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->number(), c.number);
    }
    // NOTE_LENGTH_OFF is declared last, behind the lengths it sorts among.
    const auto* noteLength = pool->FindEnumTypeByName("VellProtocolMessage.NoteLength");
    ASSERT_NE(noteLength, nullptr);
    // value(i) takes an index in declaration order, not an enum number. The last index therefore
    // gives NOTE_LENGTH_OFF with number 20, although NOTE_LENGTH_DOTTED_SIXTY_FOURTH has the
    // higher number 25.
    EXPECT_EQ(noteLength->value(noteLength->value_count() - 1)->name(), "NOTE_LENGTH_OFF");
}

// Fixed bytes catch a changed field number or type, which writing and reading back with the same
// classes would not show.
TEST(MessageSchemaTests, FileInfoOfSingleObjectFileHasGoldenBytes)
{
    VellProtocolMessage::FileInfo info;
    info.set_vell_file_version(VellProtocolMessage::FileInfo::VELL_FILE_FORMAT_CURRENT_VERSION);
    auto* payload = info.add_payload_info();
    payload->set_type("MidiSync");
    // Zero is the proto3 default and is not written, so the expected bytes hold nothing for this
    // field.
    payload->set_version(0);
    payload->set_num_items(1);

    // 08 01 is field 1 with value 1. 12 0C opens field 2 with 12 bytes: 0A 08 and the 8 letters of
    // the type, then 18 01 for num_items, so 2 + 8 + 2 = 12, and 16 with the four bytes before.
    // The escape \x08 ends at M because M is no hex digit; a type starting with A to F would be
    // swallowed by it.
    const std::string expected("\x08\x01\x12\x0C\x0A\x08MidiSync\x18\x01", 16);
    EXPECT_EQ(info.SerializeAsString(), expected);
}

TEST(MessageSchemaTests, ObjectInfoWithOnlyUuidIsEighteenBytesAndReadsBack)
{
    VellProtocolMessage::ObjectInfo info;
    // The explicit length is needed because the value contains zero bytes; built from the bare
    // literal, the string would end after 5 bytes.
    info.set_uuid(std::string("Vell\x02\0\0\0\0\x06\x02\x01\x05\0\0\0", 16));
    const std::string bytes = info.SerializeAsString();
    // One tag byte, one length byte and 16 bytes of value make 18. A further field with a value
    // would add to that, so the size also shows that the unset fields write nothing. It is fatal
    // because the next lines index into bytes.
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(bytes[0], '\x0A');
    EXPECT_EQ(bytes[1], '\x10');

    VellProtocolMessage::ObjectInfo back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.uuid(), info.uuid());
}

// The members share a oneof: setting path clears id, whose getter then returns the default 0. A 0
// from id() thus does not tell whether id was set; object_path_type_case() does.
TEST(MessageSchemaTests, ObjectPathKeepsOnlyTheLastAssignedMember)
{
    VellProtocolMessage::ObjectPath path;
    path.set_id(42);
    path.set_path("Performance|Track 1");
    EXPECT_EQ(path.object_path_type_case(), VellProtocolMessage::ObjectPath::kPath);
    EXPECT_EQ(path.id(), 0);
}

// Runs protoc --decode on bytes and returns its text output; a failure when protoc fails.
std::string DecodeWithProtoc(const std::string& typeName, const std::string& schema,
                             const std::string& bytes)
{
    std::string text;
    // A non-fatal check, since gtest's fatal ones need a function returning void. After a failure
    // the text is still returned, and the caller's comparison then normally fails as well.
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc(typeName, schema, bytes, text), 0) << text;
    return text;
}

TEST(MessageSchemaTests, ProtocDecodesWhatTheGeneratedClassesWrite)
{
    VellProtocolMessage::FileInfo fileInfo;
    fileInfo.set_vell_file_version(1);
    auto* payload = fileInfo.add_payload_info();
    payload->set_type("Program");
    // An explicit 0 here and no call at all for the second payload must give the same output:
    // neither prints a version line.
    payload->set_version(0);
    payload->set_num_items(1);
    payload = fileInfo.add_payload_info();
    payload->set_type("ObjectInfo");
    payload->set_num_items(1);

    // The tag is set before the creation time but expected after it, because the text output
    // follows field numbers and not the order of the setters.
    VellProtocolMessage::ObjectInfo objectInfo;
    objectInfo.set_name("Warm Pad");
    objectInfo.add_tag("pad");
    objectInfo.set_created_unix_time(1700000000);
    objectInfo.set_product_version_major(2);

    VellProtocolMessage::IntParameter parameter;
    parameter.set_value(-60);
    auto* modulation = parameter.mutable_modulation_list()->add_modulation();
    // The source type is a plain integer field, so protoc prints 1005, while
    // switch_modulation_mode further down is an enum and prints by name.
    modulation->mutable_source()->set_type(1005);
    modulation->mutable_source()->set_output_index(2);
    modulation->mutable_intensity()->set_int_value(-250);
    modulation->set_source_output_index(2);
    parameter.set_switch_modulation_mode(VellProtocolMessage::SWITCH_MODULATION_MODE_TOGGLE);

    struct Case
    {
        const char* typeName;
        const char* schema;
        // A reference, because Message is abstract and cannot be held by value. The messages above
        // must outlive the array.
        const google::protobuf::Message& message;
        const char* expected;
    };
    const Case cases[] = {
        {"VellProtocolMessage.FileInfo", "Storage/FileInfo.proto", fileInfo,
         "vell_file_version: 1\n"
         "payload_info {\n  type: \"Program\"\n  num_items: 1\n}\n"
         "payload_info {\n  type: \"ObjectInfo\"\n  num_items: 1\n}\n"},
        {"VellProtocolMessage.ObjectInfo", "Storage/ObjectInfo.proto", objectInfo,
         "name: \"Warm Pad\"\n"
         "created_unix_time: 1700000000\n"
         "tag: \"pad\"\n"
         "product_version_major: 2\n"},
        {"VellProtocolMessage.IntParameter", "Parameter/ParameterValue.proto", parameter,
         "value: -60\n"
         "modulation_list {\n  modulation {\n    source {\n      type: 1005\n"
         "      output_index: 2\n    }\n    intensity {\n      int_value: -250\n    }\n"
         "    source_output_index: 2\n  }\n}\n"
         "switch_modulation_mode: SWITCH_MODULATION_MODE_TOGGLE\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typeName);
        EXPECT_EQ(DecodeWithProtoc(c.typeName, c.schema, c.message.SerializeAsString()),
                  c.expected);
    }
}
} // namespace
