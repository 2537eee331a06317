// Calliven::StoredListLimits: how many entries the lists of a stored message may hold, checked
// on the message's bytes before it is parsed.
//
// Parsing builds an object for every entry of a repeated message field, and the objects a
// recall builds or keeps (kept copies, list elements) cost as much again, so a short file of
// empty entries could take hundreds of times its size in memory. The check walks the wire
// format with the message's descriptor, counting the entries of each list of each message
// and of the whole message; it looks fields up in a table per message type (built once per
// process, under a lock, for the type and every type below it) and allocates only its stack
// of the message copies it is inside (kept per thread, never per entry). Known fields of numbers
// or single texts that follow one another are stepped over in bulk (four of two bytes at once,
// by a table of tag bytes; a run of one to four fields repeated with values of the same widths
// by whole words, whatever the widths and the tags' lengths), so a message that fills its bytes
// by repeating such fields is walked about as fast as its entries; number fields of one-byte
// tags with values of any widths are stepped over 64 bytes at a time (a text of a one-byte tag
// and a one-byte length among them too; by AVX2 where the processor has it, chosen at run
// time, else SSE2 or word arithmetic), and other fields whose widths never repeat one at a
// time, a search for a run only now and then. Lists of
// texts or bytes count as lists of messages; every unknown field (a number the type lacks, or a wire type not the field's, and each field
// inside an unknown group) is an entry of the whole message, as the parse keeps each apart.
// A message field that is not a list may be stored more than once: the parse merges the
// copies into one message, so their lists are counted together, and each copy beyond the
// first is an entry of the whole message (the walk holds it until its message is done).
// Lists of numbers (no object per entry) are not counted. Any thread.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <string>

namespace Calliven
{
namespace StoredListLimits
{
/** Entries of one list (a repeated message field of one message). */
constexpr int kEntriesPerList = 4096;
/** Entries of all lists of one stored message together, at every depth, and its unknown
    fields. */
constexpr int kEntriesPerMessage = 262144;

/** Every entry takes at least two bytes (a tag and a length or value), so a message of at most
    this many bytes cannot hold more entries than a list may: its check passes without a walk. */
constexpr std::size_t kMostBytesWithinEveryLimit = 2 * kEntriesPerList;

/** Whether a stored message of this many bytes needs its lists counted (Check). */
constexpr bool MayExceed(std::size_t size)
{
    return size > kMostBytesWithinEveryLimit;
}

/** The ways a run of number fields is stepped over 64 bytes at a time, each giving the same
    count: by arithmetic on words (every processor), by SSE2, or by AVX2 with carry-less
    multiplication. A check takes the widest the processor has. */
enum class BlockSteps
{
    Words,
    Sse2,
    Wide,
};

/** Makes the checks from now on take the widest way the processor has up to `most`, and returns
    it: for tests, which check each way. Not while other threads check. */
BlockSteps UseBlockSteps(BlockSteps most);

/** True when every list of the stored message (bytes of the given type) holds at most
    kEntriesPerList entries and all together at most kEntriesPerMessage; otherwise false with
    an error naming the list and its count. Bytes that do not parse as the type pass (the parse
    that follows refuses them). The type must live as long as the process: its plan is kept
    by its address. */
bool Check(const void* data, std::size_t size, const google::protobuf::Descriptor* type, std::string& error);
} // namespace StoredListLimits
} // namespace Calliven
