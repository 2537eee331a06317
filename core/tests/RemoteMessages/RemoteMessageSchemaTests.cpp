// The remote interface's schemas as reflection reports them: files, packages, imports,
// message and method order, field numbers and types, the explicit options and the publish
// stream's oneof. A schema edit that moves a field, renames a message or drops an import fails
// here, because peers and descriptor users rely on all of these.
#include "InterfaceSchemas.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using RemoteMessageTests::InterfaceFile;
using RemoteMessageTests::InterfaceFiles;
using RemoteMessageTests::InterfaceMessageTypes;

// The pool belongs to the protobuf library and holds the schemas compiled into this test program,
// so descriptors found in it stay valid for the whole run and are never freed here.
const DescriptorPool& Pool()
{
    return *DescriptorPool::generated_pool();
}

// Records a failure for a missing file but still returns null, because a helper that returns a
// value cannot use a fatal assertion. Callers have to test the pointer before they use it.
const FileDescriptor* FindFile(const std::string& name)
{
    const FileDescriptor* file = Pool().FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    return file;
}

// Lists the fields in a fixed order: by file in the table, then by message with parents before
// nested types, then by declaration. The packed and deprecated lists below are compared in that
// order. When a file is missing the result is empty, and the comparisons with expected lists or
// counts fail.
std::vector<const FieldDescriptor*> AllInterfaceFields()
{
    std::vector<const FieldDescriptor*> fields;
    for (const Descriptor* message : InterfaceMessageTypes())
        for (int i = 0; i < message->field_count(); ++i)
            fields.push_back(message->field(i));
    return fields;
}

TEST(RemoteMessageSchemaTests, FilesHaveTheirPackageImportsInOrderAndOnlyTheArenaOption)
{
    // Sums the top-level messages over all files, to be held against the totals after the loop.
    int topLevel = 0;
    for (const InterfaceFile& c : InterfaceFiles())
    {
        SCOPED_TRACE(c.name);
        const FileDescriptor* file = FindFile(c.name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), c.package);
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

        // Dependencies are reported in the order of the import statements, so exchanging two
        // imports fails the comparison just as dropping one does.
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i)
            imports.push_back(file->dependency(i)->name());
        EXPECT_EQ(imports, c.imports);

        // The header file sets no option; every other file cc_enable_arenas and nothing else
        // (no optimize_for, no generic services).
        google::protobuf::FileOptions expected;
        // The expected options are built as a message and compared in serialized form. An option
        // set beyond the expected ones adds bytes and fails, without this test having to name it.
        // For the header file the expected form is empty.
        if (std::string(c.package) != "rpcz")
            expected.set_cc_enable_arenas(true);
        EXPECT_EQ(file->options().SerializeAsString(), expected.SerializeAsString())
            << file->options().DebugString();
        topLevel += file->message_type_count();
    }
    // The two totals differ by the three nested messages: FileNode, ModulationSourceSpecifier and
    // TransformValue. A message added to one of the files changes both numbers.
    EXPECT_EQ(topLevel, 195);
    EXPECT_EQ(InterfaceMessageTypes().size(), 198u);
}

// Message declaration order of each file, as the peers' descriptors list it.
TEST(RemoteMessageSchemaTests, MessagesStandInTheirDeclarationOrder)
{
    // Turns each stem into two names, so "Undo" becomes "UndoRequest" and "UndoResponse". This
    // also fixes that a response directly follows its request. Files whose messages do not come in
    // such pairs list their full names instead.
    auto pairs = [](std::initializer_list<const char*> stems) {
        std::vector<std::string> names;
        for (const char* stem : stems)
        {
            names.push_back(std::string(stem) + "Request");
            names.push_back(std::string(stem) + "Response");
        }
        return names;
    };
    struct Case
    {
        // The path under which the file is registered in the pool, as in the interface table.
        const char* file;
        std::vector<std::string> messages;
    };
    // This is the order of the messages, which need not be that of the service methods. SetDirty,
    // for example, stands before ClearFutureTransactions here and after it in UndoService.
    const Case cases[] = {
        {"rpcz/proto/rpcz.proto", {"rpc_request_header", "rpc_response_header"}},
        {"API/Message/ClientMessages.proto",
         pairs({"ClientIdentifyServer", "ClientAdd", "ClientRemove", "ClientPing", "ServerQuit", "Checkpoint",
                "SetDateTime"})},
        {"API/Message/UndoMessages.proto",
         pairs({"ClearUndoHistory", "GetStatus", "BeginNewTransaction", "Undo", "Redo", "SetDirty",
                "ClearFutureTransactions"})},
        {"API/Message/EventMessages.proto", pairs({"NoteOn", "NoteOff", "RawMidiMessage"})},
        {"API/Message/FileSystemMessages.proto",
         pairs({"GetRootPath", "GetFileList", "Synchronize", "WriteGlobalSettings", "WriteFile", "ReadFile",
                "DeleteFile", "StartSystemUpdate", "GetCalibrationData", "SetCalibrationData",
                "GetAvailableUserStorageSpace", "GetFolderSize", "GetFileSize"})},
        {"API/Message/ObjectMessages.proto",
         pairs({"GetID",
                "GetName",
                "GetFullPath",
                "GetDigest",
                "GetMultipleDigests",
                "GetDeepDigest",
                "GetNumChildren",
                "GetChild",
                "WriteToFile",
                "ReadFromFile",
                "WriteToBuffer",
                "HasDefaultSettings",
                "WriteAsDefaults",
                "RecallDefaultSettings",
                "ReadFromBuffer",
                "WriteToDatabase",
                "CopyFromDatabase",
                "HasDynamicChildren",
                "DeleteChild",
                "RearrangeChild",
                "CreateChild",
                "CanCreateChild",
                "CanCreateType",
                "HasValue",
                "GetParameterDescriptor",
                "GetValue",
                "SetValue",
                "SuggestValue",
                "SetValueByRelativeSteps",
                "IsEnabled",
                "SetObjectInfo",
                "DebugString",
                "CollectModulationTargets",
                "GetProgramFromPool",
                "GetPerformanceFromPool",
                "GetModulatedValuesAndSources"})},
        {"API/Message/ParameterDescriptorMessages.proto",
         pairs({"GetParameterDescriptorDigest", "GetParameterDescriptorMultipleDigests", "IsValidValue",
                "GetValidValues", "GetValueGroup", "ClipValue", "ConvertValueToText", "ConvertTextToValue",
                "GetMaxTextLength", "GetUnitText", "IsAssociatedLeafObject", "GetModulationSourceObject",
                "ConvertValueToStorage", "ConvertValueFromStorage"})},
        {"API/Message/ServerMessages.proto",
         {"ServerPing",
          "ServerQuitting",
          "NotifyObjectDeleted",
          "NotifyObjectRenamed",
          "NotifyObjectValueAboutToChange",
          "NotifyObjectValueChanged",
          "NotifyObjectEnablementChanged",
          "NotifyObjectValueDescriptorReassigned",
          "NotifyObjectInfoChanged",
          "NotifyObjectRecallStarted",
          "NotifyObjectRecallCompleted",
          "NotifyObjectDatabaseIdChanged",
          "NotifyObjectChildAboutToChange",
          "NotifyObjectChildAdded",
          "NotifyObjectChildRemoved",
          "NotifyObjectChildRearranged",
          "NotifyObjectChildChanged",
          "NotifyParameterDescriptorChanged",
          "NotifyUndoStatusChanged",
          "NotifySoundLibrarySoundAdded",
          "NotifySoundLibrarySoundRemoved",
          "NotifySoundLibrarySoundChanged",
          "NotifySoundLibrarySampleCollectionAdded",
          "NotifySoundLibrarySampleCollectionRemoved",
          "NotifySoundDatabaseViewUpdated",
          "NotifySoundLibrarySampleCollectionPreloadChanged",
          "NotifyPerformanceMixerFeedback",
          "NotifyCheckpoint",
          "NotifySynthRunningChanged",
          "NotifyPanelLayerSelectionChanged",
          "ServerPublishMessageHeader",
          "ServerPublishMessage"}},
        {"API/Client/ParameterDescriptorRemapping.proto", {"ParameterDescriptorRemapping"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const FileDescriptor* file = FindFile(c.file);
        ASSERT_NE(file, nullptr);
        // Only top-level names are collected; nested messages are reached through their parents
        // and do not appear here. Comparing the whole lists also catches a message too many or too
        // few.
        std::vector<std::string> names;
        for (int i = 0; i < file->message_type_count(); ++i)
            names.push_back(file->message_type(i)->name());
        EXPECT_EQ(names, c.messages);
    }
}

// "Method" or "Method:Stem"; the request and response are Stem + "Request" / "Response".
TEST(RemoteMessageSchemaTests, ServicesListTheirMethodsInOrderWithTheirMessages)
{
    struct Case
    {
        // The full name with its package, as the lookup in the pool requires.
        const char* service;
        std::vector<std::string> methods;
    };
    // Methods and messages do not match one to one. GetExternalRootPath and GetRootPath share one
    // pair of messages, while GetMaxTextLength and GetUnitText have messages but no method in
    // ParameterDescriptorService.
    const Case cases[] = {
        {"VellProtocolMessage.ClientService",
         {"IdentifyServer:ClientIdentifyServer", "Add:ClientAdd", "Remove:ClientRemove", "SetDateTime",
          "Ping:ClientPing", "Quit:ServerQuit", "Checkpoint"}},
        {"VellProtocolMessage.UndoService",
         {"ClearUndoHistory", "GetStatus", "BeginNewTransaction", "Undo", "Redo", "ClearFutureTransactions",
          "SetDirty"}},
        {"VellProtocolMessage.EventService", {"NoteOn", "NoteOff", "RawMidiMessage"}},
        {"VellProtocolMessage.FileSystemService",
         {"GetExternalRootPath:GetRootPath", "GetRootPath", "GetFileList", "Synchronize", "WriteGlobalSettings",
          "WriteFile", "ReadFile", "DeleteFile", "StartSystemUpdate", "GetCalibrationData", "SetCalibrationData",
          "GetAvailableUserStorageSpace", "GetFolderSize", "GetFileSize"}},
        {"VellProtocolMessage.ObjectService",
         {"GetID",
          "GetName",
          "IsEnabled",
          "GetFullPath",
          "GetDigest",
          "GetMultipleDigests",
          "GetDeepDigest",
          "GetNumChildren",
          "GetChildObject:GetChild",
          "HasDynamicChildren",
          "DeleteChildObject:DeleteChild",
          "RearrangeChildObject:RearrangeChild",
          "CreateChildObject:CreateChild",
          "CanCreateChildObject:CanCreateChild",
          "CanCreateType",
          "HasValue",
          "GetParameterDescriptor",
          "GetValue",
          "SetValue",
          "SetValueByRelativeSteps",
          "SuggestValue",
          "SetObjectInfo",
          "WriteToFile",
          "ReadFromFile",
          "WriteToBuffer",
          "ReadFromBuffer",
          "WriteToDatabase",
          "CopyFromDatabase",
          "HasDefaultSettings",
          "WriteAsDefaults",
          "RecallDefaultSettings",
          "GetProgramFromPool",
          "GetPerformanceFromPool",
          "DebugString",
          "CollectModulationTargets",
          "GetModulatedValuesAndSources"}},
        {"VellProtocolMessage.ParameterDescriptorService",
         {"GetDigest:GetParameterDescriptorDigest", "GetMultipleDigests:GetParameterDescriptorMultipleDigests",
          "IsValidValue", "GetValidValues", "ClipValue", "ConvertValueToText", "ConvertTextToValue",
          "IsAssociatedLeafObject", "GetModulationSourceObject", "GetValueGroup", "ConvertValueToStorage",
          "ConvertValueFromStorage"}},
    };
    // Services are counted over the interface files and not over the table, so a service that is
    // added to a schema but not listed here still changes the total.
    int services = 0;
    int methods = 0;
    for (const InterfaceFile& file : InterfaceFiles())
        if (const FileDescriptor* f = FindFile(file.name))
            services += f->service_count();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.service);
        const auto* service = Pool().FindServiceByName(c.service);
        ASSERT_NE(service, nullptr);
        // Fatal, because the loop uses the method index to read the expected list, and a longer
        // service would run past its end.
        ASSERT_EQ(service->method_count(), static_cast<int>(c.methods.size()));
        for (int i = 0; i < service->method_count(); ++i)
        {
            const auto* method = service->method(i);
            const std::string& entry = c.methods[static_cast<size_t>(i)];
            // "Ping:ClientPing" gives the name "Ping" and the stem "ClientPing", hence
            // ClientPingRequest and ClientPingResponse. Without a colon the search gives npos, the
            // first substr then takes the whole entry, and the name serves as the stem too.
            const size_t colon = entry.find(':');
            const std::string name = entry.substr(0, colon);
            const std::string stem = colon == std::string::npos ? name : entry.substr(colon + 1);
            SCOPED_TRACE(name);
            EXPECT_EQ(method->name(), name);
            EXPECT_EQ(method->input_type()->full_name(), "VellProtocolMessage." + stem + "Request");
            EXPECT_EQ(method->output_type()->full_name(), "VellProtocolMessage." + stem + "Response");
            // Both directions have to be single messages; a streaming method on either side fails.
            EXPECT_FALSE(method->client_streaming() || method->server_streaming());
            // A size of zero means that no option is set on the method, whichever it might be.
            EXPECT_EQ(method->options().ByteSizeLong(), 0u);
        }
        EXPECT_EQ(service->options().ByteSizeLong(), 0u);
        methods += service->method_count();
    }
    // The methods add up as 7 for the client service, 7 for undo, 3 for events, 14 for the file
    // system, 36 for objects and 12 for parameter descriptors, which makes 79.
    EXPECT_EQ(services, 6);
    EXPECT_EQ(methods, 79);
}

// Fields by "number name type" in declaration order, for the messages whose layout a peer
// can get wrong: out-of-order declarations, shared numbers, signed/unsigned widths.
TEST(RemoteMessageSchemaTests, FieldsHaveTheirNumbersTypesAndDeclarationOrder)
{
    struct Case
    {
        // Full name, with the enclosing message in front for nested types, as in
        // GetFileListResponse.FileNode.
        const char* message;
        // The whole layout as one string, in the form the loop below writes. Spaces and commas
        // count, so a new entry has to follow the same pattern exactly.
        const char* fields;
    };
    // The numbers do not always rise. ClientIdentifyServerResponse declares 4 and 5 before 3,
    // GetDigestResponse has 22 between 4 and 5, and GetValueResponse starts with 2. The entries
    // follow the declarations, so sorting them by number would break the comparison.
    const Case cases[] = {
        {"rpcz.rpc_request_header", "1 event_id int64, 2 deadline int32, 3 service string, 4 method string"},
        {"rpcz.rpc_response_header",
         "1 status rpcz.rpc_response_header.status_code, 2 application_error int32, 3 error string"},
        {"VellProtocolMessage.ClientIdentifyServerResponse",
         "1 result VellProtocolMessage.QueryResult, 2 api_name string, 4 api_version int32, "
         "5 api_version_minor int32, 3 product_name_code string, 6 product_name string, "
         "7 product_version string, 8 unique_system_id string, 9 system_architecture string, "
         "10 product_model_name string"},
        {"VellProtocolMessage.ClientAddResponse",
         "1 result VellProtocolMessage.QueryResult, 2 client_id int32, 4 rejection_reason string, "
         "3 synth_is_unavailable bool"},
        {"VellProtocolMessage.CheckpointResponse",
         "1 result VellProtocolMessage.QueryResult, 2 checkpoint_id uint32"},
        {"VellProtocolMessage.SetDateTimeRequest",
         "1 year uint32, 2 month uint32, 3 day uint32, 4 hour uint32, 5 minute uint32, 6 second uint32"},
        {"VellProtocolMessage.GetStatusResponse",
         "1 result VellProtocolMessage.QueryResult, 2 status VellProtocolMessage.UndoStatus"},
        {"VellProtocolMessage.UndoRequest", "1 undo_manager_id int64, 2 current_transaction_only bool"},
        {"VellProtocolMessage.NoteOffRequest", "1 channel int32, 2 note int32, 3 velocity int32, 4 is_internal bool"},
        {"VellProtocolMessage.RawMidiMessageRequest", "1 midi_message bytes, 2 is_internal bool"},
        {"VellProtocolMessage.GetFileListResponse.FileNode",
         "1 name string, 2 is_folder bool, 4 size_bytes int64, "
         "3 child_node repeated VellProtocolMessage.GetFileListResponse.FileNode"},
        {"VellProtocolMessage.WriteFileRequest",
         "1 file_path string, 2 file_offset_bytes uint64, 3 buffer bytes, 4 override_path_safety_checks string"},
        {"VellProtocolMessage.DeleteFileRequest",
         "1 file_path string, 2 recursive bool, 3 override_path_safety_checks string"},
        {"VellProtocolMessage.GetAvailableUserStorageSpaceRequest", "1 device_index int32"},
        {"VellProtocolMessage.GetDigestResponse",
         "1 result VellProtocolMessage.QueryResult, 2 object_id int64, 3 name string, "
         "4 value VellProtocolMessage.Value, 22 value_as_text string, 5 value_editable bool, "
         "6 value_descriptor_id int64, 7 enabled bool, 8 deprecated bool, 9 child_id repeated int64, "
         "10 undo_manager_id int64, 11 is_storable bool, 12 storage_type_name string, "
         "13 storage_version int32, 14 child_storage_type_name string, 15 database_type repeated int32, "
         "16 database_row_id int64, 17 object_info VellProtocolMessage.ObjectInfo, "
         "18 parent_id repeated int64, 19 copied_from_database_uuid bytes, "
         "20 copied_from_database_row_id int64, 21 full_path string"},
        {"VellProtocolMessage.GetIDRequest", "1 object_path string"},
        {"VellProtocolMessage.GetChildRequest", "1 object_path VellProtocolMessage.ObjectPath, 2 child_index int32"},
        {"VellProtocolMessage.ReadFromBufferRequest",
         "1 object_path VellProtocolMessage.ObjectPath, 2 buffer bytes, 3 should_be_undoable bool"},
        {"VellProtocolMessage.CopyFromDatabaseRequest",
         "1 object_path VellProtocolMessage.ObjectPath, 2 database_row_id int64, "
         "3 change_type VellProtocolMessage.ObjectChangeType"},
        {"VellProtocolMessage.DeleteChildRequest",
         "1 object_path VellProtocolMessage.ObjectPath, 2 start_index int32, 3 num_objects int32, "
         "4 change_type VellProtocolMessage.ObjectChangeType"},
        {"VellProtocolMessage.CreateChildRequest",
         "1 object_path VellProtocolMessage.ObjectPath, 2 change_type VellProtocolMessage.ObjectChangeType, "
         "3 start_index int32, 4 num_objects int32"},
        {"VellProtocolMessage.CreateChildResponse",
         "1 result VellProtocolMessage.QueryResult, 2 start_index int32, 3 child_object_id repeated int64"},
        {"VellProtocolMessage.GetValueResponse",
         "2 result VellProtocolMessage.QueryResult, 1 value VellProtocolMessage.Value"},
        {"VellProtocolMessage.SetValueByRelativeStepsRequest",
         "1 object_path VellProtocolMessage.ObjectPath, 2 step int32, 3 coarse_change bool, "
         "4 change_type VellProtocolMessage.ObjectChangeType"},
        {"VellProtocolMessage.GetModulatedValuesAndSourcesRequest",
         "1 object_path repeated VellProtocolMessage.ObjectPath, 2 mod_source_specifier repeated "
         "VellProtocolMessage.GetModulatedValuesAndSourcesRequest.ModulationSourceSpecifier"},
        {"VellProtocolMessage.GetModulatedValuesAndSourcesRequest.ModulationSourceSpecifier",
         "1 reference_path VellProtocolMessage.ObjectPath, 2 mod_source int32"},
        {"VellProtocolMessage.GetModulatedValuesAndSourcesResponse",
         "1 result VellProtocolMessage.QueryResult, 2 object_value repeated float, 3 mod_source_value repeated float"},
        {"VellProtocolMessage.GetParameterDescriptorDigestResponse",
         "1 result VellProtocolMessage.QueryResult, 2 value_descriptor VellProtocolMessage.ParameterDescriptor, "
         "3 string_list_value repeated string, 4 value_group repeated int32, "
         "5 valid_value repeated VellProtocolMessage.Value, 6 associated_database_type repeated int32, "
         "7 associated_root_object_id int64"},
        {"VellProtocolMessage.GetValidValuesResponse",
         "1 result VellProtocolMessage.QueryResult, 5 valid_value repeated VellProtocolMessage.Value"},
        {"VellProtocolMessage.GetModulationSourceObjectRequest", "1 value_descriptor_id int64, 2 source_id int32"},
        {"VellProtocolMessage.ParameterDescriptorRemapping",
         "1 remap_from_descriptor_name string, 2 remap_to_descriptor VellProtocolMessage.ParameterDescriptor, "
         "3 transform_type VellProtocolMessage.ParameterDescriptorRemapping.TransformType, "
         "4 transform_table repeated VellProtocolMessage.ParameterDescriptorRemapping.TransformValue"},
        {"VellProtocolMessage.ParameterDescriptorRemapping.TransformValue",
         "1 from VellProtocolMessage.Value, 2 to VellProtocolMessage.Value"},
        {"VellProtocolMessage.NotifyObjectDatabaseIdChanged",
         "1 uuid bytes, 2 row_id int64, 3 copied_from_uuid bytes, 4 copied_from_row_id int64, "
         "5 changed_during_write bool"},
        {"VellProtocolMessage.NotifyObjectChildChanged",
         "1 child_index int32, 2 new_child_object_id int64, 3 old_child_object_id int64"},
        {"VellProtocolMessage.NotifySoundLibrarySampleCollectionAdded", "1 name repeated string, 2 uuid repeated string"},
        {"VellProtocolMessage.NotifyCheckpoint", "1 checkpoint_id uint32"},
        {"VellProtocolMessage.NotifyPanelLayerSelectionChanged", "1 layer_index uint32"},
        {"VellProtocolMessage.ServerPublishMessageHeader", "1 object_id int64"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        // Finds nested messages as well as top-level ones, since the lookup goes by full name.
        const Descriptor* message = Pool().FindMessageTypeByName(c.message);
        ASSERT_NE(message, nullptr);
        std::ostringstream fields;
        // The index follows the declaration and not the field number, which is how the order gets
        // into the string.
        for (int i = 0; i < message->field_count(); ++i)
        {
            const FieldDescriptor* field = message->field(i);
            // The separator goes in front of each field but the first, so the string ends without
            // a comma. A list of 64-bit ids comes out as "9 child_id repeated int64".
            fields << (i > 0 ? ", " : "") << field->number() << ' ' << field->name() << ' '
                   << (field->is_repeated() ? "repeated " : "");
            // Messages and enums are written with their full names, because type_name() would only
            // say "message" or "enum" and a field switched to another message would go unnoticed.
            // Both pointers are null for a scalar, where type_name() gives the plain name, such as
            // "int64".
            if (field->message_type() != nullptr)
                fields << field->message_type()->full_name();
            else if (field->enum_type() != nullptr)
                fields << field->enum_type()->full_name();
            else
                fields << field->type_name();
        }
        // One comparison per message: a failure prints both layouts in full, which shows a moved
        // field in its surroundings.
        EXPECT_EQ(fields.str(), c.fields);
    }
}

TEST(RemoteMessageSchemaTests, OnlyTheDigestListsAreExplicitlyPackedAndTwoFieldsDeprecated)
{
    // Both lists collect full names in the order of AllInterfaceFields, so the expected lists
    // below have to keep that order too.
    std::vector<std::string> packed;
    std::vector<std::string> deprecated;
    for (const FieldDescriptor* field : AllInterfaceFields())
    {
        // Asks whether the option is written in the schema, not whether the field is packed. In
        // proto3, repeated scalars are packed by default, so the two questions have different
        // answers for most of these fields.
        if (field->options().has_packed())
            packed.push_back(field->full_name());
        if (field->options().deprecated())
            deprecated.push_back(field->full_name());
        // Every repeated scalar is packed on the wire, with or without the option.
        if (field->is_repeated() && field->is_packable())
        {
            // Strings, bytes and messages cannot be packed and are left out by the condition
            // above. A repeated float such as object_value is covered although its schema sets no
            // option.
            EXPECT_TRUE(field->is_packed()) << field->full_name();
        }
    }
    // child_id comes first because it is declared before parent_id; both belong to the same
    // message.
    EXPECT_EQ(packed, (std::vector<std::string>{"VellProtocolMessage.GetDigestResponse.child_id",
                                                "VellProtocolMessage.GetDigestResponse.parent_id"}));
    // The second entry is a field that is itself named "deprecated" and also carries the
    // deprecated option. It is the option that puts it in this list, not the name.
    EXPECT_EQ(deprecated, (std::vector<std::string>{"VellProtocolMessage.ClientIdentifyServerResponse.api_version_minor",
                                                    "VellProtocolMessage.GetDigestResponse.deprecated"}));
}

TEST(RemoteMessageSchemaTests, PublishMessageOneofHoldsTheTwentyNineNotificationsOnly)
{
    const Descriptor* publish = Pool().FindMessageTypeByName("VellProtocolMessage.ServerPublishMessage");
    ASSERT_NE(publish, nullptr);
    // Fatal, because the next line takes the oneof at index 0, which has to exist.
    ASSERT_EQ(publish->oneof_decl_count(), 1);
    const auto* oneof = publish->oneof_decl(0);
    EXPECT_EQ(oneof->name(), "server_message_type");

    // Counts the members of oneofs across all interface messages. The total equals the size of
    // this one oneof, which proves that no other message has a oneof with members.
    int oneofMembers = 0;
    for (const FieldDescriptor* field : AllInterfaceFields())
        if (field->containing_oneof() != nullptr)
            ++oneofMembers;
    EXPECT_EQ(oneofMembers, 29);
    EXPECT_EQ(oneof->field_count(), 29);

    // Writes the numbers in declaration order, so a renumbered, added or moved member changes the
    // string. The gaps are part of the expectation: after 62 comes 64, and after 306 comes 400.
    std::ostringstream members;
    for (int i = 0; i < oneof->field_count(); ++i)
    {
        members << (i > 0 ? " " : "") << oneof->field(i)->number();
        // Every member has to be a message, since the name is read through message_type(), which
        // is null for a scalar. NotifyObjectChildAboutToChange is declared in the same file but
        // must not be part of the stream.
        EXPECT_NE(oneof->field(i)->message_type()->name(), "NotifyObjectChildAboutToChange");
    }
    EXPECT_EQ(members.str(), "10 11 20 21 22 40 41 42 43 44 45 46 60 61 62 64 80 100 300 301 302 303 304 305 "
                             "306 400 600 601 700");
    // Spot checks that tie a number to its meaning, because the string above holds numbers only.
    // 62 must carry the removal of a child, 700 has its own field name, and 63 must stay free.
    EXPECT_EQ(publish->FindFieldByNumber(62)->message_type()->name(), "NotifyObjectChildRemoved");
    EXPECT_EQ(publish->FindFieldByNumber(700)->name(), "panel_layer_selected");
    EXPECT_EQ(publish->FindFieldByNumber(63), nullptr);
}

TEST(RemoteMessageSchemaTests, EnumsKeepTheirNumbers)
{
    struct Case
    {
        // Full name, including the enclosing message for enums declared inside one.
        const char* enumType;
        // The values as "NAME=number", separated by single spaces in declaration order, which is
        // also the form the loop below produces.
        const char* values;
    };
    // The application error codes run downwards from 0 to -5, so the sign belongs to the check.
    // ServerConstants and the Constants of the publish header hold plain figures such as 1000 and
    // 16, and changing one is caught like a renumbered code.
    const Case cases[] = {
        {"rpcz.rpc_response_header.status_code",
         "OK=0 INACTIVE=1 ACTIVE=2 CANCELLED=3 APPLICATION_ERROR=4 DEADLINE_EXCEEDED=5 TERMINATED=6"},
        {"rpcz.rpc_response_header.application_error_code",
         "NO_ERROR=0 INVALID_HEADER=-1 NO_SUCH_SERVICE=-2 NO_SUCH_METHOD=-3 INVALID_MESSAGE=-4 "
         "METHOD_NOT_IMPLEMENTED=-5"},
        {"VellProtocolMessage.ObjectChangeType", "OBJECT_CHANGED_BY_USER_ACTION=0 OBJECT_CHANGED_INTERNALLY=1"},
        {"VellProtocolMessage.ServerConstants", "UNUSED=0 SERVER_HEARTBEAT_INTERVAL_MS=1000"},
        {"VellProtocolMessage.ServerPublishMessageHeader.Constants", "SERVER_UNUSED=0 MAX_MESSAGE_SIZE_BYTES=16"},
        {"VellProtocolMessage.ParameterDescriptorRemapping.TransformType", "TRANSFORM_LINEAR=0 TRANSFORM_TABLE=1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.enumType);
        const auto* enumType = Pool().FindEnumTypeByName(c.enumType);
        ASSERT_NE(enumType, nullptr);
        std::ostringstream values;
        // Goes by the position of the value and not by its number, so negative and widely spaced
        // numbers need no special care, and a reordered enum fails even when its numbers are
        // unchanged.
        for (int i = 0; i < enumType->value_count(); ++i)
            values << (i > 0 ? " " : "") << enumType->value(i)->name() << '=' << enumType->value(i)->number();
        EXPECT_EQ(values.str(), c.values);
    }
    // The first enum declared in rpc_response_header is status_code.
    EXPECT_EQ(Pool().FindMessageTypeByName("rpcz.rpc_response_header")->enum_type(0)->name(), "status_code");
}
} // namespace
