/*
 * Encoding and decoding share one path: the input goes to a temporary file, a shell runs protoc
 * with that file as its standard input, and its standard output comes back through a pipe. The hex
 * helpers turn bytes into readable text and back.
 */
#include "ProtocRunner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace CoreTestSupport
{
namespace
{
int RunProtoc(const std::string& mode, const std::string& typeName, const std::string& schema,
              const std::string& input, std::string& output)
{
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char inputPath[] = "/tmp/remote-message-protoc-XXXXXX";
    const int fd = ::mkstemp(inputPath);
    if (fd < 0)
        return -1;
    ::close(fd);
    std::ofstream(inputPath, std::ios::binary) << input;

    // Error text is discarded, so a failed run shows only in the exit code.
    const std::string command = std::string("'") + PELVANA_PROTOC + "' --proto_path='" + PELVANA_CORE_SOURCE_DIR
                                + "' --" + mode + "=" + typeName + " '" + schema + "' < '" + inputPath
                                + "' 2>/dev/null";
    output.clear();
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, n);
        // pclose waits for the shell to finish, so the input file is still there for as long as
        // protoc may read it.
        status = ::pclose(pipe);
    }
    ::unlink(inputPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

int DecodeWithProtoc(const std::string& typeName, const std::string& schema, const std::string& bytes,
                     std::string& text)
{
    return RunProtoc("decode", typeName, schema, bytes, text);
}

int EncodeWithProtoc(const std::string& typeName, const std::string& schema, const std::string& text,
                     std::string& bytes)
{
    return RunProtoc("encode", typeName, schema, text, bytes);
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    std::string digits;
    for (char c : hex)
    {
        // Blanks may stand anywhere, even inside a pair: "0 8" gives the same byte as "08".
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2)
        {
            bytes += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16));
            digits.clear();
        }
    }
    return bytes;
}

std::string ToHex(const std::string& bytes)
{
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that bytes from 0x80 up index the table correctly: 0xac gives 10 and 12, hence
    // "ac".
    for (unsigned char c : bytes)
    {
        if (!hex.empty())
            hex += ' ';
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}
} // namespace CoreTestSupport
