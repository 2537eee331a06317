// MIDI messages: construction, copies that keep short messages inline, and transposition.
#include "MIDI/MidiMessage.h"

#include <algorithm>

namespace Calliven
{
namespace
{
/** A key moved out of 0..127 comes back by whole octaves, keeping its pitch class. */
int FoldKeyIntoMidiRange(long long key)
{
    if (key < 0)
        return static_cast<int>(((key % 12) + 12) % 12);
    if (key > 127)
        return static_cast<int>(116 + (key - 128) % 12);
    return static_cast<int>(key);
}
} // namespace

MidiMessage::MidiMessage(const std::uint8_t* bytes, int count) : MidiMessage()
{
    if (bytes == nullptr || count <= 0)
        return;
    if (count <= kNumInlineBytes)
    {
        std::memcpy(mInline, bytes, static_cast<std::size_t>(count));
    }
    else
    {
        AllocateData(count);
        std::memcpy(mData, bytes, static_cast<std::size_t>(count));
    }
    mNumBytes = count;
}

MidiMessage::MidiMessage(std::uint8_t kind, int channel, int key, int velocity) noexcept : MidiMessage()
{
    const std::uint8_t status =
        kind >= System ? kind
                       : static_cast<std::uint8_t>((kind & 0xF0) | (std::clamp(channel, 1, 16) - 1));
    SetInlineBytes(status, static_cast<std::uint8_t>(std::clamp(key, 0, 127)),
                   static_cast<std::uint8_t>(std::clamp(velocity, 0, 127)));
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

void MidiMessage::CopyFrom(const MidiMessage& other)
{
    if (&other == this)
        return;
    if (other.IsInline())
    {
        if (!IsInline())
            DeleteData();
        mData = mInline;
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

void MidiMessage::MoveFrom(MidiMessage& other) noexcept
{
    if (&other == this)
        return;
    if (!IsInline())
        DeleteData();
    mNumBytes = other.mNumBytes;
    if (other.IsInline())
    {
        mData = mInline;
        StoreInlineWord(other.LoadInlineWord());
        return;
    }
    mData = other.mData;
    StoreInlineWord(0);
    other.mData = other.mInline;
    other.mNumBytes = 0;
    other.StoreInlineWord(0);
}

MidiMessage MidiMessage::Transposed(int semitones) const
{
    const std::uint8_t kind = GetKind();
    if (kind != NoteOff && kind != NoteOn && kind != PolyPressure)
        return *this;

    // Widened, so that no offset can overflow the sum.
    const int key = FoldKeyIntoMidiRange(static_cast<long long>(mInline[1]) + semitones);
    const std::uint8_t status = static_cast<std::uint8_t>(kind | (std::max(GetChannel(), 1) - 1));
    const std::uint8_t value = mInline[2];

    MidiMessage result;
    if (kind == PolyPressure)
        result.SetInlineBytes(status, static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(value & 0x7F));
    else if (kind == NoteOn && value == 0)
        result.SetInlineBytes(static_cast<std::uint8_t>(NoteOff | (status & 0x0F)), static_cast<std::uint8_t>(key), 64);
    else
        result.SetInlineBytes(status, static_cast<std::uint8_t>(key), std::min<std::uint8_t>(value, 127));
    return result;
}
} // namespace Calliven
