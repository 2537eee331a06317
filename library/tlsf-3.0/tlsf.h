/* Two-Level Segregated Fit memory allocator, version 3.0 of the published algorithm.
 *
 * Serves allocations from fixed memory pools in bounded time: free blocks are kept in 25
 * first-level size classes (powers of two from 256 bytes up to 2^32) each split into 32
 * second-level lists, and two bitmaps find a fitting list with one bit scan each. Blocks are
 * aligned to 8 bytes, at least 24 bytes large and carry 8 bytes of overhead; neighbours are
 * merged as soon as they are freed. Not thread-safe: callers lock around it. */
#ifndef PELVANA_TLSF_H
#define PELVANA_TLSF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* tlsf_t;
typedef void* pool_t;

/* Builds the allocator's control structure (tlsf_size() bytes) at mem, aligned to 8 bytes;
   returns null when mem is not aligned. */
tlsf_t tlsf_create(void* mem);

/* Builds the control structure at mem and makes the rest of the bytes its first pool;
   returns null when mem is not aligned or the rest is too small or too large for a pool. */
tlsf_t tlsf_create_with_pool(void* mem, size_t bytes);

/* Nothing to release: the caller owns the memory. */
void tlsf_destroy(tlsf_t tlsf);

/* The pool that tlsf_create_with_pool made. */
pool_t tlsf_get_pool(tlsf_t tlsf);

/* Adds bytes at mem (8-byte aligned) as a pool; null when misaligned, too small to hold one
   block or 2^32 bytes or more. */
pool_t tlsf_add_pool(tlsf_t tlsf, void* mem, size_t bytes);

/* A block of at least bytes usable bytes, aligned to 8; null for 0 bytes, 2^32 or more, or
   when no free block is large enough. */
void* tlsf_malloc(tlsf_t tlsf, size_t bytes);

/* As tlsf_malloc, aligned to align (a power of two); null for any other alignment. */
void* tlsf_memalign(tlsf_t tlsf, size_t align, size_t bytes);

/* Returns a block to its pool and merges it with free neighbours; null does nothing. */
void tlsf_free(tlsf_t tlsf, void* ptr);

/* The usable size of a block (at least the size asked for); 0 for null. */
size_t tlsf_block_size(void* ptr);

size_t tlsf_size(void);
size_t tlsf_align_size(void);
size_t tlsf_block_size_min(void);
size_t tlsf_block_size_max(void);
size_t tlsf_pool_overhead(void);
size_t tlsf_alloc_overhead(void);

/* Calls walker for every block of the pool in address order: its pointer, usable size and
   whether it is in use. */
typedef void (*tlsf_walker)(void* ptr, size_t size, int used, void* user);
void tlsf_walk_pool(pool_t pool, tlsf_walker walker, void* user);

/* Integrity checks: 0 when consistent, otherwise the negative number of failed checks.
   tlsf_check verifies the bitmaps and free lists, tlsf_check_pool walks the pool and
   verifies each block's flags against its neighbours. */
int tlsf_check(tlsf_t tlsf);
int tlsf_check_pool(pool_t pool);

#ifdef __cplusplus
}
#endif

#endif
