// Sound-list messages on the wire and the notes descriptor of sound-list objects.
#include "Database/SoundList.pb.h"
#include "Database/SoundListBase.h"
#include "Parameter/ParameterDescriptorMap.h"
#include "Parameter/ServerParameterDescriptor.h"
#include "Parameter/StringParameterDescriptor.h"

#include <gtest/gtest.h>

#include <string>

using VellProtocolMessage::SoundList;
using VellProtocolMessage::SoundListBundle;

TEST(SoundListMessage, WireForm)
{
    SoundList list;
    // A field that still holds its default is left out of proto3 output, so an empty list takes
    // zero bytes.
    EXPECT_EQ(list.SerializeAsString(), "");

    // The outer length 18 is the inner tag and length byte plus the 16 uuid bytes. The tag 0x22 is
    // (4 << 3) | 2, a length-delimited field 4.
    const std::string uuid(16, '\x5a');
    list.add_item()->set_uuid(uuid);
    // Field 4, length 18, holding field 1 with the 16 bytes.
    EXPECT_EQ(list.SerializeAsString(), std::string("\x22\x12\x0a\x10", 4) + uuid);

    SoundList back;
    ASSERT_TRUE(back.ParseFromString(list.SerializeAsString()));
    EXPECT_EQ(back.item(0).uuid(), uuid);
    EXPECT_EQ(SoundList::CURRENT_VERSION, 0);
    EXPECT_EQ(SoundList::descriptor()->name(), "SoundList");
}

TEST(SoundListMessage, InvalidUtf8InTextFieldsFailsToParse)
{
    SoundList list;
    // 0xc3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xbf after it; 0x28 is
    // not one. The same lead byte followed by 0xa9, further down, is well formed and parses.
    EXPECT_FALSE(list.ParseFromString(std::string("\x0a\x02\xc3\x28", 4))); // name
    EXPECT_FALSE(list.ParseFromString(std::string("\x1a\x01\xff", 3)));     // note
    SoundListBundle bundle;
    EXPECT_FALSE(bundle.ParseFromString(std::string("\x0a\x01\xff", 3))); // product_type
    EXPECT_TRUE(list.ParseFromString(std::string("\x0a\x02\xc3\xa9", 4)));
    EXPECT_EQ(list.name(), "\xc3\xa9");
}

TEST(SoundListMessage, BundleItemHoldsOneSoundAtATime)
{
    SoundListBundle::Item item;
    EXPECT_EQ(item.sound_list_item_case(), SoundListBundle::Item::SOUND_LIST_ITEM_NOT_SET);
    item.mutable_performance()->set_name("Perf");
    EXPECT_EQ(item.sound_list_item_case(), SoundListBundle::Item::kPerformance);
    // The sounds share a oneof, so touching the program clears the performance. Reading the
    // cleared member below yields the default instance, whose name is empty, and does not switch
    // the case back.
    item.mutable_program()->set_name("Prog");
    EXPECT_EQ(item.sound_list_item_case(), SoundListBundle::Item::kProgram);
    EXPECT_FALSE(item.has_performance());
    EXPECT_EQ(item.performance().name(), "");

    SoundListBundle bundle;
    bundle.set_product_type("Type");
    bundle.mutable_sound_list()->set_name("List");
    *bundle.add_item() = item;
    SoundListBundle back;
    ASSERT_TRUE(back.ParseFromString(bundle.SerializeAsString()));
    EXPECT_EQ(back.item(0).program().name(), "Prog");
    EXPECT_EQ(back.sound_list().name(), "List");
}

TEST(SoundListMessage, StoredSoundsKeepFieldsThisTreeDoesNotDeclare)
{
    // A performance's track list (field 2) and a program's field 6 (a number the program does
    // not use) pass through a parse and a write unchanged.
    const std::string performanceBytes("\x0a\x01P\x12\x03\x0a\x01T", 8);
    VellProtocolMessage::Performance performance;
    ASSERT_TRUE(performance.ParseFromString(performanceBytes));
    EXPECT_EQ(performance.name(), "P");
    EXPECT_EQ(performance.SerializeAsString(), performanceBytes);
    EXPECT_EQ(VellProtocolMessage::Performance::CURRENT_VERSION, 2);

    // 0x42 is the tag of field 8 and 0x32 that of field 6. The declared field has to come first
    // here, because protobuf writes unknown fields after the known ones and the bytes are compared
    // exactly.
    const std::string programBytes("\x42\x01\x07\x32\x02\x08\x01", 7);
    VellProtocolMessage::Program program;
    ASSERT_TRUE(program.ParseFromString(programBytes));
    EXPECT_EQ(program.copied_from_uuid(), "\x07");
    EXPECT_EQ(program.SerializeAsString(), programBytes);
}

TEST(SoundListMessage, NotesDescriptorIsRegisteredBeforeMain)
{
    const Calliven::StringParameterDescriptor& notes = Calliven::SoundListBase::GetNotesParameterDescriptor();
    EXPECT_STREQ(notes.GetName(), "Sound List Notes");
    EXPECT_EQ(notes.GetMaxTextLength(), 1024);
    auto* map = Calliven::ParameterDescriptorMap::GetInstance();
    // The addresses are compared, so the map must hand out the registered descriptor itself and
    // not an equal copy.
    EXPECT_EQ(map->Get(notes.GetId()), &notes);
}
