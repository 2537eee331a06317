// The check of texts a parse requires to be UTF-8: ASCII is stepped over by blocks, and a good
// or bad character anywhere in a text of any length near a block's size gets the parse's
// verdict, without a read past the text's end (the text ends at a page no one may read).

#include "Utf8Characters.h"
#include "Storage/CodedStream.h"

#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
/** Two pages, the second unreadable: a text placed to end where the first ends is read past
    only by a fault. */
class CodedStreamUtf8GuardedPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, 2 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        mMapped = static_cast<std::uint8_t*>(mapped);
        ASSERT_EQ(mprotect(mMapped + mPage, mPage, PROT_NONE), 0);
    }
    void TearDown() override
    {
        if (mMapped != nullptr)
            munmap(mMapped, 2 * mPage);
    }
    /** The text copied to end at the unreadable page. */
    const std::uint8_t* AtPageEnd(const std::string& text)
    {
        std::uint8_t* at = mMapped + mPage - text.size();
        std::memcpy(at, text.data(), text.size());
        return at;
    }

    std::size_t mPage = 0;
    std::uint8_t* mMapped = nullptr;
};

TEST_F(CodedStreamUtf8GuardedPage, EveryCharacterAtEveryPlaceGetsTheParsesVerdictWithoutAReadPastTheText)
{
    int mismatches = 0;
    for (std::size_t length = 0; length <= 200; ++length)
    {
        const std::string ascii(length, 'a');
        ASSERT_TRUE(CodedStreamIsUtf8(AtPageEnd(ascii), length)) << "ASCII of " << length;
        for (const Utf8Characters::Kind& kind : Utf8Characters::kKinds)
            for (const bool goodFirst : {false, true})
                for (std::size_t at = goodFirst ? 2 : 0; at + kind.bytes.size() <= length; ++at)
                {
                    std::string text = ascii;
                    if (goodFirst)
                        text.replace(0, 2, "\xC3\xA9");
                    text.replace(at, kind.bytes.size(), kind.bytes);
                    const bool expected =
                        google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
                    if (CodedStreamIsUtf8(AtPageEnd(text), length) != expected && ++mismatches <= 10)
                        ADD_FAILURE() << kind.name << " at " << at << " of " << length
                                      << (goodFirst ? ", after a good character" : "") << ": the parse "
                                      << (expected ? "takes it" : "refuses it");
                }
    }
    EXPECT_EQ(mismatches, 0);
}
} // namespace
} // namespace Calliven
