// The schema files of the remote interface as the tests walk them: each file with its package
// and imports, and every message type they declare.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

namespace RemoteMessageTests
{
struct InterfaceFile
{
    const char* name;
    const char* package;
    std::vector<std::string> imports; // in order, unused ones included
};

const std::vector<InterfaceFile>& InterfaceFiles();

// Every message type of the interface files, each nested type after its parent; empty when a
// file is missing from the generated pool.
std::vector<const google::protobuf::Descriptor*> InterfaceMessageTypes();
} // namespace RemoteMessageTests
