// MD5 message digest (RFC 1321) behind an incremental three-call interface.
//
// The restore utility checks restore images and the files it writes to the instrument with
// it. Functions have C++ linkage on purpose: the names match those of the system's crypto
// library, and mangled names keep the two apart when both end up in one process.
#pragma once

#include <cstdint>

struct MD5_CTX
{
    uint32_t countLow;    // bytes fed so far, modulo 2^29
    uint32_t countHigh;   // bytes fed so far, divided by 2^29
    uint32_t chain[4];    // A, B, C, D
    unsigned char pending[64];  // bytes of the unfinished block
    uint32_t block[16];   // scratch words of one block
};

/** Starts a digest: counts cleared, chaining values set to the RFC 1321 constants. */
void MD5_Init(MD5_CTX* ctx);

/** Adds size bytes at data (size 0 is allowed; no alignment needed). */
void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long size);

/** Writes the 16-byte digest to result and clears the whole context; call MD5_Init before
    using the context again. */
void MD5_Final(unsigned char* result, MD5_CTX* ctx);
