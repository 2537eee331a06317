// The sound library service's messages: the file's shape as the protobuf library sees it
// (messages in declaration order, imports, the 45 request/response pairs, declared field
// orders), golden bytes written by the generated classes and checked by protoc in both
// directions, and what a peer may send: unpacked sets, a oneof read twice, unknown fields and
// enum numbers, invalid UTF-8.
#include "API/Message/SoundLibraryMessages.pb.h"
#include "MessageFill.h"
#include "ProtocRunner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace VellProtocolMessage;
using CoreTestSupport::FromHex;
using CoreTestSupport::Make;
using CoreTestSupport::ToHex;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Serves as the expected descriptor name and as the schema path handed to protoc, so it has to
// match, character for character, the name the generated code registers for the file.
constexpr const char* kSchema = "API/Message/SoundLibraryMessages.proto";

// Reaches the file through one of its generated messages. CreateViewRequest is only a handle, and
// another top-level message of the same file would lead to the same descriptor.
const FileDescriptor* File()
{
    return CreateViewRequest::descriptor()->file();
}

// The numbers of the fields a message declares, in declaration order.
std::vector<int> DeclaredNumbers(const Descriptor* message)
{
    std::vector<int> numbers;
    // field(i) counts by position in the .proto source, not by field number, so a field 8 declared
    // after field 10 comes out last. That difference is what the declared-order test relies on.
    for (int i = 0; i < message->field_count(); ++i)
        numbers.push_back(message->field(i)->number());
    return numbers;
}

// The field numbers of the top-level keys of wire bytes, in the order they were written.
std::vector<int> WrittenNumbers(const std::string& bytes)
{
    std::vector<int> numbers;
    // The stream reads straight from the string's memory without copying it. Callers pass the
    // temporary from SerializeAsString(), which lives until the full expression ends and so
    // outlasts this function.
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    // ReadTag() returns 0 at the end of the input and also for an invalid tag, so either one ends
    // the loop.
    while (const uint32_t tag = input.ReadTag())
    {
        // The low three bits of a tag hold the wire type and the rest is the field number: 0x42 is
        // 66, and 66 >> 3 gives field 8 with wire type 2.
        numbers.push_back(int(tag >> 3));
        // Skipping needs the tag, because the wire type tells how long the value is. A nested
        // message is skipped as one length-delimited block, so its inner keys are not listed. If
        // the value is malformed the loop stops, with its number already recorded.
        if (!google::protobuf::internal::WireFormatLite::SkipField(&input, tag))
            break;
    }
    return numbers;
}

// Compares the descriptor built into the generated code with literal lists, so adding, renaming or
// reordering a message or import in the .proto means changing the matching list here too.
TEST(SoundLibraryMessages, TheFileDeclaresItsMessagesImportsAndOnlyTheArenaOption)
{
    const FileDescriptor* file = File();
    EXPECT_EQ(file->name(), kSchema);
    EXPECT_EQ(file->package(), "VellProtocolMessage");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

    const std::vector<std::string> expectedMessages = {
        "CreateViewRequest", "CreateViewResponse", "DeleteViewRequest", "DeleteViewResponse",
        "SetReadColumnsRequest", "SetReadColumnsResponse", "SetSortConditionRequest",
        "SetSortConditionResponse", "SetSearchConditionRequest", "SetSearchConditionResponse",
        "CountResultsRequest", "CountResultsResponse", "ReadRecordsRequest", "ReadRecordsResponse",
        "GetStorageSizeRequest", "GetStorageSizeResponse", "GetIndexOfRowIDRequest",
        "GetIndexOfRowIDResponse", "GetRowIDOfIndexRequest", "GetRowIDOfIndexResponse",
        "GetRowIDVectorOfIndexRequest", "GetRowIDVectorOfIndexResponse", "GetRowIdsForUuidsRequest",
        "GetRowIdsForUuidsResponse", "ImportedRecord", "ImportFileRequest", "ImportFileResponse",
        "ImportFromBufferRequest", "ImportFromBufferResponse", "UpdateObjectInfoRequest",
        "UpdateObjectInfoResponse", "ImportFolderRequest", "ImportFolderResponse", "ExportAllRequest",
        "ExportAllResponse", "ExportLibraryRequest", "ExportLibraryResponse", "ExportSoundListRequest",
        "ExportSoundListResponse", "ExportSoundListBundleRequest", "ExportSoundListBundleResponse",
        "ExportToBufferRequest", "ExportToBufferResponse", "RebuildDatabaseRequest",
        "RebuildDatabaseResponse", "ReadRecordRequest", "ReadRecordResponse", "ReadMultipleRecordsRequest",
        "ReadMultipleRecordsResponse", "GetExampleRecordRequest", "GetExampleRecordResponse",
        "UpdateMetadataRequest", "UpdateMetadataResponse", "AddTagRequest", "AddTagResponse",
        "RemoveTagRequest", "RemoveTagResponse", "DeleteSoundRequest", "DeleteSoundResponse",
        "DeleteAllSoundsForTypeRequest", "DeleteAllSoundsForTypeResponse", "DuplicateSoundRequest",
        "DuplicateSoundResponse", "GetIdsMatchingDataTypesRequest", "GetIdsMatchingDataTypesResponse",
        "GetUniqueStringValuesRequest", "GetUniqueStringValuesResponse", "RemapUuid", "UuidName",
        "GetMultiSampleRemapTableRequest", "GetMultiSampleRemapTableResponse",
        "RemapMultiSampleReferencesRequest", "RemapMultiSampleReferencesResponse",
        "GetCollectionMultiSampleListRequest", "GetCollectionMultiSampleListResponse",
        "GetSampleCollectionUuidRequest", "GetSampleCollectionUuidResponse",
        "GetAllSampleCollectionInfoRequest", "GetAllSampleCollectionInfoResponse",
        "GetTotalTessoraDataSizeRequest", "GetTotalTessoraDataSizeResponse",
        "SetSampleCollectionPreloadRequest", "SetSampleCollectionPreloadResponse",
        "GetCollectionNamesRequest", "GetCollectionNamesResponse", "GetInstrumentsRequest",
        "GetInstrumentsResponse", "UpdateProgramInPerformanceRequest", "UpdateProgramInPerformanceResponse",
        "PerformSoundConversionTasksRequest", "PerformSoundConversionTasksResponse", "GenerateReportRequest",
        "GenerateReportResponse",
    };
    // This has to be an ASSERT: the loop below indexes expectedMessages by the descriptor's count,
    // and a longer file would read past the end of the list.
    ASSERT_EQ(file->message_type_count(), int(expectedMessages.size()));
    // Pins the list itself, so that growing the schema and the list together still needs a
    // deliberate change here. The total is 45 requests, 45 responses and 3 element messages.
    EXPECT_EQ(expectedMessages.size(), 93u);
    for (int i = 0; i < file->message_type_count(); ++i)
        EXPECT_EQ(file->message_type(i)->name(), expectedMessages[size_t(i)]) << "message " << i;

    const std::vector<std::string> expectedImports = {
        "API/Message/QueryResult.proto", "Database/SoundDatabase.proto", "Database/SoundDatabaseRecord.proto",
        "Database/SoundDatabaseSearchCondition.proto", "Database/SoundDatabaseSortCondition.proto",
        "Storage/ObjectInfo.proto"};
    // Stops before the loop can index past the six expected names.
    ASSERT_EQ(file->dependency_count(), 6);
    for (int i = 0; i < file->dependency_count(); ++i)
        EXPECT_EQ(file->dependency(i)->name(), expectedImports[size_t(i)]);

    // One file option, arenas; no enum, extension or second service at the top.
    google::protobuf::FileOptions expectedOptions;
    // Options are compared in serialized form, so an extra option adds bytes and fails without
    // being named here. FileOptions tracks presence, so even an option explicitly set to its
    // default value would show up.
    expectedOptions.set_cc_enable_arenas(true);
    EXPECT_EQ(file->options().SerializeAsString(), expectedOptions.SerializeAsString());
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->service_count(), 1);

    // Nested types: two messages, one enum, one oneof, and nothing else anywhere.
    std::vector<std::string> nested;
    // Everything goes into one list, so the expected order is message order first and, within a
    // message, nested messages, then enums, then oneofs. The prefixes keep the kinds apart when
    // full names are compared.
    for (int i = 0; i < file->message_type_count(); ++i)
    {
        const Descriptor* message = file->message_type(i);
        EXPECT_EQ(message->options().SerializeAsString(), "") << message->name();
        // Both counts are non-negative, so a zero sum means that both are zero.
        EXPECT_EQ(message->reserved_range_count() + message->reserved_name_count(), 0) << message->name();
        for (int k = 0; k < message->nested_type_count(); ++k)
            nested.push_back(message->nested_type(k)->full_name());
        for (int k = 0; k < message->enum_type_count(); ++k)
            nested.push_back("enum " + message->enum_type(k)->full_name());
        // A proto3 field marked optional gets a synthetic oneof, which oneof_decl_count()
        // includes. Such a field would therefore appear in this list as well as fail the keyword
        // check below.
        for (int k = 0; k < message->oneof_decl_count(); ++k)
            nested.push_back("oneof " + message->oneof_decl(k)->full_name());
        for (int k = 0; k < message->field_count(); ++k)
        {
            const FieldDescriptor* field = message->field(k);
            EXPECT_FALSE(field->has_default_value()) << field->full_name();
            // Empty options also mean that no field spells out a packed setting, so repeated
            // numeric fields follow the proto3 default and are written packed, as the golden bytes
            // expect.
            EXPECT_EQ(field->options().SerializeAsString(), "") << field->full_name();
            EXPECT_FALSE(field->has_optional_keyword()) << field->full_name();
        }
    }
    const std::vector<std::string> expectedNested = {
        "oneof VellProtocolMessage.ReadRecordRequest.id_type",
        "VellProtocolMessage.GetAllSampleCollectionInfoResponse.CollectionInfo",
        "VellProtocolMessage.UpdateProgramInPerformanceResponse.Record",
        "enum VellProtocolMessage.PerformSoundConversionTasksRequest.Type",
    };
    EXPECT_EQ(nested, expectedNested);
    const auto* type = PerformSoundConversionTasksRequest::Type_descriptor();
    // Guards the value(0) to value(2) calls below. Three listed values also leave 7 unlisted,
    // which the golden and round-trip cases use as an enum number without a name.
    ASSERT_EQ(type->value_count(), 3);
    EXPECT_EQ(type->value(0)->name(), "GENERAL_CONVERSION");
    EXPECT_EQ(type->value(1)->name(), "CREATE_DERIVED_OBJECTS");
    EXPECT_EQ(type->value(2)->number(), 2);
    EXPECT_EQ(type->value(2)->name(), "UPDATE_DERIVED_OBJECTS");
}

// Methods are checked by position and their message types by name: AddTag must take AddTagRequest
// and return AddTagResponse. A method added to the service needs its name in the list and both
// counts raised.
TEST(SoundLibraryMessages, TheServiceListsItsRequestsInOrderEachPairedWithItsResponse)
{
    const auto* service = File()->FindServiceByName("SoundLibraryService");
    ASSERT_NE(service, nullptr);
    // This order is not the order of the messages: GetCollectionMultiSampleList is the eleventh
    // method, while its request and response are declared late in the file. Neither list can be
    // derived from the other.
    const std::vector<std::string> expectedMethods = {
        "CreateView", "DeleteView", "SetReadColumns", "SetSortCondition", "SetSearchCondition",
        "CountResults", "ReadRecords", "GetIndexOfRowID", "GetRowIDOfIndex", "GetRowIDVectorOfIndex",
        "GetCollectionMultiSampleList", "GetRowIdsForUuids", "GetStorageSize", "GetMultiSampleRemapTable",
        "RemapMultiSampleReferences", "ImportFile", "ImportFolder", "ImportFromBuffer", "UpdateObjectInfo",
        "ExportAll", "ExportLibrary", "ExportSoundList", "ExportSoundListBundle", "ExportToBuffer",
        "RebuildDatabase", "ReadRecord", "ReadMultipleRecords", "GetExampleRecord", "UpdateMetadata",
        "AddTag", "RemoveTag", "DeleteSound", "DeleteAllSoundsForType", "DuplicateSound",
        "GetUniqueStringValues", "GetIdsMatchingDataTypes", "GetSampleCollectionUuid", "GetCollectionNames",
        "GetAllSampleCollectionInfo", "GetInstruments", "GetTotalTessoraDataSize",
        "SetSampleCollectionPreload", "UpdateProgramInPerformance", "PerformSoundConversionTasks",
        "GenerateReport",
    };
    // With both sizes asserted to be 45, the indexing in the loop stays in range.
    ASSERT_EQ(service->method_count(), 45);
    ASSERT_EQ(expectedMethods.size(), 45u);
    EXPECT_EQ(service->options().SerializeAsString(), "");
    for (int i = 0; i < service->method_count(); ++i)
    {
        const auto* method = service->method(i);
        SCOPED_TRACE(method->name());
        EXPECT_EQ(method->name(), expectedMethods[size_t(i)]);
        EXPECT_EQ(method->input_type()->name(), method->name() + "Request");
        EXPECT_EQ(method->output_type()->name(), method->name() + "Response");
        // Comparing pointers is enough, since a descriptor pool holds one FileDescriptor per file.
        // It shows that the request is declared in this file and not in an import.
        EXPECT_EQ(method->input_type()->file(), File());
        EXPECT_FALSE(method->client_streaming());
        EXPECT_FALSE(method->server_streaming());
        EXPECT_EQ(method->options().SerializeAsString(), "");
        // Looked up by number and then checked by name, so each response must carry its result
        // code in field 1, under the same name and type.
        const FieldDescriptor* result = method->output_type()->FindFieldByNumber(1);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->name(), "result");
        // enum_type() gives a usable descriptor only for an enum field, so the type has to be
        // settled before the next line dereferences it.
        ASSERT_EQ(result->type(), FieldDescriptor::TYPE_ENUM);
        EXPECT_EQ(result->enum_type()->full_name(), "VellProtocolMessage.QueryResult");
        EXPECT_FALSE(result->is_repeated());
    }
    // Every message is a request or a response of one method, or one of the three elements.
    int paired = 0;
    // Each method matches one request and one response, giving 45 * 2 = 90. The remaining 3 of the
    // 93 messages, ImportedRecord, RemapUuid and UuidName, match no method and add nothing.
    for (int i = 0; i < File()->message_type_count(); ++i)
    {
        const std::string& name = File()->message_type(i)->name();
        // The comparison is a bool added as 0 or 1, and the || is evaluated before the +=, so a
        // message counts at most once per method.
        for (int m = 0; m < service->method_count(); ++m)
            paired += service->method(m)->input_type()->name() == name || service->method(m)->output_type()->name() == name;
    }
    EXPECT_EQ(paired, 90);
}

TEST(SoundLibraryMessages, TheImportResponsesKeepTheirDeclaredFieldOrder)
{
    // Field 8 is declared last and numbers 6 and 7 are not declared at all. The round-trip test
    // relies on the gap at 6 when it sends that number as an unknown field.
    EXPECT_EQ(DeclaredNumbers(ImportFileResponse::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 9, 10, 8}));
    // Numbers 8 to 10 are unused here, and the repeated record, field 11, is declared after 12 and
    // 13.
    EXPECT_EQ(DeclaredNumbers(ImportFolderResponse::descriptor()),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 12, 13, 11}));
    EXPECT_EQ(DeclaredNumbers(ImportedRecord::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// One message with the forms it must take: exact wire bytes, protoc's text and, where it has one,
// a second valid encoding. The first two are checked in both directions, while the last is only
// parsed.
struct GoldenRow
{
    const char* what;
    // Shared ownership keeps the row copyable, which is required because the vector is built from
    // an initializer list and copies its elements.
    std::shared_ptr<Message> message;
    // Compared as a string with ToHex() output, so it has to keep that format: lowercase byte
    // pairs separated by single spaces.
    const char* hex;
    const char* text;          // protoc's text form of the message (fields in number order)
    // Left empty when there is no second encoding, and the test then skips that step.
    const char* otherHex = ""; // another encoding that must parse to the same message
};

std::vector<GoldenRow> GoldenRows()
{
    // The first rows show presence in a oneof. A set member is written even at its default value,
    // so row id 0 gives "08 00" and an empty UUID gives "12 00", while a request with no member
    // set gives no bytes.
    return {
        {"record by row id 0: the set member is written", Make<ReadRecordRequest>([](auto& m) { m.set_row_id(0); }),
         "08 00", "row_id: 0\n"},
        {"record request without a member", Make<ReadRecordRequest>([](auto&) {}), "", ""},
        {"record by an empty UUID", Make<ReadRecordRequest>([](auto& m) { m.set_uuid(""); }), "12 00", "uuid: \"\"\n"},
        {"data types 4 and 5 packed", Make<GetIdsMatchingDataTypesRequest>([](auto& m) {
             // Packed form is one key, a length and the values: 0a is field 1 with wire type 2,
             // then length 2, then 04 05. The alternative repeats key 08 before each value, and
             // parsers must accept both.
             m.add_data_type(SoundDatabase::DATA_TYPE_PROGRAM);
             m.add_data_type(SoundDatabase::DATA_TYPE_PERFORMANCE);
         }),
         "0a 02 04 05", "data_type: DATA_TYPE_PROGRAM\ndata_type: DATA_TYPE_PERFORMANCE\n", "08 04 08 05"},
        {"a row set, one element per member", Make<GetStorageSizeRequest>([](auto& m) {
             m.add_row_id(1);
             // 300 needs two varint bytes: its low seven bits, 0x2c, with the continuation bit
             // give ac, and the rest gives 02. The packed length is therefore 3 for two elements.
             m.add_row_id(300);
         }),
         "0a 03 01 ac 02", "row_id: 1\nrow_id: 300\n", "08 01 08 ac 02"},
        {"positions of a view", Make<GetRowIDOfIndexRequest>([](auto& m) {
             m.set_view_id(2);
             // A zero inside a repeated field is still an element and is written, unlike a plain
             // singular field at zero. Hence 12 02 00 01 carries two positions.
             m.add_index(0);
             m.add_index(1);
         }),
         "08 02 12 02 00 01", "view_id: 2\nindex: 0\nindex: 1\n", "08 02 10 00 10 01"},
        {"file import: fields 8, 9, 10 written in number order", Make<ImportFileResponse>([](auto& m) {
             // The numeric fields get different values, so two swapped fields would show in both
             // the bytes and the text.
             m.set_result(RESULT_GENERIC_FAILURE);
             m.set_num_records_imported(1);
             m.set_num_records_updated(2);
             m.set_num_sound_lists_imported(3);
             m.set_num_sound_lists_updated(4);
             m.set_num_object_infos_updated(6);
             m.set_num_pcm_bank_files_imported(7);
             // Written as 42 02 10 05: field 8, two bytes long, holding field 2 of the record with
             // value 5. It comes before fields 9 and 10 although it is declared after them.
             m.add_imported_record()->set_row_id(5);
         }),
         "08 07 10 01 18 02 20 03 28 04 42 02 10 05 48 06 50 07",
         "result: RESULT_GENERIC_FAILURE\nnum_records_imported: 1\nnum_records_updated: 2\n"
         "num_sound_lists_imported: 3\nnum_sound_lists_updated: 4\nimported_record {\n  row_id: 5\n}\n"
         "num_object_infos_updated: 6\nnum_pcm_bank_files_imported: 7\n"},
        {"folder import: fields 11, 12, 13 written in number order", Make<ImportFolderResponse>([](auto& m) {
             m.set_result(RESULT_GENERIC_FAILURE);
             m.set_num_files_imported(1);
             m.set_num_records_imported(2);
             m.set_num_records_updated(3);
             m.set_num_sound_lists_imported(4);
             m.set_num_sound_lists_updated(5);
             m.add_skipped_file("a");
             m.set_num_object_infos_updated(6);
             m.set_num_pcm_bank_files_imported(7);
             // Field 11 has key 5a and so lands between the skipped file (3a) and fields 12 and 13
             // (60 and 68).
             m.add_imported_record()->set_row_id(5);
         }),
         "08 07 10 01 18 02 20 03 28 04 30 05 3a 01 61 5a 02 10 05 60 06 68 07",
         "result: RESULT_GENERIC_FAILURE\nnum_files_imported: 1\nnum_records_imported: 2\n"
         "num_records_updated: 3\nnum_sound_lists_imported: 4\nnum_sound_lists_updated: 5\n"
         "skipped_file: \"a\"\nimported_record {\n  row_id: 5\n}\nnum_object_infos_updated: 6\n"
         "num_pcm_bank_files_imported: 7\n"},
        {"rebuild request", Make<RebuildDatabaseRequest>([](auto&) {}), "", ""},
        {"total size 0, result OK", Make<GetTotalTessoraDataSizeResponse>([](auto& m) {
             // Both values are the proto3 defaults of fields without presence, so setting them
             // writes nothing. A reader cannot tell this message from an untouched one.
             m.set_result(RESULT_OK);
             m.set_size_bytes(0);
         }),
         "", ""},
        {"conversion type 7, not listed", Make<PerformSoundConversionTasksRequest>([](auto& m) {
             // proto3 enums are open, so an unlisted number is stored and written like any other.
             // protoc has no name for it and prints the number.
             m.set_type(static_cast<PerformSoundConversionTasksRequest::Type>(7));
         }),
         "08 07", "type: 7\n"},
        {"collection info nested", Make<GetAllSampleCollectionInfoResponse>([](auto& m) {
             // The element's length byte is 08: three bytes for the name, two for the preload flag
             // and three for the size, where 300 again takes ac 02.
             auto* info = m.add_collection_info();
             info->set_name("B");
             info->set_preload(true);
             info->set_ram_size_bytes(300);
         }),
         "12 08 0a 01 42 18 01 28 ac 02",
         "collection_info {\n  name: \"B\"\n  preload: true\n  ram_size_bytes: 300\n}\n"},
    };
}

// The generated classes and protoc are compared through fixed literals, not only with each other,
// so a schema change that moves both at once still fails.
TEST(SoundLibraryMessages, GoldenBytesAgreeWithProtocBothWays)
{
    for (const GoldenRow& row : GoldenRows())
    {
        SCOPED_TRACE(row.what);
        const std::string typeName = row.message->GetDescriptor()->full_name();
        const std::string bytes = row.message->SerializeAsString();
        EXPECT_EQ(ToHex(bytes), row.hex);

        // New() creates an empty message of the row's concrete type and passes ownership to the
        // caller, which lets one loop handle every message type.
        std::unique_ptr<Message> parsed(row.message->New());
        ASSERT_TRUE(parsed->ParseFromString(bytes));
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *row.message));
        // Only parsing is checked for the second encoding. Writing the result would give the
        // packed form in row.hex again.
        if (*row.otherHex != '\0')
        {
            std::unique_ptr<Message> other(row.message->New());
            ASSERT_TRUE(other->ParseFromString(FromHex(row.otherHex)));
            EXPECT_TRUE(MessageDifferencer::Equals(*other, *row.message));
        }

        std::string text;
        // A nonzero return ends the whole test here, so the remaining rows do not run. The trace
        // above names the row that was reached.
        ASSERT_EQ(CoreTestSupport::DecodeWithProtoc(typeName, kSchema, bytes, text), 0);
        EXPECT_EQ(text, row.text);
        std::string encoded;
        // Encodes the expected text, not the text just decoded, so the two protoc directions are
        // checked independently.
        ASSERT_EQ(CoreTestSupport::EncodeWithProtoc(typeName, kSchema, row.text, encoded), 0);
        EXPECT_EQ(ToHex(encoded), row.hex);
    }
}

TEST(SoundLibraryMessages, TheImportResponsesAreWrittenInNumberOrder)
{
    ImportFileResponse file;
    // The setters run in a different order from the field numbers, to show that call order has no
    // effect on the bytes.
    file.set_num_pcm_bank_files_imported(1);
    file.add_imported_record()->set_name("x");
    file.set_num_object_infos_updated(1);
    file.set_result(RESULT_NO_OBJECT);
    EXPECT_EQ(WrittenNumbers(file.SerializeAsString()), (std::vector<int>{1, 8, 9, 10}));

    // Read in the declared order (13 before 11) from a peer, written back in number order.
    ImportFolderResponse folder;
    // Decodes as field 13 = 1, field 12 = 2, one empty element in field 11 and the string "b" in
    // field 7.
    ASSERT_TRUE(folder.ParseFromString(FromHex("68 01 60 02 5a 00 3a 01 62")));
    EXPECT_EQ(folder.num_pcm_bank_files_imported(), 1);
    EXPECT_EQ(folder.num_object_infos_updated(), 2);
    // An element of length zero still counts as an element and is written back, which is why 11
    // appears in the list below.
    EXPECT_EQ(folder.imported_record_size(), 1);
    EXPECT_EQ(WrittenNumbers(folder.SerializeAsString()), (std::vector<int>{7, 11, 12, 13}));
}

// Setting one member of a oneof clears the other, and parsing applies the fields in wire order, so
// the same two fields give different results when swapped.
TEST(SoundLibraryMessages, TheLastOneofMemberReadWinsAndTheOtherIsDropped)
{
    struct Case
    {
        const char* hex;
        ReadRecordRequest::IdTypeCase expected;
        long long rowId;
        std::string uuid;
    };
    // In the third case the same member arrives twice: the later 0 replaces the 5, and the member
    // still counts as set. Only the empty input leaves the oneof unset.
    const Case cases[] = {
        {"12 02 ab cd 08 05", ReadRecordRequest::kRowId, 5, ""},
        {"08 05 12 02 ab cd", ReadRecordRequest::kUuid, 0, "\xab\xcd"},
        {"08 05 08 00", ReadRecordRequest::kRowId, 0, ""},
        {"", ReadRecordRequest::ID_TYPE_NOT_SET, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hex);
        ReadRecordRequest request;
        ASSERT_TRUE(request.ParseFromString(FromHex(c.hex)));
        EXPECT_EQ(request.id_type_case(), c.expected);
        // The getter of a member that is not set returns its default, so the losing member must
        // read as 0 or as an empty string.
        EXPECT_EQ(request.row_id(), c.rowId);
        EXPECT_EQ(request.uuid(), c.uuid);
        std::string text;
        // protoc decodes the same input bytes, not a reserialized message, so it has to resolve
        // the repeated oneof by itself.
        ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.ReadRecordRequest", kSchema, FromHex(c.hex), text), 0);
        // protoc prints non-ASCII bytes as octal escapes: ab is \253 and cd is \315. The
        // backslashes are doubled because the escapes themselves are the expected text. A row id
        // of 0 is still printed, since its member is set.
        EXPECT_EQ(text, c.expected == ReadRecordRequest::kRowId ? "row_id: " + std::to_string(c.rowId) + "\n"
                        : c.expected == ReadRecordRequest::kUuid ? std::string("uuid: \"\\253\\315\"\n")
                                                                 : std::string());
    }
}

// Matters when a peer uses a newer schema: what this side does not know must come back out
// unchanged.
TEST(SoundLibraryMessages, UnknownFieldsAndEnumNumbersSurviveARoundTrip)
{
    struct Case
    {
        const char* what;
        // Used only as a prototype for New(). The shared message is never parsed into.
        std::shared_ptr<Message> empty;
        const char* hex;
    };
    // Unknown fields are written after the known ones, so an input must place them last to come
    // back identical. In the second case 48 2a is field 9 with value 42, and 52 02 68 69 is field
    // 10 with "hi". The negative enum is -1, sign-extended to 64 bits and therefore ten varint
    // bytes long.
    const Case cases[] = {
        {"conversion type 7", Make<PerformSoundConversionTasksRequest>([](auto&) {}), "08 07"},
        {"an unknown varint and string after the type", Make<PerformSoundConversionTasksRequest>([](auto&) {}),
         "08 01 48 2a 52 02 68 69"},
        {"a negative data type", Make<GetUniqueStringValuesRequest>([](auto&) {}),
         "10 ff ff ff ff ff ff ff ff ff 01"},
        {"an unknown field inside an element", Make<GetMultiSampleRemapTableResponse>([](auto&) {}),
         "1a 05 0a 01 61 18 01"},
        {"field 6 of a file import response", Make<ImportFileResponse>([](auto&) {}), "30 01"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> message(c.empty->New());
        ASSERT_TRUE(message->ParseFromString(FromHex(c.hex)));
        EXPECT_EQ(ToHex(message->SerializeAsString()), c.hex);
    }
    PerformSoundConversionTasksRequest request;
    ASSERT_TRUE(request.ParseFromString(FromHex("08 07")));
    // Identical bytes alone would also fit a value kept among the unknown fields. This shows that
    // the number 7 is readable through the typed getter.
    EXPECT_EQ(int(request.type()), 7);
}

TEST(SoundLibraryMessages, InvalidUtf8FailsAStringFieldButNotABytesField)
{
    // Silences logging only while it is in scope, so it has to be declared before the loop that
    // parses.
    google::protobuf::LogSilencer quiet; // the parser logs each refusal
    struct Case
    {
        const char* what;
        std::shared_ptr<Message> empty;
        const char* hex;
        bool parses;
    };
    // ff and c0 never occur in valid UTF-8, 80 is a continuation byte with no lead, and e2 82
    // lacks its third byte. The folder case puts the bad string inside an element, and the failure
    // there must fail the outer parse too. Bytes fields are not validated, so the last two inputs
    // pass.
    const Case cases[] = {
        {"collection name", Make<GetSampleCollectionUuidRequest>([](auto&) {}), "0a 01 ff", false},
        {"cut three-byte character in a name", Make<UuidName>([](auto&) {}), "12 02 e2 82", false},
        {"imported record's file", Make<ImportFolderResponse>([](auto&) {}), "5a 03 1a 01 c0", false},
        {"tag", Make<AddTagRequest>([](auto&) {}), "12 01 80", false},
        {"valid two-byte character", Make<UuidName>([](auto&) {}), "12 02 c3 a9", true},
        {"UUID bytes", Make<GetSampleCollectionUuidResponse>([](auto&) {}), "12 03 ff fe 80", true},
        {"a buffer", Make<ImportFromBufferRequest>([](auto&) {}), "0a 02 c0 ff", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A fresh message for each case keeps whatever a failed parse leaves behind out of the
        // next one.
        std::unique_ptr<Message> message(c.empty->New());
        EXPECT_EQ(message->ParseFromString(FromHex(c.hex)), c.parses);
    }
}
} // namespace
