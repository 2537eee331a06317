// Calliven::MidiMessage: one MIDI message as a value.
//
// Messages of up to 4 bytes live in the object itself; longer ones (system exclusive) in a
// heap buffer of exactly their length that the message owns, with the inline bytes zero.
// The voice layer keeps copies of note messages per voice and transposes them on every
// voice start and retrigger: building, copying, moving and transposing a message of up to
// 4 bytes never touches the heap, so that path may run on the sub-rate thread.
#pragma once

#include <cstdint>
#include <cstring>

namespace Calliven
{
class MidiMessage
{
public:
    /** The high nibble of a channel message's status. */
    enum Kind : std::uint8_t
    {
        NoteOff = 0x80,
        NoteOn = 0x90,
        PolyPressure = 0xA0,
        ControlChange = 0xB0,
        ProgramChange = 0xC0,
        ChannelPressure = 0xD0,
        PitchBend = 0xE0,
        System = 0xF0,
    };

    static constexpr int kNumInlineBytes = 4;

    /** An empty message (no bytes, inline). */
    MidiMessage() noexcept : mData(mInline), mNumBytes(0) { StoreInlineWord(0); }

    /** A copy of count raw bytes: inline up to 4 bytes, else a heap buffer of exactly count
        bytes. A negative count, or null bytes, gives an empty message. Throws
        std::bad_alloc only for a message longer than 4 bytes. */
    MidiMessage(const std::uint8_t* bytes, int count);

    /** A 3-byte channel message: status kind | (channel - 1), then key and velocity. The
        channel is clamped into 1..16 (a system kind keeps its status byte unchanged), key and
        velocity into 0..127. Never allocates. */
    MidiMessage(std::uint8_t kind, int channel, int key, int velocity) noexcept;

    MidiMessage(const MidiMessage& other) : MidiMessage() { CopyFrom(other); }
    /** Takes over the other message's heap buffer; the other message is left empty. */
    MidiMessage(MidiMessage&& other) noexcept : MidiMessage() { MoveFrom(other); }
    /** Copying a message into itself changes nothing. When a heap copy cannot be allocated
        the target is left unchanged and std::bad_alloc is thrown. */
    MidiMessage& operator=(const MidiMessage& other)
    {
        CopyFrom(other);
        return *this;
    }
    MidiMessage& operator=(MidiMessage&& other) noexcept
    {
        MoveFrom(other);
        return *this;
    }
    ~MidiMessage()
    {
        if (!IsInline())
            DeleteData();
    }

    /** The message's bytes (inline storage or the heap buffer). */
    const std::uint8_t* GetData() const noexcept { return mData; }
    int GetNumBytes() const noexcept { return mNumBytes; }
    /** True when the bytes are held in the object itself. */
    bool IsInline() const noexcept { return mData == mInline; }

    /** The first inline byte: 0 for a message held on the heap. */
    std::uint8_t GetStatus() const noexcept { return mInline[0]; }
    /** The kind of a channel message (status with its low nibble cleared). */
    std::uint8_t GetKind() const noexcept { return static_cast<std::uint8_t>(mInline[0] & 0xF0); }
    /** 0 for a system message (first byte 0xF0 or more), else 1..16 from the status. */
    int GetChannel() const noexcept
    {
        const std::uint8_t first = mNumBytes > 0 ? mData[0] : mInline[0];
        return first >= 0xF0 ? 0 : (mInline[0] & 0x0F) + 1;
    }
    /** The second inline byte. */
    int GetNoteNumber() const noexcept { return mInline[1]; }
    /** The third inline byte of a note-on or note-off (a note-on's 0 reads as 64); 0 for any
        other message. */
    int GetVelocity() const noexcept
    {
        if (mInline[0] < 0x80 || mInline[0] > 0x9F)
            return 0;
        if (mInline[0] >= 0x90 && mInline[2] == 0)
            return 64;
        return mInline[2];
    }

    /** The message as it sounds transposed by a signed number of semitones: note-off,
        note-on and polyphonic pressure move their key, folded into 0..127 by whole octaves;
        a note-on with velocity 0 becomes a note-off with velocity 64; every other message is
        copied unchanged. Allocates only to copy a message longer than 4 bytes. */
    MidiMessage Transposed(int semitones) const;

private:
    void CopyFrom(const MidiMessage& other);
    void MoveFrom(MidiMessage& other) noexcept;

    /** Points the message at a new heap array of count bytes. Does not release a buffer held
        before: callers release it first with DeleteData. */
    void AllocateData(int count);
    /** Releases the heap array (when the pointer is not null) and sets the pointer to null.
        Only for a message whose pointer is not its inline storage. */
    void DeleteData() noexcept;

    void StoreInlineWord(std::uint32_t word) noexcept { std::memcpy(mInline, &word, sizeof word); }
    std::uint32_t LoadInlineWord() const noexcept
    {
        std::uint32_t word;
        std::memcpy(&word, mInline, sizeof word);
        return word;
    }
    void SetInlineBytes(std::uint8_t status, std::uint8_t first, std::uint8_t second) noexcept
    {
        mData = mInline;
        mNumBytes = 3;
        mInline[0] = status;
        mInline[1] = first;
        mInline[2] = second;
        mInline[3] = 0;
    }

    std::uint8_t* mData;
    std::int32_t mNumBytes;
    std::uint8_t mInline[kNumInlineBytes];
};

static_assert(sizeof(MidiMessage) == sizeof(void*) + 8, "pointer, count and four inline bytes");
} // namespace Calliven
