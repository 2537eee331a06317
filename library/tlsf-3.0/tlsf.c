/* Two-Level Segregated Fit allocator (TLSF 3.0): control structure, block list operations,
 * pools, allocation and the integrity walks. See tlsf.h for the interface. */
#include "tlsf.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

/* --- Configuration ----------------------------------------------------------------------- */
enum
{
    /* log2 of the number of second-level lists per first-level class. */
    SL_INDEX_COUNT_LOG2 = 5,
    /* All blocks and sizes are multiples of 8 bytes. */
    ALIGN_SIZE_LOG2 = 3,
    ALIGN_SIZE = (1 << ALIGN_SIZE_LOG2),
    /* Blocks are smaller than 2^32 bytes. */
    FL_INDEX_MAX = 32,
    SL_INDEX_COUNT = (1 << SL_INDEX_COUNT_LOG2),
    /* Below 256 bytes one first-level class holds all sizes in 8-byte steps. */
    FL_INDEX_SHIFT = (SL_INDEX_COUNT_LOG2 + ALIGN_SIZE_LOG2),
    FL_INDEX_COUNT = (FL_INDEX_MAX - FL_INDEX_SHIFT + 1),
    SMALL_BLOCK_SIZE = (1 << FL_INDEX_SHIFT),
};

_Static_assert(sizeof(unsigned int) * CHAR_BIT >= SL_INDEX_COUNT, "second-level bitmap too small");
_Static_assert(sizeof(unsigned int) * CHAR_BIT >= FL_INDEX_COUNT, "first-level bitmap too small");
_Static_assert(ALIGN_SIZE == SMALL_BLOCK_SIZE / SL_INDEX_COUNT, "small sizes must map 1:1");
_Static_assert(sizeof(size_t) == 8, "this configuration is for 64-bit targets");

/* --- Bit scans --------------------------------------------------------------------------- */
/* Index of the lowest set bit; -1 for 0. */
static int tlsf_ffs(unsigned int word)
{
    return __builtin_ffs((int) word) - 1;
}

/* Index of the highest set bit; -1 for 0. */
static int tlsf_fls(unsigned int word)
{
    return word ? (int) (sizeof(unsigned int) * CHAR_BIT) - 1 - __builtin_clz(word) : -1;
}

static int tlsf_fls_sizet(size_t size)
{
    const unsigned int high = (unsigned int) (size >> 32);
    if (high)
        return 32 + tlsf_fls(high);
    return tlsf_fls((unsigned int) (size & 0xffffffffu));
}

/* --- Blocks ------------------------------------------------------------------------------ */
/* A block header. prev_phys_block is valid only while the previous block is free (it then
   lies in that block's last word, so it costs a used block nothing); next_free and
   prev_free exist only in free blocks, inside the space a used block gives its owner. The
   two low bits of size say whether this block and the previous one are free. */
typedef struct block_header_t
{
    struct block_header_t* prev_phys_block;
    size_t size;
    struct block_header_t* next_free;
    struct block_header_t* prev_free;
} block_header_t;

static const size_t block_header_free_bit = (size_t) 1 << 0;
static const size_t block_header_prev_free_bit = (size_t) 1 << 1;

/* A used block costs only its size word. */
static const size_t block_header_overhead = sizeof(size_t);

/* User data starts right after the size word. */
static const size_t block_start_offset = offsetof(block_header_t, size) + sizeof(size_t);

/* A free block must hold its list links; the next block's prev_phys_block lies in its tail. */
static const size_t block_size_min = sizeof(block_header_t) - sizeof(block_header_t*);
static const size_t block_size_max = (size_t) 1 << FL_INDEX_MAX;

/* The allocator's control structure: the empty-list sentinel, the bitmaps and the heads of
   all free lists. */
typedef struct control_t
{
    block_header_t block_null;
    unsigned int fl_bitmap;
    unsigned int sl_bitmap[FL_INDEX_COUNT];
    block_header_t* blocks[FL_INDEX_COUNT][SL_INDEX_COUNT];
} control_t;

static size_t block_size(const block_header_t* block)
{
    return block->size & ~(block_header_free_bit | block_header_prev_free_bit);
}

static void block_set_size(block_header_t* block, size_t size)
{
    const size_t flags = block->size & (block_header_free_bit | block_header_prev_free_bit);
    block->size = size | flags;
}

static int block_is_last(const block_header_t* block)
{
    return block_size(block) == 0;
}

static int block_is_free(const block_header_t* block)
{
    return (block->size & block_header_free_bit) != 0;
}

static void block_set_free(block_header_t* block)
{
    block->size |= block_header_free_bit;
}

static void block_set_used(block_header_t* block)
{
    block->size &= ~block_header_free_bit;
}

static int block_is_prev_free(const block_header_t* block)
{
    return (block->size & block_header_prev_free_bit) != 0;
}

static void block_set_prev_free(block_header_t* block)
{
    block->size |= block_header_prev_free_bit;
}

static void block_set_prev_used(block_header_t* block)
{
    block->size &= ~block_header_prev_free_bit;
}

static block_header_t* block_from_ptr(const void* ptr)
{
    return (block_header_t*) ((uintptr_t) ptr - block_start_offset);
}

static void* block_to_ptr(const block_header_t* block)
{
    return (void*) ((uintptr_t) block + block_start_offset);
}

static block_header_t* offset_to_block(const void* ptr, ptrdiff_t offset)
{
    return (block_header_t*) ((intptr_t) ptr + offset);
}

static block_header_t* block_prev(const block_header_t* block)
{
    return block->prev_phys_block;
}

static block_header_t* block_next(const block_header_t* block)
{
    return offset_to_block(block_to_ptr(block),
                           (ptrdiff_t) block_size(block) - (ptrdiff_t) block_header_overhead);
}

/* Makes the next block point back at this one and returns it. */
static block_header_t* block_link_next(block_header_t* block)
{
    block_header_t* next = block_next(block);
    next->prev_phys_block = block;
    return next;
}

static void block_mark_as_free(block_header_t* block)
{
    block_header_t* next = block_link_next(block);
    block_set_prev_free(next);
    block_set_free(block);
}

static void block_mark_as_used(block_header_t* block)
{
    block_header_t* next = block_next(block);
    block_set_prev_used(next);
    block_set_used(block);
}

static size_t align_up(size_t x, size_t align)
{
    return (x + (align - 1)) & ~(align - 1);
}

static size_t align_down(size_t x, size_t align)
{
    return x - (x & (align - 1));
}

static void* align_ptr(const void* ptr, size_t align)
{
    return (void*) (((uintptr_t) ptr + (align - 1)) & ~(uintptr_t) (align - 1));
}

/* The block size that serves a request: rounded up to align and to the minimum block; 0
   (refused) for 0 bytes and for sizes that reach 2^32. */
static size_t adjust_request_size(size_t size, size_t align)
{
    if (size == 0 || size >= block_size_max)
        return 0;
    const size_t aligned = align_up(size, align);
    if (aligned >= block_size_max)
        return 0;
    return aligned < block_size_min ? block_size_min : aligned;
}

/* --- Size classes ------------------------------------------------------------------------ */
/* The list a free block of this size belongs to. */
static void mapping_insert(size_t size, int* fli, int* sli)
{
    int fl, sl;
    if (size < SMALL_BLOCK_SIZE)
    {
        fl = 0;
        sl = (int) size / (SMALL_BLOCK_SIZE / SL_INDEX_COUNT);
    }
    else
    {
        fl = tlsf_fls_sizet(size);
        sl = (int) (size >> (fl - SL_INDEX_COUNT_LOG2)) ^ (1 << SL_INDEX_COUNT_LOG2);
        fl -= (FL_INDEX_SHIFT - 1);
    }
    *fli = fl;
    *sli = sl;
}

/* The first list whose every block is large enough: the size is rounded up to the next
   list boundary so that no block of the list needs checking. */
static void mapping_search(size_t size, int* fli, int* sli)
{
    if (size >= SMALL_BLOCK_SIZE)
    {
        const size_t round = ((size_t) 1 << (tlsf_fls_sizet(size) - SL_INDEX_COUNT_LOG2)) - 1;
        size += round;
    }
    mapping_insert(size, fli, sli);
}

/* The head of the first non-empty list at or above (fli, sli); null when there is none. */
static block_header_t* search_suitable_block(control_t* control, int* fli, int* sli)
{
    int fl = *fli;
    int sl = *sli;

    unsigned int sl_map = control->sl_bitmap[fl] & (~0u << sl);
    if (!sl_map)
    {
        if (fl + 1 >= FL_INDEX_COUNT)
            return 0;
        const unsigned int fl_map = control->fl_bitmap & (~0u << (fl + 1));
        if (!fl_map)
            return 0;
        fl = tlsf_ffs(fl_map);
        *fli = fl;
        sl_map = control->sl_bitmap[fl];
    }
    sl = tlsf_ffs(sl_map);
    *sli = sl;
    return control->blocks[fl][sl];
}

static void remove_free_block(control_t* control, block_header_t* block, int fl, int sl)
{
    block_header_t* prev = block->prev_free;
    block_header_t* next = block->next_free;
    next->prev_free = prev;
    prev->next_free = next;

    if (control->blocks[fl][sl] == block)
    {
        control->blocks[fl][sl] = next;
        if (next == &control->block_null)
        {
            control->sl_bitmap[fl] &= ~(1u << sl);
            if (!control->sl_bitmap[fl])
                control->fl_bitmap &= ~(1u << fl);
        }
    }
}

static void insert_free_block(control_t* control, block_header_t* block, int fl, int sl)
{
    block_header_t* current = control->blocks[fl][sl];
    block->next_free = current;
    block->prev_free = &control->block_null;
    current->prev_free = block;

    control->blocks[fl][sl] = block;
    control->fl_bitmap |= (1u << fl);
    control->sl_bitmap[fl] |= (1u << sl);
}

static void block_remove(control_t* control, block_header_t* block)
{
    int fl, sl;
    mapping_insert(block_size(block), &fl, &sl);
    remove_free_block(control, block, fl, sl);
}

static void block_insert(control_t* control, block_header_t* block)
{
    int fl, sl;
    mapping_insert(block_size(block), &fl, &sl);
    insert_free_block(control, block, fl, sl);
}

/* --- Split and merge --------------------------------------------------------------------- */
static int block_can_split(const block_header_t* block, size_t size)
{
    return block_size(block) >= sizeof(block_header_t) + size;
}

/* Cuts the block after size usable bytes; the rest becomes a free block, returned. */
static block_header_t* block_split(block_header_t* block, size_t size)
{
    block_header_t* remaining =
        offset_to_block(block_to_ptr(block), (ptrdiff_t) size - (ptrdiff_t) block_header_overhead);
    const size_t remain_size = block_size(block) - (size + block_header_overhead);

    remaining->size = remain_size;
    block_set_size(block, size);
    block_mark_as_free(remaining);
    return remaining;
}

/* Adds block to prev, its physical predecessor. */
static block_header_t* block_absorb(block_header_t* prev, block_header_t* block)
{
    prev->size += block_size(block) + block_header_overhead;
    block_link_next(prev);
    return prev;
}

static block_header_t* block_merge_prev(control_t* control, block_header_t* block)
{
    if (block_is_prev_free(block))
    {
        block_header_t* prev = block_prev(block);
        block_remove(control, prev);
        block = block_absorb(prev, block);
    }
    return block;
}

static block_header_t* block_merge_next(control_t* control, block_header_t* block)
{
    block_header_t* next = block_next(block);
    if (block_is_free(next))
    {
        block_remove(control, next);
        block = block_absorb(block, next);
    }
    return block;
}

/* Gives the tail of a free block beyond size back to the free lists. */
static void block_trim_free(control_t* control, block_header_t* block, size_t size)
{
    if (block_can_split(block, size))
    {
        block_header_t* remaining = block_split(block, size);
        block_link_next(block);
        block_set_prev_free(remaining);
        block_insert(control, remaining);
    }
}

/* Cuts a free leading gap of size bytes (header included) off a free block; the gap goes
   back to the free lists and the rest is returned. */
static block_header_t* block_trim_free_leading(control_t* control, block_header_t* block, size_t size)
{
    block_header_t* remaining = block;
    if (block_can_split(block, size))
    {
        remaining = block_split(block, size - block_header_overhead);
        block_set_prev_free(remaining);
        block_link_next(block);
        block_insert(control, block);
    }
    return remaining;
}

/* Takes a free block of at least size bytes off its list; null when there is none. */
static block_header_t* block_locate_free(control_t* control, size_t size)
{
    int fl = 0, sl = 0;
    block_header_t* block = 0;

    if (size)
    {
        mapping_search(size, &fl, &sl);
        /* Sizes just below 2^32 round up past the last class. */
        if (fl < FL_INDEX_COUNT)
            block = search_suitable_block(control, &fl, &sl);
    }
    if (block && block != &control->block_null)
    {
        remove_free_block(control, block, fl, sl);
        return block;
    }
    return 0;
}

static void* block_prepare_used(control_t* control, block_header_t* block, size_t size)
{
    if (!block)
        return 0;
    block_trim_free(control, block, size);
    block_mark_as_used(block);
    return block_to_ptr(block);
}

static void control_construct(control_t* control)
{
    control->block_null.next_free = &control->block_null;
    control->block_null.prev_free = &control->block_null;
    control->fl_bitmap = 0;
    for (int i = 0; i < FL_INDEX_COUNT; ++i)
    {
        control->sl_bitmap[i] = 0;
        for (int j = 0; j < SL_INDEX_COUNT; ++j)
            control->blocks[i][j] = &control->block_null;
    }
}

/* --- Interface --------------------------------------------------------------------------- */
size_t tlsf_size(void)
{
    return sizeof(control_t);
}

size_t tlsf_align_size(void)
{
    return ALIGN_SIZE;
}

size_t tlsf_block_size_min(void)
{
    return block_size_min;
}

size_t tlsf_block_size_max(void)
{
    return block_size_max;
}

/* A pool holds a leading size word and a zero-sized sentinel block at its end. */
size_t tlsf_pool_overhead(void)
{
    return 2 * block_header_overhead;
}

size_t tlsf_alloc_overhead(void)
{
    return block_header_overhead;
}

tlsf_t tlsf_create(void* mem)
{
    if (!mem || ((uintptr_t) mem % ALIGN_SIZE) != 0)
        return 0;
    control_construct((control_t*) mem);
    return (tlsf_t) mem;
}

tlsf_t tlsf_create_with_pool(void* mem, size_t bytes)
{
    if (bytes < tlsf_size())
        return 0;
    tlsf_t tlsf = tlsf_create(mem);
    if (!tlsf)
        return 0;
    if (!tlsf_add_pool(tlsf, (char*) mem + tlsf_size(), bytes - tlsf_size()))
        return 0;
    return tlsf;
}

void tlsf_destroy(tlsf_t tlsf)
{
    (void) tlsf;
}

pool_t tlsf_get_pool(tlsf_t tlsf)
{
    return (pool_t) ((char*) tlsf + tlsf_size());
}

pool_t tlsf_add_pool(tlsf_t tlsf, void* mem, size_t bytes)
{
    if (!mem || ((uintptr_t) mem % ALIGN_SIZE) != 0 || bytes < tlsf_pool_overhead())
        return 0;
    const size_t pool_bytes = align_down(bytes - tlsf_pool_overhead(), ALIGN_SIZE);
    if (pool_bytes < block_size_min || pool_bytes >= block_size_max)
        return 0;

    /* The first block's header starts one word before the pool: its prev_phys_block is
       never used because the block has no predecessor. */
    block_header_t* block = offset_to_block(mem, -(ptrdiff_t) block_header_overhead);
    block->size = pool_bytes;
    block_set_free(block);
    block_set_prev_used(block);
    block_insert((control_t*) tlsf, block);

    /* The zero-sized sentinel ends the pool. */
    block_header_t* next = block_link_next(block);
    next->size = 0;
    block_set_used(next);
    block_set_prev_free(next);
    return mem;
}

void* tlsf_malloc(tlsf_t tlsf, size_t size)
{
    control_t* control = (control_t*) tlsf;
    const size_t adjust = adjust_request_size(size, ALIGN_SIZE);
    block_header_t* block = block_locate_free(control, adjust);
    return block_prepare_used(control, block, adjust);
}

void* tlsf_memalign(tlsf_t tlsf, size_t align, size_t size)
{
    control_t* control = (control_t*) tlsf;
    if (align == 0 || (align & (align - 1)) != 0 || align >= block_size_max)
        return 0;
    const size_t adjust = adjust_request_size(size, ALIGN_SIZE);
    if (adjust == 0)
        return 0;

    /* A leading gap must hold a whole free block, so that it can go back to the lists. */
    const size_t gap_minimum = sizeof(block_header_t);
    const size_t size_with_gap = adjust_request_size(adjust + align + gap_minimum, align);
    const size_t aligned_size = (align <= ALIGN_SIZE) ? adjust : size_with_gap;

    block_header_t* block = block_locate_free(control, aligned_size);
    if (block)
    {
        void* ptr = block_to_ptr(block);
        void* aligned = align_ptr(ptr, align);
        size_t gap = (size_t) ((uintptr_t) aligned - (uintptr_t) ptr);

        /* A gap too small for a free block moves to the next aligned address. */
        if (gap && gap < gap_minimum)
        {
            const size_t gap_remain = gap_minimum - gap;
            const size_t offset = gap_remain > align ? gap_remain : align;
            const void* next_aligned = (const void*) ((uintptr_t) aligned + offset);
            aligned = align_ptr(next_aligned, align);
            gap = (size_t) ((uintptr_t) aligned - (uintptr_t) ptr);
        }
        if (gap)
            block = block_trim_free_leading(control, block, gap);
    }
    return block_prepare_used(control, block, adjust);
}

void tlsf_free(tlsf_t tlsf, void* ptr)
{
    if (!ptr)
        return;
    control_t* control = (control_t*) tlsf;
    block_header_t* block = block_from_ptr(ptr);
    block_mark_as_free(block);
    block = block_merge_prev(control, block);
    block = block_merge_next(control, block);
    block_insert(control, block);
}

size_t tlsf_block_size(void* ptr)
{
    return ptr ? block_size(block_from_ptr(ptr)) : 0;
}

void tlsf_walk_pool(pool_t pool, tlsf_walker walker, void* user)
{
    block_header_t* block = offset_to_block(pool, -(ptrdiff_t) block_header_overhead);
    while (block && !block_is_last(block))
    {
        walker(block_to_ptr(block), block_size(block), !block_is_free(block), user);
        block = block_next(block);
    }
}

int tlsf_check(tlsf_t tlsf)
{
    control_t* control = (control_t*) tlsf;
    int status = 0;
#define TLSF_INSIST(x) do { if (!(x)) --status; } while (0)

    for (int i = 0; i < FL_INDEX_COUNT; ++i)
    {
        for (int j = 0; j < SL_INDEX_COUNT; ++j)
        {
            const unsigned int fl_map = control->fl_bitmap & (1u << i);
            const unsigned int sl_list = control->sl_bitmap[i];
            const unsigned int sl_map = sl_list & (1u << j);
            const block_header_t* block = control->blocks[i][j];

            if (!fl_map)
                TLSF_INSIST(!sl_map);
            if (!sl_map)
            {
                TLSF_INSIST(block == &control->block_null);
                continue;
            }
            TLSF_INSIST(sl_list);
            TLSF_INSIST(block != &control->block_null);

            while (block != &control->block_null)
            {
                int fli, sli;
                TLSF_INSIST(block_is_free(block));
                TLSF_INSIST(!block_is_prev_free(block));          /* merged with predecessor */
                TLSF_INSIST(!block_is_free(block_next(block)));   /* merged with successor */
                TLSF_INSIST(block_is_prev_free(block_next(block)));
                TLSF_INSIST(block_size(block) >= block_size_min);
                mapping_insert(block_size(block), &fli, &sli);
                TLSF_INSIST(fli == i && sli == j);
                block = block->next_free;
            }
        }
    }
#undef TLSF_INSIST
    return status;
}

typedef struct integrity_t
{
    int prev_status;
    int status;
} integrity_t;

static void integrity_walker(void* ptr, size_t size, int used, void* user)
{
    const block_header_t* block = block_from_ptr(ptr);
    integrity_t* integrity = (integrity_t*) user;
    const int this_prev_status = block_is_prev_free(block) ? 1 : 0;
    const int this_status = block_is_free(block) ? 1 : 0;

    if (integrity->prev_status != this_prev_status)
        --integrity->status;
    if (size != block_size(block) || (used != 0) == (this_status != 0))
        --integrity->status;
    if (this_status && integrity->prev_status)
        --integrity->status; /* two free neighbours must have been merged */
    integrity->prev_status = this_status;
}

int tlsf_check_pool(pool_t pool)
{
    integrity_t integrity = {0, 0};
    tlsf_walk_pool(pool, integrity_walker, &integrity);
    return integrity.status;
}
