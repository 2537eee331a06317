// MD5 (RFC 1321). The compression function works straight from the caller's memory for
// whole blocks and buffers only the partial block at either end of an update.
#include "md5.h"

#include <cstring>

namespace
{
// Round functions of RFC 1321, section 3.4, written with fewer operations where the
// identities allow (F and G select bits; H is a plain exclusive or).
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Here z selects: where its bit is 1 the result takes x, where it is 0 it takes y.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// s has to lie between 1 and 31, as a shift by 32 would be undefined; the steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// One step replaces a by b + ((a + Round(b, c, d) + x + t) rotated left by s). The round function
// is a template argument, so it is fixed at compile time for each call.
template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s)
{
    a += Round(b, c, d) + x + t;
    a = RotateLeft(a, s) + b;
}

// Assembled byte by byte, so data may have any alignment and the host's byte order does not
// matter. The casts come before the shifts to keep a high byte from running into the sign bit of
// an int.
inline uint32_t LoadLittleEndian(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLittleEndian(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Runs the compression function over size / 64 whole blocks at data and returns the
// address after the last one.
const unsigned char* body(MD5_CTX* ctx, const unsigned char* data, unsigned long size)
{
    uint32_t a = ctx->chain[0];
    uint32_t b = ctx->chain[1];
    uint32_t c = ctx->chain[2];
    uint32_t d = ctx->chain[3];
    // The decoded words live in the context, so they stay there after the call until MD5_Final
    // clears it.
    uint32_t* x = ctx->block;

    // Bytes beyond the last whole block are not read; a size below 64 leaves the chain alone and
    // returns data unchanged.
    for (; size >= 64; size -= 64, data += 64)
    {
        for (int i = 0; i < 16; ++i)
            x[i] = LoadLittleEndian(data + 4 * i);

        const uint32_t savedA = a, savedB = b, savedC = c, savedD = d;

        // The registers are not moved between steps; instead the arguments rotate, so that a, d, c
        // and b are updated in turn. Round 1 takes the words in order.
        Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
        Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
        Step<F>(c, d, a, b, x[2], 0x242070db, 17);
        Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
        Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
        Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
        Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
        Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
        Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
        Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
        Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
        Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
        Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
        Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
        Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
        Step<F>(b, c, d, a, x[15], 0x49b40821, 22);

        // Round 2 starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0.
        Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
        Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
        Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
        Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
        Step<G>(d, a, b, c, x[10], 0x02441453, 9);
        Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
        Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
        Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
        Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
        Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
        Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
        Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
        Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
        Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round 3 starts at word 5 and goes on by 3 modulo 16: 5, 8, 11, 14, 1.
        Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
        Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
        Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
        Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
        Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
        Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
        Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
        Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
        Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
        Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
        Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
        Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
        Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
        Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
        Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
        Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round 4 starts at word 0 and goes on by 7 modulo 16: 0, 7, 14, 5.
        Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
        Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
        Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
        Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
        Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
        Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
        Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
        Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
        Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
        Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
        Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
        Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
        Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
        Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the state from before the block chains the blocks and keeps the steps from simply
        // being run backwards.
        a += savedA;
        b += savedB;
        c += savedC;
        d += savedD;
    }

    ctx->chain[0] = a;
    ctx->chain[1] = b;
    ctx->chain[2] = c;
    ctx->chain[3] = d;
    return data;
}
} // namespace

// Has to run before the first update, and again before a context is reused after MD5_Final. The
// buffers need no clearing, since a count of 0 marks them as empty.
void MD5_Init(MD5_CTX* ctx)
{
    ctx->countLow = 0;
    ctx->countHigh = 0;
    ctx->chain[0] = 0x67452301;
    ctx->chain[1] = 0xefcdab89;
    ctx->chain[2] = 0x98badcfe;
    ctx->chain[3] = 0x10325476;
}

void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long size)
{
    auto* bytes = static_cast<const unsigned char*>(data);

    const uint32_t oldLow = ctx->countLow;
    // The low count holds the bytes modulo 2^29, so a result below the old value means a carry:
    // 0x1ffffff0 + 0x20 leaves 0x10.
    ctx->countLow = (oldLow + static_cast<uint32_t>(size)) & 0x1fffffff;
    if (ctx->countLow < oldLow)
        ctx->countHigh++;
    // 2^29 bytes are 2^32 bits, which makes this count the upper word of the length in bits.
    ctx->countHigh += static_cast<uint32_t>(size >> 29);

    const unsigned long used = oldLow & 0x3f;
    // A partial block is completed first. With 60 bytes pending and 10 new ones, 4 fill the block
    // and 6 are left over; exactly 4 new bytes would also run it.
    if (used != 0 && size > 0)
    {
        const unsigned long free = 64 - used;
        if (size < free)
        {
            std::memcpy(ctx->pending + used, bytes, size);
            return;
        }
        std::memcpy(ctx->pending + used, bytes, free);
        bytes += free;
        size -= free;
        body(ctx, ctx->pending, 64);
    }

    if (size >= 64)
    {
        bytes = body(ctx, bytes, size & ~static_cast<unsigned long>(0x3f));
        size &= 0x3f;
    }

    // The pending buffer is empty at this point, so the rest, at most 63 bytes, goes to its start.
    if (size > 0)
        std::memcpy(ctx->pending, bytes, size);
}

void MD5_Final(unsigned char* result, MD5_CTX* ctx)
{
    unsigned long used = ctx->countLow & 0x3f;
    // There is room for this byte, because a full pending block is run at once and at most 63
    // bytes can be waiting.
    ctx->pending[used++] = 0x80;

    unsigned long free = 64 - used;
    // The length needs the last 8 bytes. A 55-byte message just fits, with 8 left after the
    // marker; one of 56 bytes leaves 7 and takes an extra block.
    if (free < 8)
    {
        std::memset(ctx->pending + used, 0, free);
        body(ctx, ctx->pending, 64);
        used = 0;
        free = 64;
    }
    std::memset(ctx->pending + used, 0, free - 8);

    // The low count is below 2^29, so turning bytes into bits loses nothing: 3 bytes give 24.
    StoreLittleEndian(ctx->pending + 56, ctx->countLow << 3);
    StoreLittleEndian(ctx->pending + 60, ctx->countHigh);
    body(ctx, ctx->pending, 64);

    // Writes 16 bytes to result, low byte of each word first.
    for (int i = 0; i < 4; ++i)
        StoreLittleEndian(result + 4 * i, ctx->chain[i]);

    // Clears the chain and the leftover message bytes, and so has to come after the digest is
    // stored.
    std::memset(ctx, 0, sizeof(*ctx));
}
