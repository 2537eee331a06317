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
    MidiMessage() noexcept : mData(InlineBytes()), mNumBytes(0) { StoreInlineWord(0); }

    /** A copy of count raw bytes: inline up to 4 bytes, else a heap buffer of exactly count
        bytes. A negative count, or null bytes, gives an empty message. Throws
        std::bad_alloc only for a message longer than 4 bytes. */
    MidiMessage(const std::uint8_t* bytes, int count);

    /** A 3-byte channel message: status kind | (channel - 1), then key and velocity. The
        channel is clamped into 1..16 (a system kind keeps its status byte unchanged), key and
        velocity into 0..127. Never allocates. */
    MidiMessage(std::uint8_t kind, int channel, int key, int velocity) noexcept;

    MidiMessage(const MidiMessage& other) : mData(InlineBytes()), mNumBytes(other.mNumBytes)
    {
        StoreInlineWord(other.LoadInlineWord());
        if (__builtin_expect(!other.IsInline(), 0))
            CopyHeapBufferOf(other);
    }
    /** Takes over the other message's heap buffer; the other message is left empty. */
    MidiMessage(MidiMessage&& other) noexcept : mData(InlineBytes()), mNumBytes(other.mNumBytes)
    {
        StoreInlineWord(other.LoadInlineWord());
        if (__builtin_expect(!other.IsInline(), 0))
            TakeHeapBufferOf(other);
    }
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
        if (__builtin_expect(!IsInline(), 0))
            DeleteData();
    }

    /** The message's bytes (inline storage or the heap buffer). */
    const std::uint8_t* GetData() const noexcept { return mData; }
    int GetNumBytes() const noexcept { return mNumBytes; }
    /** True when the bytes are held in the object itself: exactly when there are at most 4
        (decided by the count, so that the check needs no address). */
    bool IsInline() const noexcept { return mNumBytes <= kNumInlineBytes; }

    /** The first inline byte: 0 for a message held on the heap. */
    std::uint8_t GetStatus() const noexcept { return static_cast<std::uint8_t>(InlineByte(0)); }
    /** The kind of a channel message (status with its low nibble cleared). */
    std::uint8_t GetKind() const noexcept { return static_cast<std::uint8_t>(InlineByte(0) & 0xF0); }
    /** 0 for a system message (first byte 0xF0 or more), else 1..16 from the status. */
    int GetChannel() const noexcept
    {
        const int first = mNumBytes > 0 ? mData[0] : InlineByte(0);
        return first >= 0xF0 ? 0 : (InlineByte(0) & 0x0F) + 1;
    }
    /** The second inline byte. */
    int GetNoteNumber() const noexcept { return InlineByte(1); }
    /** The third inline byte of a note-on or note-off (a note-on's 0 reads as 64); 0 for any
        other message. */
    int GetVelocity() const noexcept
    {
        const int status = InlineByte(0);
        if (status < 0x80 || status > 0x9F)
            return 0;
        if (status >= 0x90 && InlineByte(2) == 0)
            return 64;
        return InlineByte(2);
    }

    /** The message as it sounds transposed by a signed number of semitones: note-off,
        note-on and polyphonic pressure move their key, folded into 0..127 by whole octaves;
        a note-on with velocity 0 becomes a note-off with velocity 64; every other message is
        copied unchanged. Allocates only to copy a message longer than 4 bytes. */
    MidiMessage Transposed(int semitones) const
    {
        const int status = InlineByte(0);
        const int kind = status & 0xF0;
        if (kind < NoteOff || kind > PolyPressure)
            return *this;
        // Widened, so that no offset can overflow the sum.
        const int key = FoldKeyIntoMidiRange(static_cast<long long>(InlineByte(1)) + semitones);
        // A note kind is never a system message and a heap message reads as kind 0, so the
        // status written back (kind and channel) is the message's own.
        int newStatus = status;
        int value = InlineByte(2);
        if (kind == PolyPressure)
        {
            value &= 0x7F;
        }
        else if (kind == NoteOn && value == 0)
        {
            newStatus = NoteOff | (status & 0x0F);
            value = 64;
        }
        else if (value > 127)
        {
            value = 127;
        }
        return MidiMessage(ThreeBytes{}, newStatus, key, value);
    }

    /** A key moved out of 0..127 comes back by whole octaves, keeping its pitch class: below
        0 into 0..11, above 127 into 116..127. The voices fold their chord notes with it. */
    static int FoldKeyIntoMidiRange(long long key) noexcept
    {
        if (key < 0)
            return static_cast<int>(((key % 12) + 12) % 12);
        if (key > 127)
            return static_cast<int>(116 + (key - 128) % 12);
        return static_cast<int>(key);
    }

private:

    // Short messages are copied here; anything that involves a heap buffer goes out of line.
    void CopyFrom(const MidiMessage& other)
    {
        if (__builtin_expect(other.IsInline() && IsInline(), 1))
        {
            mNumBytes = other.mNumBytes;
            StoreInlineWord(other.LoadInlineWord());
            return;
        }
        CopyFromWithHeap(other);
    }
    void MoveFrom(MidiMessage& other) noexcept
    {
        if (__builtin_expect(other.IsInline() && IsInline(), 1))
        {
            mNumBytes = other.mNumBytes;
            StoreInlineWord(other.LoadInlineWord());
            return;
        }
        MoveFromWithHeap(other);
    }
    void CopyFromWithHeap(const MidiMessage& other);
    void MoveFromWithHeap(MidiMessage& other) noexcept;
    /** For a new message with the other's count: a heap copy of the other's bytes. */
    void CopyHeapBufferOf(const MidiMessage& other);
    /** For a new message with the other's count: takes the other's buffer, empties it. */
    void TakeHeapBufferOf(MidiMessage& other) noexcept;

    struct ThreeBytes
    {
    };
    /** A 3-byte inline message of the given bytes, taken modulo 256. */
    MidiMessage(ThreeBytes, int status, int first, int second) noexcept : mData(InlineBytes()), mNumBytes(3)
    {
        SetInlineBytes(status, first, second);
    }

    /** Points the message at a new heap array of count bytes. Does not release a buffer held
        before: callers release it first with DeleteData. */
    void AllocateData(int count);
    /** Releases the heap array (when the pointer is not null) and sets the pointer to null.
        Only for a message whose pointer is not its inline storage. */
    void DeleteData() noexcept;

    // The inline bytes are held as one word so that copies move them at once and the
    // compiler need not assume that storing them changes the data pointer. The bytes in
    // memory order are the word's bytes from the lowest up (x86-64 is little-endian).
    std::uint8_t* InlineBytes() noexcept { return reinterpret_cast<std::uint8_t*>(&mInlineWord); }
    const std::uint8_t* InlineBytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(&mInlineWord); }
    int InlineByte(int index) const noexcept { return static_cast<int>((mInlineWord >> (8 * index)) & 0xFF); }
    void StoreInlineWord(std::uint32_t word) noexcept { mInlineWord = word; }
    std::uint32_t LoadInlineWord() const noexcept { return mInlineWord; }
    void SetInlineBytes(int status, int first, int second) noexcept
    {
        mData = InlineBytes();
        mNumBytes = 3;
        mInlineWord = static_cast<std::uint32_t>(status & 0xFF) | static_cast<std::uint32_t>(first & 0xFF) << 8 |
                      static_cast<std::uint32_t>(second & 0xFF) << 16;
    }

    std::uint8_t* mData;
    std::int32_t mNumBytes;
    std::uint32_t mInlineWord; ///< the inline storage: four bytes
};

static_assert(sizeof(MidiMessage) == sizeof(void*) + 8, "pointer, count and four inline bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "inline bytes are read from the word's low end");
} // namespace Calliven
