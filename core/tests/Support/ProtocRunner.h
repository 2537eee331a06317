// Runs the protobuf compiler on the core schemas from a test, so bytes written by the
// generated classes are checked against an independent reader and writer.
#pragma once

#include <string>

namespace CoreTestSupport
{
// protoc --decode=typeName schema < bytes; returns the text output and protoc's exit code.
int DecodeWithProtoc(const std::string& typeName, const std::string& schema, const std::string& bytes,
                     std::string& text);

// protoc --encode=typeName schema < text; returns the bytes and protoc's exit code.
int EncodeWithProtoc(const std::string& typeName, const std::string& schema, const std::string& text,
                     std::string& bytes);

// Bytes from a hex text such as "08 01"; blanks are ignored.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);
} // namespace CoreTestSupport
