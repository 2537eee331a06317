// The remote messages on the wire: golden bytes written by the generated classes, read back,
// and checked by protoc in both directions; then the parser's behaviour on what a peer may
// send: invalid UTF-8, arbitrary bytes, unknown fields and enum numbers, two oneof members.
#include "API/Client/ParameterDescriptorRemapping.pb.h"
#include "API/Message/ClientMessages.pb.h"
#include "API/Message/EventMessages.pb.h"
#include "API/Message/FileSystemMessages.pb.h"
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/Message/UndoMessages.pb.h"
#include "MessageFill.h"
#include "ProtocRunner.h"
#include "rpcz/proto/rpcz.pb.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace VellProtocolMessage;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using CoreTestSupport::FromHex;
using CoreTestSupport::Make;
using CoreTestSupport::ToHex;

// One case checked four ways: message must serialize to hex, hex and otherHex must both parse to a
// message equal to it, protoc must decode the bytes to text, and protoc must encode text to hex
// again. A change to one of these fields therefore usually needs the others changed with it.
struct GoldenRow
{
    const char* what;
    const char* schema;
    // Shared rather than unique ownership, because a vector built from a braced list copies its
    // elements.
    std::shared_ptr<Message> message;
    // Compared as text with the output of ToHex, so it has to keep the same form: lower-case pairs
    // with one space between them.
    const char* hex;
    const char* text;          // protoc's text form of the message
    const char* otherHex = ""; // another encoding that must parse to the same message
};

// To read a row, split each key into field number times 8 plus wire type: 10 is field 2 as a
// varint, 12 is field 2 with a length in front. Fields are written in number order, whatever order
// the setters run in.
std::vector<GoldenRow> GoldenRows()
{
    return {
        {"response header: application error, no such service", "rpcz/proto/rpcz.proto",
         Make<rpcz::rpc_response_header>([](auto& m) {
             m.set_status(rpcz::rpc_response_header::APPLICATION_ERROR);
             // A negative enum number is sign-extended to 64 bits before it is written, so -2
             // takes the full ten varint bytes, fe followed by eight ff and 01.
             m.set_application_error(rpcz::rpc_response_header::NO_SUCH_SERVICE);
         }),
         "08 04 10 fe ff ff ff ff ff ff ff ff 01", "status: APPLICATION_ERROR\napplication_error: -2\n"},
        {"request header: event 1", "rpcz/proto/rpcz.proto",
         Make<rpcz::rpc_request_header>([](auto& m) { m.set_event_id(1); }), "08 01", "event_id: 1\n"},
        {"client added, synth unavailable", "API/Message/ClientMessages.proto",
         Make<ClientAddResponse>([](auto& m) {
             m.set_client_id(3);
             m.set_synth_is_unavailable(true);
         }),
         "10 03 18 01", "client_id: 3\nsynth_is_unavailable: true\n"},
        {"date and time, zero second not written", "API/Message/ClientMessages.proto",
         Make<SetDateTimeRequest>([](auto& m) {
             // Varints carry seven bits per byte, lowest first: 2024 is 15 * 128 + 104, which
             // gives e8 (104 with the continuation bit) and then 0f.
             m.set_year(2024);
             m.set_month(1);
             m.set_day(31);
             m.set_hour(23);
             m.set_minute(59);
         }),
         "08 e8 0f 10 01 18 1f 20 17 28 3b", "year: 2024\nmonth: 1\nday: 31\nhour: 23\nminute: 59\n"},
        {"undo the current transaction only", "API/Message/UndoMessages.proto",
         Make<UndoRequest>([](auto& m) {
             m.set_undo_manager_id(7);
             m.set_current_transaction_only(true);
         }),
         "08 07 10 01", "undo_manager_id: 7\ncurrent_transaction_only: true\n"},
        {"undo status present but empty", "API/Message/UndoMessages.proto",
         Make<GetStatusResponse>([](auto& m) { m.mutable_status(); }), "12 00", "status {\n}\n"},
        {"note on with a negative channel", "API/Message/EventMessages.proto",
         Make<NoteOnRequest>([](auto& m) {
             // A negative number in this field costs ten bytes, while the note and velocity below
             // take one byte each after their keys.
             m.set_channel(-1);
             m.set_note(60);
             m.set_velocity(100);
         }),
         "08 ff ff ff ff ff ff ff ff ff 01 10 3c 18 64", "channel: -1\nnote: 60\nvelocity: 100\n"},
        {"folder node: children before the size", "API/Message/FileSystemMessages.proto",
         Make<GetFileListResponse>([](auto& m) {
             // The node's length 11 is 17 bytes: 3 for the name, 2 for the folder flag, 5 for each
             // of the two children and 2 for the size. The size is field 4 and the children are
             // field 3, so the size comes last although it is set first. The other encoding moves
             // the size ahead of the children, which a parser must accept; the order of the
             // children themselves still counts.
             auto* node = m.add_file_node();
             node->set_name("a");
             node->set_is_folder(true);
             node->set_size_bytes(5);
             node->add_child_node()->set_name("b");
             node->add_child_node()->set_name("c");
         }),
         "12 11 0a 01 61 10 01 1a 03 0a 01 62 1a 03 0a 01 63 20 05",
         "file_node {\n  name: \"a\"\n  is_folder: true\n"
         "  child_node {\n    name: \"b\"\n  }\n  child_node {\n    name: \"c\"\n  }\n  size_bytes: 5\n}\n",
         "12 11 0a 01 61 10 01 20 05 1a 03 0a 01 62 1a 03 0a 01 63"},
        {"digest child ids packed", "API/Message/ObjectMessages.proto",
         Make<GetDigestResponse>([](auto& m) {
             // Packed form is one key 4a, a length of 3 and the bare values, with 300 as ac 02 (2
             // * 128 + 44). The other encoding repeats key 48 before each value, and a parser has
             // to take both forms.
             m.add_child_id(1);
             m.add_child_id(300);
         }),
         "4a 03 01 ac 02", "child_id: 1\nchild_id: 300\n", "48 01 48 ac 02"},
        {"id of a path", "API/Message/ObjectMessages.proto",
         Make<GetIDRequest>([](auto& m) { m.set_object_path("|A"); }), "0a 02 7c 41", "object_path: \"|A\"\n"},
        {"database row written", "API/Message/ObjectMessages.proto",
         Make<WriteToDatabaseResponse>([](auto& m) { m.set_database_row_id(300); }), "10 ac 02",
         "database_row_id: 300\n"},
        {"value written before result", "API/Message/ObjectMessages.proto",
         Make<GetValueResponse>([](auto& m) {
             m.set_result(RESULT_NO_OBJECT);
             // The 1 appears as 02 because this field is zigzag encoded, which maps 0, -1, 1, 2 to
             // 0, 1, 2, 4.
             m.mutable_value()->set_int_value(1);
         }),
         "0a 02 10 02 10 01", "value {\n  int_value: 1\n}\nresult: RESULT_NO_OBJECT\n", "10 01 0a 02 10 02"},
        {"valid values are field 5", "API/Message/ParameterDescriptorMessages.proto",
         Make<GetValidValuesResponse>([](auto& m) {
             m.add_valid_value()->set_int_value(1);
             m.add_valid_value()->set_int_value(2);
         }),
         "2a 02 10 02 2a 02 10 04", "valid_value {\n  int_value: 1\n}\nvalid_value {\n  int_value: 2\n}\n"},
        {"remapping through a table", "API/Client/ParameterDescriptorRemapping.proto",
         Make<ParameterDescriptorRemapping>(
             [](auto& m) { m.set_transform_type(ParameterDescriptorRemapping::TRANSFORM_TABLE); }),
         "18 01", "transform_type: TRANSFORM_TABLE\n"},
        {"publish: object 5 renamed abc", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) {
             // The key b2 01 is 178, that is field 22 with wire type 2. The 05 after it covers the
             // inner name field: key, length and three letters.
             m.set_object_id(5);
             m.mutable_object_renamed()->set_name("abc");
         }),
         "08 05 b2 01 05 0a 03 61 62 63", "object_id: 5\nobject_renamed {\n  name: \"abc\"\n}\n"},
        {"publish: object 3 deleted", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) {
             m.set_object_id(3);
             // Calling the mutable accessor is enough to select the oneof member. It is then
             // written with length 0, so the receiver can tell a deletion from a message with no
             // member set.
             m.mutable_object_deleted();
         }),
         "08 03 a2 01 00", "object_id: 3\nobject_deleted {\n}\n"},
        {"publish: ping without object", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) { m.mutable_server_ping(); }), "5a 00", "server_ping {\n}\n"},
        {"publish: children 9 and 10 added at 2", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) {
             m.set_object_id(7);
             // The key ea 03 is 490, field 61 with wire type 2. Only the inner id list differs in
             // the other encoding, packed here and one key per id there; both happen to be 6 bytes
             // long, so the outer length stays the same.
             auto* added = m.mutable_object_child_added();
             added->set_start_index(2);
             added->add_child_object_id(9);
             added->add_child_object_id(10);
         }),
         "08 07 ea 03 06 08 02 12 02 09 0a",
         "object_id: 7\nobject_child_added {\n  start_index: 2\n  child_object_id: 9\n  child_object_id: 10\n}\n",
         "08 07 ea 03 06 08 02 10 09 10 0a"},
        {"publish: checkpoint 1", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) { m.mutable_checkpoint()->set_checkpoint_id(1); }),
         "c2 25 02 08 01", "checkpoint {\n  checkpoint_id: 1\n}\n"},
        {"publish: member above 15 takes two key bytes", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) { m.mutable_panel_layer_selected()->set_layer_index(1); }),
         "e2 2b 02 08 01", "panel_layer_selected {\n  layer_index: 1\n}\n"},
        {"publish: first of three children moved to the end", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) {
             m.set_object_id(4);
             // The middle 0 is written, because entries of a repeated field are kept whatever
             // their value. Only a singular field without presence drops its zero.
             for (int index : {2, 0, 1})
                 m.mutable_object_child_rearranged()->add_index(index);
         }),
         "08 04 82 04 05 0a 03 02 00 01", "object_id: 4\nobject_child_rearranged {\n  index: 2\n  index: 0\n  index: 1\n}\n"},
        {"publish: children 4 and 5 removed", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessage>([](auto& m) {
             m.set_object_id(9);
             // Both calls return the same submessage, so the second adds to what the first set.
             // The range is a start and a count: start 4 with 2 objects means children 4 and 5.
             m.mutable_object_child_deleted()->set_start_index(4);
             m.mutable_object_child_deleted()->set_num_objects(2);
         }),
         "08 09 f2 03 04 08 04 10 02", "object_id: 9\nobject_child_deleted {\n  start_index: 4\n  num_objects: 2\n}\n"},
        {"publish header with the widest id", "API/Message/ServerMessages.proto",
         Make<ServerPublishMessageHeader>([](auto& m) { m.set_object_id(-1); }),
         "08 ff ff ff ff ff ff ff ff ff 01", "object_id: -1\n"},
        {"server identity: field 3 written before field 4", "API/Message/ClientMessages.proto",
         Make<ClientIdentifyServerResponse>([](auto& m) {
             m.set_api_version(2);
             m.set_product_name_code("X");
         }),
         "1a 01 58 20 02", "product_name_code: \"X\"\napi_version: 2\n"},
        {"new transaction named Edit", "API/Message/UndoMessages.proto",
         Make<BeginNewTransactionRequest>([](auto& m) {
             m.set_undo_manager_id(7);
             m.set_action_name("Edit");
         }),
         "08 07 12 04 45 64 69 74", "undo_manager_id: 7\naction_name: \"Edit\"\n"},
        {"digest: negative id, late fields in number order", "API/Message/ObjectMessages.proto",
         Make<GetDigestResponse>([](auto& m) {
             // Fields numbered 16 and up need two key bytes: 80 01 is field 16, aa 01 field 21 and
             // b2 01 field 22. They are set here in a different order from the one in which they
             // are written.
             m.set_object_id(-1);
             m.set_value_as_text("t");
             m.set_database_row_id(5);
             m.set_full_path("p");
         }),
         "10 ff ff ff ff ff ff ff ff ff 01 80 01 05 aa 01 01 70 b2 01 01 74",
         "object_id: -1\ndatabase_row_id: 5\nfull_path: \"p\"\nvalue_as_text: \"t\"\n"},
        {"undoable read of an empty buffer", "API/Message/ObjectMessages.proto",
         Make<ReadFromBufferRequest>([](auto& m) {
             // The buffer is left unset, so the bytes go straight from field 1 to field 3.
             m.mutable_object_path()->set_id(1);
             m.set_should_be_undoable(true);
         }),
         "0a 02 08 01 18 01", "object_path {\n  id: 1\n}\nshould_be_undoable: true\n"},
        {"copied object info present but empty", "API/Message/ObjectMessages.proto",
         Make<CopyFromDatabaseResponse>([](auto& m) { m.mutable_object_info(); }), "12 00", "object_info {\n}\n"},
        {"rearranged children, internal change", "API/Message/ObjectMessages.proto",
         Make<RearrangeChildRequest>([](auto& m) {
             for (int index : {2, 0, 1})
                 m.add_index(index);
             m.set_change_type(OBJECT_CHANGED_INTERNALLY);
         }),
         "12 03 02 00 01 18 01", "index: 2\nindex: 0\nindex: 1\nchange_type: OBJECT_CHANGED_INTERNALLY\n",
         "10 02 10 00 10 01 18 01"},
        {"three modulated values packed as floats", "API/Message/ObjectMessages.proto",
         Make<GetModulatedValuesAndSourcesResponse>([](auto& m) {
             m.set_result(RESULT_GENERIC_FAILURE);
             // Floats are four little-endian bytes each, so 1.0f is 00 00 80 3f and the packed
             // length 0c is 3 * 4. In the other encoding key 15 is field 2 with the fixed 32-bit
             // wire type.
             for (float value : {1.0f, 2.0f, 3.0f})
                 m.add_object_value(value);
         }),
         "08 07 12 0c 00 00 80 3f 00 00 00 40 00 00 40 40",
         "result: RESULT_GENERIC_FAILURE\nobject_value: 1\nobject_value: 2\nobject_value: 3\n",
         "08 07 15 00 00 80 3f 15 00 00 00 40 15 00 00 40 40"},
        {"descriptor ids packed", "API/Message/ParameterDescriptorMessages.proto",
         Make<GetParameterDescriptorMultipleDigestsRequest>([](auto& m) {
             m.add_value_descriptor_id(2);
             m.add_value_descriptor_id(3);
         }),
         "0a 02 02 03", "value_descriptor_id: 2\nvalue_descriptor_id: 3\n", "08 02 08 03"},
        {"descriptor digest: value groups and database types packed",
         "API/Message/ParameterDescriptorMessages.proto",
         Make<GetParameterDescriptorDigestResponse>([](auto& m) {
             m.add_value_group(1);
             m.add_associated_database_type(2);
             // A zero inside a packed list still takes its byte, so the list keeps its two
             // entries: 32 02 02 00.
             m.add_associated_database_type(0);
         }),
         "22 01 01 32 02 02 00", "value_group: 1\nassociated_database_type: 2\nassociated_database_type: 0\n",
         "20 01 30 02 30 00"},
        {"table entries: no from, and a null from", "API/Client/ParameterDescriptorRemapping.proto",
         Make<ParameterDescriptorRemapping>([](auto& m) {
             m.add_transform_table()->mutable_to()->set_int_value(1);
             // The null value is 0 and is still written as 08 00, since this field tracks
             // presence. Without that, an entry with a null from could not be told from one whose
             // from is empty.
             m.add_transform_table()->mutable_from()->set_null_value(0);
         }),
         "22 04 12 02 10 02 22 04 0a 02 08 00",
         "transform_table {\n  to {\n    int_value: 1\n  }\n}\ntransform_table {\n  from {\n    null_value: 0\n  }\n}\n"},
    };
}

// Both statuses start at -1, so a slot that no worker filled fails the comparison with 0 instead
// of passing as a success.
struct ProtocResult
{
    int decodeStatus = -1;
    std::string text;
    int encodeStatus = -1;
    std::string bytes;
};

// protoc in both directions for every row, a few processes at a time.
std::vector<ProtocResult> RunProtoc(const std::vector<GoldenRow>& rows)
{
    // Sized before the threads start, so the vector does not reallocate under them. Workers write
    // to different elements and need no lock for that.
    std::vector<ProtocResult> results(rows.size());
    // Names and bytes come from this thread: the first look at a message's descriptor builds
    // it inside the (uninstrumented) protobuf library, whose once-only guard the race detector
    // cannot see. The workers only run protoc.
    std::vector<std::string> typeNames, serialized;
    // Both lists are filled in row order, so index i means the same case in rows, typeNames,
    // serialized and results.
    for (const GoldenRow& row : rows)
    {
        typeNames.push_back(row.message->GetDescriptor()->full_name());
        serialized.push_back(row.message->SerializeAsString());
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic increment hands each index to exactly one worker. A worker stops at the first
        // index past the end; next may finish a little above rows.size(), which does no harm as
        // nothing reads it afterwards.
        for (size_t i = next++; i < rows.size(); i = next++)
        {
            const GoldenRow& row = rows[i];
            results[i].decodeStatus =
                CoreTestSupport::DecodeWithProtoc(typeNames[i], row.schema, serialized[i], results[i].text);
            // Encoding starts from the row's expected text, not from the text decoded above, so a
            // failure in one direction does not carry over into the other.
            results[i].encodeStatus =
                CoreTestSupport::EncodeWithProtoc(typeNames[i], row.schema, row.text, results[i].bytes);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back(work);
    // The workers hold references to locals of this function, so they must all have ended before
    // it returns. Joining also makes their writes to results visible here.
    for (auto& worker : workers)
        worker.join();
    return results;
}

// Ties the generated classes and protoc to the same fixed bytes. If only the two were compared
// with each other, a schema change that renumbers a field would alter both alike and go unnoticed.
TEST(RemoteMessageWireTests, GoldenBytesAreWrittenReadBackAndAgreeWithProtoc)
{
    const std::vector<GoldenRow> rows = GoldenRows();
    // Runs all protoc work before the loop, so the assertions below stay on the test's own thread
    // and under the right trace.
    const std::vector<ProtocResult> protoc = RunProtoc(rows);
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const GoldenRow& row = rows[i];
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ToHex(row.message->SerializeAsString()), row.hex);

        for (const char* hex : {row.hex, row.otherHex})
        {
            // A row without a second encoding has nothing more to parse. Zero bytes would parse
            // successfully into an empty message and then fail the comparison.
            if (*hex == '\0')
                continue;
            // New() gives an empty message of the same concrete type as the row's, so the loop
            // needs no knowledge of the type.
            std::unique_ptr<Message> read(row.message->New());
            ASSERT_TRUE(read->ParseFromString(FromHex(hex))) << hex;
            // Compares field by field rather than by bytes, which is what lets otherHex count as
            // equal.
            EXPECT_TRUE(MessageDifferencer::Equals(*read, *row.message)) << hex << "\n" << read->DebugString();
        }

        EXPECT_EQ(protoc[i].decodeStatus, 0);
        EXPECT_EQ(protoc[i].text, row.text);
        EXPECT_EQ(protoc[i].encodeStatus, 0);
        EXPECT_EQ(ToHex(protoc[i].bytes), row.hex);
    }
}

TEST(RemoteMessageWireTests, PublishHeaderStaysWithinItsSizeBound)
{
    ServerPublishMessageHeader header;
    header.set_object_id(-1);
    // One key byte plus the ten bytes of a negative 64-bit varint. An id of -1 is the longest
    // case, so no other id makes the header larger.
    EXPECT_EQ(header.ByteSizeLong(), 11u);
    EXPECT_LE(header.ByteSizeLong(), static_cast<size_t>(ServerPublishMessageHeader::MAX_MESSAGE_SIZE_BYTES));
    EXPECT_EQ(SERVER_HEARTBEAT_INTERVAL_MS, 1000);
}

TEST(RemoteMessageWireTests, EmptyMessagesAndDefaultsWriteNothing)
{
    const std::vector<std::shared_ptr<Message>> messages = {
        std::make_shared<ClientPingResponse>(),  std::make_shared<ClientIdentifyServerRequest>(),
        std::make_shared<ServerQuitRequest>(),   std::make_shared<CheckpointRequest>(),
        std::make_shared<GetRootPathRequest>(),  std::make_shared<GetDigestResponse>(),
        std::make_shared<NotifyObjectDeleted>(), std::make_shared<ParameterDescriptorRemapping>(),
    };
    // Unset fields in these messages take no space, so a message with nothing set is zero bytes
    // long. A receiver sees an empty payload and must treat it as a valid message.
    for (const auto& message : messages)
        EXPECT_EQ(message->ByteSizeLong(), 0u) << message->GetDescriptor()->full_name();

    // A response without result on the wire reads RESULT_OK.
    ClientAddResponse response;
    // The bytes set only field 2, the client id, and leave the result out.
    ASSERT_TRUE(response.ParseFromString(FromHex("10 03")));
    EXPECT_EQ(response.result(), RESULT_OK);
}

// Captures what the protobuf library logs while a test runs.
class LogCapture
{
public:
    // The library keeps a single process-wide handler as a plain function pointer, hence the
    // static members. Two captures must not overlap: the second would save Handle as the previous
    // handler, and the original one would be lost.
    LogCapture() { sPrevious = google::protobuf::SetLogHandler(&LogCapture::Handle); }
    ~LogCapture() { google::protobuf::SetLogHandler(sPrevious); }
    static std::string& Text()
    {
        // Shared by all captures and kept after they end, so a test has to clear it before the
        // step whose log it wants to see.
        static std::string text;
        return text;
    }

private:
    static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message)
    {
        // Keeps only the message text; the level, file and line are dropped. The newline separates
        // one log entry from the next.
        Text() += message + "\n";
    }
    static google::protobuf::LogHandler* sPrevious;
};
google::protobuf::LogHandler* LogCapture::sPrevious = nullptr;

// One string field per file: an invalid byte is written with a complaint naming the field,
// and the whole parse fails naming it again.
TEST(RemoteMessageWireTests, InvalidUtf8InAStringFieldFailsTheParseAndNamesTheField)
{
    const char* const fields[] = {
        "rpcz.rpc_request_header.service",
        "VellProtocolMessage.ClientAddRequest.client_name",
        "VellProtocolMessage.BeginNewTransactionRequest.action_name",
        "VellProtocolMessage.WriteFileRequest.file_path",
        "VellProtocolMessage.GetFileListResponse.FileNode.name",
        "VellProtocolMessage.GetNameResponse.name",
        "VellProtocolMessage.CanCreateTypeRequest.storage_type_name",
        "VellProtocolMessage.ConvertTextToValueRequest.text",
        "VellProtocolMessage.NotifyObjectRenamed.name",
        "VellProtocolMessage.NotifySoundLibrarySampleCollectionAdded.uuid",
        "VellProtocolMessage.ParameterDescriptorRemapping.remap_from_descriptor_name",
    };
    // Looks the fields up by full name in the descriptors of the linked generated classes, so one
    // loop can cover unrelated message types through reflection.
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* name : fields)
    {
        SCOPED_TRACE(name);
        const auto* field = pool->FindFieldByName(name);
        // A renamed or removed field gives null here, and the assertion ends the test before the
        // pointer is used below.
        ASSERT_NE(field, nullptr);
        // The factory owns the prototype, which must not be deleted; the messages made from it
        // with New() belong to the caller.
        const Message* prototype =
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(field->containing_type());
        std::unique_ptr<Message> message(prototype->New());
        // Reflection has separate calls for repeated and singular fields and treats the wrong one
        // as a fatal usage error. The byte ff cannot occur anywhere in valid UTF-8.
        if (field->is_repeated())
            message->GetReflection()->AddString(message.get(), field, "\xff");
        else
            message->GetReflection()->SetString(message.get(), field, "\xff");

        LogCapture capture;
        LogCapture::Text().clear();
        // Writing only logs the invalid text and still produces the bytes, which gives the parse
        // below real bad input to reject.
        const std::string bytes = message->SerializeAsString();
        EXPECT_NE(bytes.find('\xff'), std::string::npos);
        EXPECT_NE(LogCapture::Text().find(name), std::string::npos) << LogCapture::Text();

        // Without this the complaint from writing would still be in the text and could satisfy the
        // check on the parse.
        LogCapture::Text().clear();
        std::unique_ptr<Message> read(prototype->New());
        EXPECT_FALSE(read->ParseFromString(bytes));
        // The quotes make the match cover the whole field name, so a longer name that merely
        // contains it does not count.
        EXPECT_NE(LogCapture::Text().find(std::string("'") + name + "'"), std::string::npos)
            << LogCapture::Text();
    }
}

TEST(RemoteMessageWireTests, BytesFieldsTakeAnyOctets)
{
    // The length is passed explicitly because the second octet is zero; built from the pointer
    // alone, the string would end after one byte. The sequence is not valid UTF-8, so a field
    // declared as string would fail to parse.
    const std::string octets("\x90\x00\xff\x80\xc0", 5);

    RawMidiMessageRequest midi;
    midi.set_midi_message(octets);
    WriteFileRequest write;
    write.set_buffer(octets);
    NotifyObjectDatabaseIdChanged ids;
    ids.set_uuid(octets);
    ids.set_copied_from_uuid(octets);

    // The list type is spelled out because the three pointers have different types and none could
    // be deduced from them.
    for (const Message* message : std::initializer_list<const Message*>{&midi, &write, &ids})
    {
        SCOPED_TRACE(message->GetDescriptor()->full_name());
        std::unique_ptr<Message> read(message->New());
        ASSERT_TRUE(read->ParseFromString(message->SerializeAsString()));
        EXPECT_TRUE(MessageDifferencer::Equals(*read, *message));
    }
}

// A peer with a newer schema: unknown enum numbers stay in their field and unknown field
// numbers are kept; both are written back byte for byte.
TEST(RemoteMessageWireTests, UnknownFieldsAndEnumNumbersRoundTrip)
{
    rpcz::rpc_response_header header;
    ASSERT_TRUE(header.ParseFromString(FromHex("08 09")));
    // The enums are open: a number without a name is stored as it is, so code that switches on
    // such a value must expect numbers it has no case for.
    EXPECT_EQ(header.status(), 9);

    CopyFromDatabaseRequest copy;
    ASSERT_TRUE(copy.ParseFromString(FromHex("18 02")));
    EXPECT_EQ(copy.change_type(), 2);

    ParameterDescriptorRemapping remapping;
    ASSERT_TRUE(remapping.ParseFromString(FromHex("18 02")));
    EXPECT_EQ(remapping.transform_type(), 2);

    // Field 999 (varint, then length-delimited) and a publish member this side does not know.
    ClientPingResponse ping;
    // The key b8 3e is 7992, which is 999 * 8 with wire type 0. In the publish message below, ba
    // 3e is 7994, the same field number with wire type 2.
    ASSERT_TRUE(ping.ParseFromString(FromHex("b8 3e 2a")));
    ServerPublishMessage publish;
    ASSERT_TRUE(publish.ParseFromString(FromHex("08 05 ba 3e 01 00")));
    // An unknown member does not select anything in the oneof, so the message looks as if no
    // member were set although its bytes are kept.
    EXPECT_EQ(publish.server_message_type_case(), ServerPublishMessage::SERVER_MESSAGE_TYPE_NOT_SET);
    // The digest's bytes read as the valid-value list: the other fields become unknown ones.
    GetValidValuesResponse validValues;
    // Field 1 is the result and field 5 one valid value; field 3, the bytes 1a 01 78, has no place
    // in this type and is kept as unknown.
    ASSERT_TRUE(validValues.ParseFromString(FromHex("08 01 2a 02 10 02 1a 01 78")));
    EXPECT_EQ(validValues.result(), RESULT_NO_OBJECT);
    EXPECT_EQ(validValues.valid_value_size(), 1);

    // Unknown fields are written after the known ones. The samples have theirs at the end for that
    // reason; with one in the middle the data would survive but the byte order would not.
    const std::pair<const Message*, const char*> cases[] = {
        {&header, "08 09"},
        {&copy, "18 02"},
        {&remapping, "18 02"},
        {&ping, "b8 3e 2a"},
        {&publish, "08 05 ba 3e 01 00"},
        {&validValues, "08 01 2a 02 10 02 1a 01 78"},
    };
    for (const auto& [message, hex] : cases)
        EXPECT_EQ(ToHex(message->SerializeAsString()), hex) << message->GetDescriptor()->full_name();
}

TEST(RemoteMessageWireTests, PublishMessageKeepsTheLaterOfTwoMembersAndMergesARepeatedOne)
{
    ServerPublishMessage publish;
    // The ping, 5a 00, comes first and the rename second. Setting the second member clears the
    // first, so the bytes written back hold the rename alone.
    ASSERT_TRUE(publish.ParseFromString(FromHex("5a 00 b2 01 05 0a 03 61 62 63")));
    EXPECT_EQ(publish.server_message_type_case(), ServerPublishMessage::kObjectRenamed);
    EXPECT_EQ(ToHex(publish.SerializeAsString()), "b2 01 05 0a 03 61 62 63");

    // ParseFromString clears the message first, so nothing of the rename remains. The first
    // occurrence carries only id 9, the second start index 2 and id 10; merged they give start 2
    // and the ids 9, 10, as singular fields are overwritten and repeated ones appended.
    ASSERT_TRUE(publish.ParseFromString(FromHex("ea 03 03 12 01 09 ea 03 05 08 02 12 01 0a")));
    ASSERT_EQ(publish.server_message_type_case(), ServerPublishMessage::kObjectChildAdded);
    EXPECT_EQ(publish.object_child_added().start_index(), 2);
    EXPECT_EQ(publish.object_child_added().child_object_id_size(), 2);
    EXPECT_EQ(publish.object_child_added().child_object_id(1), 10);

    // A mutable accessor of another member drops the one set before.
    publish.mutable_server_ping();
    EXPECT_FALSE(publish.has_object_child_added());
}

// A node tree a few dozen levels deep comes back with every node in its place.
TEST(RemoteMessageWireTests, NodeTreeOfModerateDepthRoundTrips)
{
    // The chain is 40 nodes deep, counting the leaf, which stays under the parser's default
    // nesting limit of 100. A much deeper tree would be written but refused on reading.
    GetFileListResponse tree;
    auto* node = tree.add_file_node();
    for (int level = 1; level < 40; ++level)
    {
        node->set_name(std::to_string(level));
        // The sibling goes in first, so the chain always continues at child_node(1). A parser that
        // mixed up the order of children would put a sibling in the chain's place.
        node->add_child_node()->set_name("sibling before");
        node = node->add_child_node();
    }
    node->set_name("leaf");

    GetFileListResponse read;
    ASSERT_TRUE(read.ParseFromString(tree.SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(read, tree));
    // file_node(0) is named 1, its second child 2 and that one's second child 3.
    EXPECT_EQ(read.file_node(0).child_node(1).child_node(1).name(), "3");
}

TEST(RemoteMessageWireTests, MessagesLiveOnAnArena)
{
    // The arena owns everything created on it and frees it when it goes out of scope, so the raw
    // pointers below must not be deleted or used after that.
    google::protobuf::Arena arena;
    auto* digest = google::protobuf::Arena::CreateMessage<GetDeepDigestResponse>(&arena);
    auto* entry = digest->add_digest();
    entry->set_name("Osc 1");
    entry->mutable_object_info()->set_name("Warm Pad");
    // Repeated entries and submessages are allocated on the arena of their parent, so one
    // CreateMessage call at the top is enough for the whole tree.
    EXPECT_EQ(entry->GetArena(), &arena);
    EXPECT_EQ(entry->mutable_object_info()->GetArena(), &arena);

    auto* publish = google::protobuf::Arena::CreateMessage<ServerPublishMessage>(&arena);
    publish->mutable_undo_status_changed()->mutable_status()->set_can_undo(true);
    // Oneof members follow the same rule, though they are allocated only when first selected.
    EXPECT_EQ(publish->mutable_undo_status_changed()->GetArena(), &arena);

    auto* header = google::protobuf::Arena::CreateMessage<rpcz::rpc_request_header>(&arena);
    header->set_service("ObjectService");
    EXPECT_EQ(header->GetArena(), &arena);
}
} // namespace
