// Hostile bytes against every remote message type: random strings and mutations of filled
// messages must parse or fail, never crash, and what parses must write and read again. Run
// in the sanitizer tree as well, where an out-of-bounds read would be reported.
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

const char* const kInterfaceFiles[] = {
    "rpcz/proto/rpcz.proto",
    "API/Message/ClientMessages.proto",
    "API/Message/UndoMessages.proto",
    "API/Message/EventMessages.proto",
    "API/Message/FileSystemMessages.proto",
    "API/Message/ObjectMessages.proto",
    "API/Message/ParameterDescriptorMessages.proto",
    "API/Message/ServerMessages.proto",
    "API/Client/ParameterDescriptorRemapping.proto",
};

void CollectMessages(const Descriptor* descriptor, std::vector<const Descriptor*>& out)
{
    out.push_back(descriptor);
    for (int i = 0; i < descriptor->nested_type_count(); ++i)
        CollectMessages(descriptor->nested_type(i), out);
}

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
    for (const char* fileName : kInterfaceFiles)
    {
        const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(fileName);
        ASSERT_NE(file, nullptr) << fileName;
        std::vector<const Descriptor*> descriptors;
        for (int i = 0; i < file->message_type_count(); ++i)
            CollectMessages(file->message_type(i), descriptors);
        for (const Descriptor* descriptor : descriptors)
            prototypes.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor));
    }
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
} // namespace
