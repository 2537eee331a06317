/*
 * Keeps the expected layout of the remote interface in one table and turns it into a flat list of
 * message descriptors. The table names each schema file with its package and imports. The list is
 * built by looking up those files in protobuf's generated pool and walking their messages, so a
 * file added to the table is covered by the tests that use either one.
 */
#include "InterfaceSchemas.h"

namespace RemoteMessageTests
{
namespace
{
// Adds the message before going into its nested types, which puts a parent ahead of its children
// at any depth.
void CollectMessages(const google::protobuf::Descriptor* descriptor,
                     std::vector<const google::protobuf::Descriptor*>& out)
{
    out.push_back(descriptor);
    for (int i = 0; i < descriptor->nested_type_count(); ++i)
        CollectMessages(descriptor->nested_type(i), out);
}
} // namespace

const std::vector<InterfaceFile>& InterfaceFiles()
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. Imports are compared entry by entry, which makes their order matter.
    static const std::vector<InterfaceFile> files = {
        {"rpcz/proto/rpcz.proto", "rpcz", {}},
        {"API/Message/ClientMessages.proto", "VellProtocolMessage", {"API/Message/QueryResult.proto"}},
        {"API/Message/UndoMessages.proto",
         "VellProtocolMessage",
         {"API/Message/QueryResult.proto", "API/Message/UndoStatus.proto"}},
        {"API/Message/EventMessages.proto", "VellProtocolMessage", {"API/Message/QueryResult.proto"}},
        {"API/Message/FileSystemMessages.proto", "VellProtocolMessage", {"API/Message/QueryResult.proto"}},
        {"API/Message/ObjectMessages.proto",
         "VellProtocolMessage",
         {"API/Message/ObjectPath.proto", "API/Message/QueryResult.proto", "Parameter/Value.proto",
          "Storage/ObjectInfo.proto", "SubRate/Modulation/ModulationSource.proto"}},
        {"API/Message/ParameterDescriptorMessages.proto",
         "VellProtocolMessage",
         {"API/Message/QueryResult.proto", "Parameter/Value.proto", "Parameter/ParameterDescriptor.proto"}},
        {"API/Message/ServerMessages.proto",
         "VellProtocolMessage",
         {"API/Message/ObjectPath.proto", "API/Message/UndoStatus.proto", "Database/SoundDatabase.proto",
          "Database/SoundDatabaseRecord.proto", "Parameter/Value.proto", "Storage/ObjectInfo.proto"}},
        {"API/Client/ParameterDescriptorRemapping.proto",
         "VellProtocolMessage",
         {"Parameter/ParameterDescriptor.proto", "Parameter/Value.proto"}},
    };
    return files;
}

std::vector<const google::protobuf::Descriptor*> InterfaceMessageTypes()
{
    // Collected afresh on each call; the descriptors belong to the pool and are not to be deleted.
    std::vector<const google::protobuf::Descriptor*> messages;
    for (const InterfaceFile& interfaceFile : InterfaceFiles())
    {
        const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(interfaceFile.name);
        if (file == nullptr)
            return {};
        for (int i = 0; i < file->message_type_count(); ++i)
            CollectMessages(file->message_type(i), messages);
    }
    return messages;
}
} // namespace RemoteMessageTests
