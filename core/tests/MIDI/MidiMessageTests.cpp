// MIDI messages: how their fields read, transposition of every kind, copies and moves between
// inline and heap messages (the sanitizer build catches a shared or twice-freed buffer), and
// that building, copying and transposing messages of up to 4 bytes allocates nothing.
#include "MIDI/MidiMessage.h"

#include "ModulationTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Calliven::MidiMessage;

namespace
{
// Copies the bytes as int, so they compare directly with lists of numbers and print as numbers
// when a check fails. It goes through GetData(), which serves inline and heap messages alike.
std::vector<int> BytesOf(const MidiMessage& message)
{
    return std::vector<int>(message.GetData(), message.GetData() + message.GetNumBytes());
}

// The vector is gone when the function returns, so the result depends on the constructor copying
// the bytes.
MidiMessage MakeRaw(std::vector<std::uint8_t> bytes)
{
    return MidiMessage(bytes.data(), static_cast<int>(bytes.size()));
}

// Twelve bytes, well over the four that fit inline, so this message lives on the heap. Each call
// builds a separate one.
MidiMessage MakeSysEx12()
{
    return MakeRaw({0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0x01, 0x02, 0x03, 0xF7});
}

// Reads through the field getters, which for a heap message must find zeros and not leftover
// channel message bytes.
bool InlineBytesAreZero(const MidiMessage& message)
{
    return message.GetStatus() == 0 && message.GetNoteNumber() == 0 && message.GetVelocity() == 0;
}
} // namespace

TEST(MidiMessage, FieldsReadFromTheInlineBytes)
{
    const MidiMessage noteOn(MidiMessage::NoteOn, 1, 60, 100);
    // Channels count from 1 in the interface but from 0 in the status byte: channel 1 gives 0x90,
    // and channel 16 of a note-off gives 0x80 + 15 = 0x8F.
    EXPECT_EQ(BytesOf(noteOn), (std::vector<int>{0x90, 60, 100}));
    EXPECT_TRUE(noteOn.IsInline());
    EXPECT_EQ(noteOn.GetChannel(), 1);
    EXPECT_EQ(noteOn.GetNoteNumber(), 60);
    EXPECT_EQ(noteOn.GetVelocity(), 100);

    EXPECT_EQ(MidiMessage(MidiMessage::NoteOff, 16, 1, 0).GetStatus(), 0x8F);
    EXPECT_EQ(MidiMessage(MidiMessage::NoteOff, 16, 1, 0).GetChannel(), 16);
    // MIDI treats a note-on of velocity 0 as a note-off, and 64 is the usual release velocity when
    // none is given. A real note-off keeps its 0, as the next line shows.
    EXPECT_EQ(MidiMessage(MidiMessage::NoteOn, 3, 60, 0).GetVelocity(), 64) << "a note-on of velocity 0";
    EXPECT_EQ(MidiMessage(MidiMessage::NoteOff, 3, 60, 0).GetVelocity(), 0);
    EXPECT_EQ(MidiMessage(MidiMessage::ControlChange, 2, 7, 100).GetVelocity(), 0) << "not a note";
    EXPECT_EQ(MakeRaw({0xF8}).GetChannel(), 0) << "a system message has no channel";
    EXPECT_EQ(MakeSysEx12().GetChannel(), 0);

    // Out-of-range arguments are clamped, so the status always carries kind and channel.
    const MidiMessage clamped(MidiMessage::NoteOn, 40, 300, -5);
    // Channel 40 becomes 16, which is 0xF in the low half of the status; note 300 becomes 127 and
    // velocity -5 becomes 0. Without the clamp, a large channel would spill into the bits that
    // hold the kind.
    EXPECT_EQ(BytesOf(clamped), (std::vector<int>{0x9F, 127, 0}));
    EXPECT_EQ(MidiMessage(MidiMessage::NoteOn, 0, 1, 1).GetChannel(), 1);

    // Hostile raw input gives an empty message.
    EXPECT_EQ(MidiMessage(nullptr, 3).GetNumBytes(), 0);
    const std::uint8_t byte = 0x90;
    EXPECT_EQ(MidiMessage(&byte, -1).GetNumBytes(), 0);
}

TEST(MidiMessage, LongMessagesLiveOnTheHeapWithZeroInlineBytes)
{
    const MidiMessage sysEx = MakeSysEx12();
    EXPECT_FALSE(sysEx.IsInline());
    EXPECT_EQ(sysEx.GetNumBytes(), 12);
    EXPECT_EQ(BytesOf(sysEx).front(), 0xF0);
    EXPECT_EQ(BytesOf(sysEx).back(), 0xF7);
    EXPECT_TRUE(InlineBytesAreZero(sysEx)) << "never read as a channel message";

    // The length alone decides where the bytes live. This system exclusive message has exactly the
    // inline capacity of four, so it stays inline.
    const MidiMessage four = MakeRaw({0xF0, 1, 2, 0xF7});
    EXPECT_TRUE(four.IsInline()) << "four bytes still fit";
}

TEST(MidiMessage, TransposedFoldsKeysAndNormalisesNotes)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> input;
        int semitones;
        std::vector<int> expected;
    };
    // A key outside 0 to 127 moves by whole octaves until it fits, so the note name is kept: 127 +
    // 1 = 128 becomes 116. For 0 - 1000, adding 84 octaves (1008) gives 8. Velocity and pressure
    // differ: a note-off velocity of 200 is limited to 127, while a pressure of 0x85 loses its top
    // bit and becomes 0x05. Notes are normalised even when the shift is 0.
    const Case cases[] = {
        {"note-on up an octave", {0x90, 60, 100}, 12, {0x90, 72, 100}},
        {"130 folds down an octave", {0x90, 120, 100}, 10, {0x90, 118, 100}},
        {"128 folds to 116", {0x90, 127, 100}, 1, {0x90, 116, 100}},
        {"-1 folds to 11", {0x90, 5, 100}, -6, {0x90, 11, 100}},
        {"-12 folds to 0", {0x93, 0, 1}, -12, {0x93, 0, 1}},
        {"far below folds by octaves", {0x90, 0, 1}, -1000, {0x90, 8, 1}},
        {"far above folds by octaves", {0x90, 127, 1}, 1000000, {0x90, 119, 1}},
        {"note-on of velocity 0 becomes note-off 64", {0x95, 60, 0}, 0, {0x85, 60, 64}},
        {"note-off velocity above 127 is limited", {0x80, 60, 200}, 2, {0x80, 62, 127}},
        {"poly pressure keeps seven bits", {0xA2, 60, 0x85}, -1, {0xA2, 59, 0x05}},
        {"control change unchanged", {0xB0, 7, 100}, 12, {0xB0, 7, 100}},
        {"pitch bend unchanged", {0xE1, 0, 64}, 5, {0xE1, 0, 64}},
        {"program change unchanged", {0xC0, 5}, 5, {0xC0, 5}},
        {"system message unchanged", {0xF8}, 3, {0xF8}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const MidiMessage original = MakeRaw(c.input);
        const MidiMessage transposed = original.Transposed(c.semitones);
        EXPECT_EQ(BytesOf(transposed), c.expected);
        EXPECT_TRUE(transposed.IsInline());
        EXPECT_EQ(BytesOf(original), std::vector<int>(c.input.begin(), c.input.end())) << "the receiver is unchanged";
    }
}

TEST(MidiMessage, TransposedSysExIsANewHeapCopy)
{
    const MidiMessage sysEx = MakeSysEx12();
    const MidiMessage transposed = sysEx.Transposed(7);
    EXPECT_FALSE(transposed.IsInline());
    // Two messages sharing one buffer would both free it, so the result needs its own even though
    // no byte changes.
    EXPECT_NE(transposed.GetData(), sysEx.GetData());
    EXPECT_EQ(BytesOf(transposed), BytesOf(sysEx));
    EXPECT_TRUE(InlineBytesAreZero(transposed));
}

TEST(MidiMessage, CopiesAndMovesOwnTheirBytes)
{
    // An inline message copied over a heap one releases the buffer and ends inline.
    MidiMessage target = MakeSysEx12();
    const MidiMessage noteOn(MidiMessage::NoteOn, 2, 64, 90);
    // The assignment has to free the twelve-byte buffer and switch the message back to inline
    // storage; the sanitizer build reports a leak if the buffer is merely forgotten.
    target = noteOn;
    EXPECT_TRUE(target.IsInline());
    EXPECT_EQ(BytesOf(target), BytesOf(noteOn));

    // A heap message copied over an inline one and over another heap one.
    const MidiMessage sysEx = MakeSysEx12();
    MidiMessage copy(noteOn);
    copy = sysEx;
    // Starts with a buffer of 7 bytes, too small for the 12 that are assigned next, so keeping the
    // old buffer would overrun it.
    MidiMessage other = MakeRaw({0xF0, 1, 2, 3, 4, 5, 0xF7});
    other = sysEx;
    EXPECT_NE(copy.GetData(), sysEx.GetData());
    EXPECT_NE(other.GetData(), sysEx.GetData());
    EXPECT_EQ(BytesOf(copy), BytesOf(sysEx));
    EXPECT_EQ(BytesOf(other), BytesOf(sysEx));
    // This message held a note-on before. Its inline bytes must be cleared on the way to the heap,
    // or the getters would still report note 64.
    EXPECT_TRUE(InlineBytesAreZero(copy));

    // The copy constructor makes its own buffer; destroying the original keeps it readable.
    auto* original = new MidiMessage(MakeSysEx12());
    const MidiMessage constructed(*original);
    EXPECT_NE(constructed.GetData(), original->GetData());
    // If the copy shared the buffer, the read below would touch freed memory.
    delete original;
    EXPECT_EQ(BytesOf(constructed), BytesOf(sysEx));

    // Self-assignment changes nothing.
    MidiMessage self = MakeSysEx12();
    const std::uint8_t* before = self.GetData();
    // The reference brings the same object to both sides of the operators. Freeing the old buffer
    // before copying, or emptying the source after a move, would destroy the message here, so the
    // buffer is expected to be the same one afterwards.
    MidiMessage& alias = self;
    self = alias;
    self = std::move(alias);
    EXPECT_EQ(self.GetData(), before);
    EXPECT_EQ(BytesOf(self), BytesOf(sysEx));

    // A move takes the buffer over and leaves the source empty and inline.
    MidiMessage source = MakeSysEx12();
    const std::uint8_t* buffer = source.GetData();
    MidiMessage moved(std::move(source));
    // The same address shows that the buffer was handed over and not copied. The source must then
    // let go of it, or both destructors would free it.
    EXPECT_EQ(moved.GetData(), buffer);
    EXPECT_EQ(source.GetNumBytes(), 0);
    EXPECT_TRUE(source.IsInline());
    MidiMessage assigned(MidiMessage::NoteOn, 1, 60, 100);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetData(), buffer);
    EXPECT_TRUE(moved.IsInline());
    moved = noteOn; // a moved-from message is usable
    EXPECT_EQ(BytesOf(moved), BytesOf(noteOn));

    // A moved inline message points at its own bytes, not at the source's.
    MidiMessage inlineSource(MidiMessage::NoteOn, 1, 60, 100);
    const MidiMessage inlineMoved(std::move(inlineSource));
    EXPECT_TRUE(inlineMoved.IsInline());
    EXPECT_EQ(BytesOf(inlineMoved), (std::vector<int>{0x90, 60, 100}));

    // Copies in a container that grows: every element still owns a distinct buffer.
    std::vector<MidiMessage> messages;
    // No capacity is reserved, so the vector relocates its elements several times while it grows.
    // Heap messages at even positions alternate with inline ones at odd positions, and the latter
    // carry their index as the note number.
    for (int i = 0; i < 20; ++i)
        messages.push_back(i % 2 == 0 ? MakeSysEx12() : MidiMessage(MidiMessage::NoteOn, 1, i, 100));
    for (int i = 0; i < 20; ++i)
    {
        if (i % 2 == 0)
        {
            EXPECT_EQ(BytesOf(messages[static_cast<std::size_t>(i)]), BytesOf(sysEx)) << i;
        }
        else
        {
            EXPECT_EQ(messages[static_cast<std::size_t>(i)].GetNoteNumber(), i);
        }
    }
}

TEST(MidiMessage, ShortMessagesNeverAllocate)
{
    const std::uint8_t raw[4] = {0xF0, 0x7E, 0x01, 0xF7};
    int checksum = 0;
    const std::uint64_t before = Calliven::Testing::GetAllocationCount();
    for (int i = 0; i < 1000; ++i)
    {
        // The remainders keep the arguments in range: channel 1 to 16, note 0 to 127, velocity 1
        // to 127. Velocity 0 is left out, so no note-on turns into a note-off here.
        MidiMessage noteOn(MidiMessage::NoteOn, 1 + i % 16, i % 128, 1 + i % 127);
        MidiMessage copy(noteOn);
        MidiMessage assigned;
        assigned = copy;
        MidiMessage moved(std::move(copy));
        // The shift runs from -12 to 12, so keys near both ends go through the octave folding as
        // well, and that path is included in the count.
        const MidiMessage transposed = assigned.Transposed(i % 25 - 12);
        const MidiMessage fourBytes(raw, 4);
        assigned = fourBytes.Transposed(3);
        checksum += transposed.GetNoteNumber() + moved.GetVelocity() + assigned.GetNumBytes();
    }
    EXPECT_EQ(Calliven::Testing::GetAllocationCount() - before, 0u);
    EXPECT_GT(checksum, 0);
}
