// An MD5 digest computed in pieces and given as 32 lower-case hexadecimal digits, the form in
// which the restore compares archive entries with the files written from them.
#pragma once

#include "md5.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace Calliven::Common
{
class Md5Text
{
  public:
    Md5Text() { MD5_Init(&mContext); }

    void Update(const void* data, size_t size)
    {
        MD5_Update(&mContext, data, static_cast<unsigned long>(size));
    }

    /** The digest of everything added; call once. */
    std::string Finish()
    {
        unsigned char digest[16];
        MD5_Final(digest, &mContext);
        char text[33];
        for (int i = 0; i < 16; ++i)
            std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
        return std::string(text, 32);
    }

  private:
    MD5_CTX mContext;
};
} // namespace Calliven::Common
