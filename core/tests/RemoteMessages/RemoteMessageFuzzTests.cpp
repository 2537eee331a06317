// Hostile bytes against every remote message type: random strings and mutations of filled
// messages must parse or fail, never crash, and what parses must write and read again; node
// trees nested past the parser's recursion limit must fail cleanly. Run in the sanitizer tree
// as well, where an out-of-bounds read or a stack overflow would be reported.
#include "API/Message/FileSystemMessages.pb.h"
#include "InterfaceSchemas.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void SetScalar(Message& message, const FieldDescriptor* field, std::mt19937& random)
{
    const Reflection* reflection = message.GetReflection();
    const bool repeated = field->is_repeated();
    const auto number = static_cast<int64_t>(random()) - (1ll << 31);
    switch (field->cpp_type())
    {
#define PELVANA_SET(CPP, TYPE, VALUE)                                                                     \
    case FieldDescriptor::CPPTYPE_##CPP:                                                                 \
        repeated ? reflection->Add##TYPE(&message, field, VALUE) : reflection->Set##TYPE(&message, field, VALUE); \
        break;
        PELVANA_SET(INT32, Int32, static_cast<int32_t>(number))
        PELVANA_SET(INT64, Int64, number * 4096)
        PELVANA_SET(UINT32, UInt32, static_cast<uint32_t>(number))
        PELVANA_SET(UINT64, UInt64, static_cast<uint64_t>(number) << 20)
        PELVANA_SET(FLOAT, Float, static_cast<float>(number) / 3.0f)
        PELVANA_SET(DOUBLE, Double, static_cast<double>(number) / 3.0)
        PELVANA_SET(BOOL, Bool, (number & 1) != 0)
        PELVANA_SET(ENUM, EnumValue, static_cast<int>(number % 8))
        PELVANA_SET(STRING, String, std::string("text", static_cast<size_t>(random() % 5)))
#undef PELVANA_SET
    case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
}

// Sets every field (two entries of each list), sub-messages down to a few levels.
void Fill(Message& message, std::mt19937& random, int depth)
{
    const Descriptor* descriptor = message.GetDescriptor();
    const Reflection* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i)
    {
        const FieldDescriptor* field = descriptor->field(i);
        const int count = field->is_repeated() ? 2 : 1;
        for (int n = 0; n < count; ++n)
        {
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
                SetScalar(message, field, random);
            else if (depth < 3)
                Fill(field->is_repeated() ? *reflection->AddMessage(&message, field)
                                          : *reflection->MutableMessage(&message, field),
                     random, depth + 1);
        }
    }
}

TEST(RemoteMessageFuzzTests, RandomAndMutatedBytesParseOrFailOverEveryMessageType)
{
    std::vector<const Message*> prototypes;
    for (const Descriptor* descriptor : RemoteMessageTests::InterfaceMessageTypes())
        prototypes.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor));
    ASSERT_EQ(prototypes.size(), 198u);

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<std::string> filled;
    for (const Message* prototype : prototypes)
    {
        std::unique_ptr<Message> message(prototype->New());
        Fill(*message, random, 0);
        filled.push_back(message->SerializeAsString());
    }

    // Invalid UTF-8 complaints would flood the output; nothing else is logged here.
    google::protobuf::LogSilencer silence;
    const int iterations = 100000;
    int parsed = 0;
    for (int i = 0; i < iterations; ++i)
    {
        const size_t type = static_cast<size_t>(i) % prototypes.size();
        std::string bytes;
        if (i % 2 == 0)
        {
            bytes.resize(random() % 48);
            for (char& c : bytes)
                c = static_cast<char>(random());
        }
        else
        {
            bytes = filled[type];
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0 && !bytes.empty(); --flips)
                bytes[random() % bytes.size()] = static_cast<char>(random());
            if (random() % 4 == 0)
                bytes.resize(random() % (bytes.size() + 1));
        }

        std::unique_ptr<Message> message(prototypes[type]->New());
        if (!message->ParseFromString(bytes))
            continue;
        ++parsed;
        // What parsed writes a form that parses to the same bytes again.
        const std::string written = message->SerializeAsString();
        std::unique_ptr<Message> again(prototypes[type]->New());
        ASSERT_TRUE(again->ParseFromString(written)) << prototypes[type]->GetDescriptor()->full_name();
        ASSERT_EQ(again->SerializeAsString(), written) << prototypes[type]->GetDescriptor()->full_name();
    }
    EXPECT_GT(parsed, 0);
}
// Depth counts nodes; the response adds one level above them, and the parser stops at 100.
std::string NodeChainBytes(int depth)
{
    // From the innermost node outwards, each level is a key and a length in front of the
    // level inside it: field 3 (child_node) of its parent node, the outermost field 2
    // (file_node) of the response. The keys and lengths are written outermost first.
    const std::string leaf("\x0a\x04leaf", 6);
    std::vector<std::string> heads;
    size_t length = leaf.size();
    for (int level = 0; level < depth; ++level)
    {
        std::string head(1, static_cast<char>((level + 1 < depth ? 3 : 2) << 3 | 2));
        for (size_t rest = length;; rest >>= 7)
        {
            head += static_cast<char>((rest & 0x7f) | (rest > 0x7f ? 0x80 : 0));
            if (rest <= 0x7f)
                break;
        }
        length += head.size();
        heads.push_back(std::move(head));
    }
    std::string bytes;
    bytes.reserve(length);
    for (auto head = heads.rbegin(); head != heads.rend(); ++head)
        bytes += *head;
    return bytes + leaf;
}

TEST(RemoteMessageFuzzTests, NodeTreeNestedBeyondTheRecursionLimitFailsCleanly)
{
    google::protobuf::LogSilencer silence;
    VellProtocolMessage::GetFileListResponse response;
    ASSERT_TRUE(response.ParseFromString(NodeChainBytes(40)));
    EXPECT_EQ(response.file_node(0).child_node(0).child_node(0).child_node_size(), 1);

    for (int depth : {150, 100000})
    {
        SCOPED_TRACE(depth);
        const std::string bytes = NodeChainBytes(depth);
        VellProtocolMessage::GetFileListResponse onHeap;
        EXPECT_FALSE(onHeap.ParseFromString(bytes));
        google::protobuf::Arena arena;
        auto* onArena = google::protobuf::Arena::CreateMessage<VellProtocolMessage::GetFileListResponse>(&arena);
        EXPECT_FALSE(onArena->ParseFromString(bytes));
    }

    // The same tree built by code still serialises; only the reader refuses it.
    VellProtocolMessage::GetFileListResponse built;
    auto* node = built.add_file_node();
    for (int level = 1; level < 150; ++level)
        node = node->add_child_node();
    node->set_name("leaf");
    EXPECT_EQ(built.SerializeAsString(), NodeChainBytes(150));
}
} // namespace
