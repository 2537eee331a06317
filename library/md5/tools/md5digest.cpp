// md5digest FILE...: prints "<digest>  <file>" per file, like md5sum, using the project's
// MD5. A development tool: `time md5digest big.bin` beside `time md5sum big.bin` compares the
// two on the same file.
#include "md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }

    // Reads of 32 KiB, as md5sum's: the bytes a read copies stay in the processor's cache for
    // the digest; reads of 1 MiB copied through a buffer beyond it and took about 15 % longer.
    std::vector<unsigned char> buffer(1 << 15);
    int status = 0;
    for (int i = 1; i < argc; ++i)
    {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0)
        {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

        MD5_CTX ctx;
        MD5_Init(&ctx);
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0)
            MD5_Update(&ctx, buffer.data(), static_cast<unsigned long>(got));
        const int readError = got < 0 ? errno : 0;
        close(fd);
        if (readError != 0)
        {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(readError));
            status = 1;
            continue;
        }

        unsigned char digest[16];
        MD5_Final(digest, &ctx);
        for (unsigned char byte : digest)
            std::printf("%02x", byte);
        std::printf("  %s\n", argv[i]);
    }
    return status;
}
