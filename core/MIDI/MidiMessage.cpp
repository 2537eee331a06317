// MIDI messages: construction from bytes or fields, and the copies and moves that involve a
// heap buffer (short messages are handled inline in the header).
#include "MIDI/MidiMessage.h"

#include <algorithm>

namespace Calliven
{
MidiMessage::MidiMessage(const std::uint8_t* bytes, int count) : MidiMessage()
{
    if (bytes == nullptr || count <= 0)
        return;
    if (count <= kNumInlineBytes)
    {
        // Bytes past count keep the zeros of the delegated constructor, so a 2-byte message reads
        // 0 as its third byte.
        std::memcpy(InlineBytes(), bytes, static_cast<std::size_t>(count));
    }
    else
    {
        AllocateData(count);
        std::memcpy(mData, bytes, static_cast<std::size_t>(count));
    }
    // Set last: the delegated constructor has finished, so a throw above runs the destructor,
    // which with the count still 0 frees nothing.
    mNumBytes = count;
}

MidiMessage::MidiMessage(std::uint8_t kind, int channel, int key, int velocity) noexcept : MidiMessage()
{
    // Kind 0x90 on channel 3 gives 0x92; channel 20 is clamped to 16 and gives 0x9F; 0xF8 stays
    // 0xF8.
    const std::uint8_t status =
        kind >= System ? kind
                       : static_cast<std::uint8_t>((kind & 0xF0) | (std::clamp(channel, 1, 16) - 1));
    SetInlineBytes(status, std::clamp(key, 0, 127), std::clamp(velocity, 0, 127));
}

void MidiMessage::AllocateData(int count)
{
    mData = new std::uint8_t[static_cast<std::size_t>(count)];
}

void MidiMessage::DeleteData() noexcept
{
    delete[] mData;
    mData = nullptr;
}

void MidiMessage::CopyHeapBufferOf(const MidiMessage& other)
{
    AllocateData(other.mNumBytes);
    std::memcpy(mData, other.mData, static_cast<std::size_t>(other.mNumBytes));
}

void MidiMessage::TakeHeapBufferOf(MidiMessage& other) noexcept
{
    mData = other.mData;
    // The source must become inline with count 0, or both destructors would free the same buffer.
    // Its inline word is already zero.
    other.mData = other.InlineBytes();
    other.mNumBytes = 0;
}

void MidiMessage::CopyFromWithHeap(const MidiMessage& other)
{
    if (&other == this)
        return;
    if (other.IsInline())
    {
        // Tested before the count changes: IsInline goes by the count, and a 3 stored over a 10
        // would hide the old buffer from deletion.
        if (!IsInline())
            DeleteData();
        mData = InlineBytes();
        mNumBytes = other.mNumBytes;
        StoreInlineWord(other.LoadInlineWord());
        return;
    }
    // The new buffer is made before the old one goes, so a failed allocation leaves this
    // message as it was.
    std::uint8_t* copy = new std::uint8_t[static_cast<std::size_t>(other.mNumBytes)];
    std::memcpy(copy, other.mData, static_cast<std::size_t>(other.mNumBytes));
    if (!IsInline())
        DeleteData();
    mData = copy;
    mNumBytes = other.mNumBytes;
    StoreInlineWord(0);
}

void MidiMessage::MoveFromWithHeap(MidiMessage& other) noexcept
{
    // Without this a heap message moved into itself would free its buffer and then keep the
    // dangling pointer.
    if (&other == this)
        return;
    if (!IsInline())
        DeleteData();
    mNumBytes = other.mNumBytes;
    if (other.IsInline())
    {
        mData = InlineBytes();
        StoreInlineWord(other.LoadInlineWord());
        // An inline source keeps its bytes and count; only a heap source is emptied.
        return;
    }
    mData = other.mData;
    StoreInlineWord(0);
    other.mData = other.InlineBytes();
    other.mNumBytes = 0;
    other.StoreInlineWord(0);
}
} // namespace Calliven
