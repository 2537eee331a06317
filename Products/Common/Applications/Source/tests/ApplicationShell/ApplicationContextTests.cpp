#include "ApplicationContext.h"
#include "JuceUtil.h"
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

using namespace Calliven::Common;

namespace
{
using ShellTest::ProductContext;

class CountedLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit CountedLookAndFeel(bool& deleted) : mDeleted(deleted) {}
    ~CountedLookAndFeel() override { mDeleted = true; }

private:
    bool& mDeleted;
};

// Each test gets its own settings folder through XDG_CONFIG_HOME.
class ApplicationContextSettings : public ::testing::Test
{
protected:
    ApplicationContextSettings() { mEnvironment.Set("XDG_CONFIG_HOME", mConfig.Get().getFullPathName().toStdString()); }

    juce::File GetExpectedFile() const
    {
        return mConfig.Get().getChildFile("VELL/Vell Pelvana/Vell Pelvana.preferences");
    }

    ShellTest::TemporaryFolder mConfig;
    ShellTest::ScopedEnvironment mEnvironment;
};
} // namespace

TEST_F(ApplicationContextSettings, SettingsFileLiesInTheXdgConfigurationFolder)
{
    ProductContext context;
    EXPECT_EQ(context.GetSettingsFolderName(), "VELL/Vell Pelvana");
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(context.GetUserSettings()->getFile(), GetExpectedFile());
    EXPECT_EQ(context.mName, "Vell Pelvana");
    EXPECT_EQ(context.mVersion, "1.0.2");
}

TEST_F(ApplicationContextSettings, InitializeCreatesAnEmptyClipboardWithoutClientAndReplacesItAgain)
{
    ProductContext context;
    EXPECT_EQ(context.mClipboard, nullptr);
    context.Initialize("Vell Pelvana", "1.0.2");
    ASSERT_NE(context.mClipboard, nullptr);
    EXPECT_EQ(context.mClipboard->GetClient(), nullptr);
    EXPECT_FALSE(context.mClipboard->HasItem());

    context.mClipboard->SetItem(std::make_unique<Calliven::Clipboard::Item>());
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_FALSE(context.mClipboard->HasItem());
}

TEST_F(ApplicationContextSettings, WithoutXdgConfigHomeTheFileLiesInDotConfigOfHome)
{
    ShellTest::TemporaryFolder home;
    mEnvironment.Set("XDG_CONFIG_HOME", std::nullopt);
    mEnvironment.Set("HOME", home.Get().getFullPathName().toStdString());
    ProductContext context;
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(context.GetUserSettings()->getFile(),
              home.Get().getChildFile(".config/VELL/Vell Pelvana/Vell Pelvana.preferences"));
}

TEST_F(ApplicationContextSettings, MissingOrUnreadableSettingsReadTheirDefaults)
{
    for (const char* content : {"", "not xml at all \x01\x02", "<PROPERTIES><VALUE name=\"x\""})
    {
        SCOPED_TRACE(content);
        if (*content != '\0')
        {
            GetExpectedFile().getParentDirectory().createDirectory();
            GetExpectedFile().replaceWithText(content);
        }
        ProductContext context;
        context.Initialize("Vell Pelvana", "1.0.2");
        auto* settings = context.GetUserSettings();
        EXPECT_TRUE(settings->getBoolValue(SettingsKeys::EnableAutomaticVersionCheck, true));
        EXPECT_TRUE(settings->getBoolValue(SettingsKeys::EnableTooltips, true));
        EXPECT_EQ(settings->getValue(SettingsKeys::DontAskAgainForUpdateToVersion, {}), "");
    }
}

TEST_F(ApplicationContextSettings, ChangesAreWrittenWhenTheContextIsDeleted)
{
    {
        ProductContext context;
        context.Initialize("Vell Pelvana", "1.0.2");
        context.GetUserSettings()->setValue(SettingsKeys::LastUsedFolder, "/tmp/images");
        EXPECT_FALSE(GetExpectedFile().existsAsFile());
    }
    auto xml = juce::parseXML(GetExpectedFile());
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PROPERTIES");
    auto* value = xml->getChildByAttribute("name", "LastUsedFolder");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getStringAttribute("val"), "/tmp/images");

    // Keys are case-sensitive: another spelling is another key.
    ProductContext reread;
    reread.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(reread.GetUserSettings()->getValue("LastUsedFolder"), "/tmp/images");
    EXPECT_FALSE(reread.GetUserSettings()->containsKey("lastusedfolder"));
}

TEST_F(ApplicationContextSettings, ChangesReachTheDiskAfterTheSaveDelay)
{
    ProductContext context;
    context.Initialize("Vell Pelvana", "1.0.2");
    context.GetUserSettings()->setValue(SettingsKeys::EnableTooltips, false);
    const auto started = juce::Time::getMillisecondCounter();
    // Saved after the delay (three seconds), not at once. The wait for the file is patient: a
    // loaded machine (or the sanitizer build) can hold the timer back. Four minutes at most, so
    // that a hang fails here before CTest's 300 s limit ends the test.
    while (!GetExpectedFile().existsAsFile() &&
           juce::Time::getMillisecondCounter() - started < juce::uint32(std::min(120000 * PELVANA_TEST_TIME_FACTOR, 240000)))
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    ASSERT_TRUE(GetExpectedFile().existsAsFile());
    EXPECT_GE(juce::Time::getMillisecondCounter() - started, 2900u);
    EXPECT_TRUE(GetExpectedFile().loadFileAsString().contains("name=\"EnableTooltips\" val=\"0\""));
}

namespace
{
struct DamagedSettingsCase
{
    const char* name;
    /** Puts the damaged thing at the settings path. */
    std::function<void(const juce::File&)> make;
    /** Words the message for the user contains besides the paths. */
    const char* problem;
    /** True when what lies at the given path is still what make() put there. */
    std::function<bool(const juce::File&)> isUnchanged;
    /** The case only damages the file for a process without root's read override. */
    bool needsNonRoot = false;
};

std::string Repeat(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

const std::string kNested = "<PROPERTIES>" + Repeat("<a>", 40000);
// Values the framework reads again with its own XML reader whenever it saves the settings: a
// flat, well-formed file whose value is, once unescaped, elements nested as deep as the size
// limit allows (over 100,000), or an entity that refers to itself.
const std::string kNestedValue = "<PROPERTIES><VALUE name=\"MainWindow\" val=\"" + Repeat("&lt;a&gt;", 110000)
                                 + "\"/></PROPERTIES>";
const std::string kNestedTextValue = "<PROPERTIES><VALUE name=\"MainWindow\"><![CDATA[" + Repeat("<a>", 330000)
                                     + "]]></VALUE></PROPERTIES>";
const std::string kSelfReferringValue =
    "<PROPERTIES><VALUE name=\"MainWindow\" val=\"&lt;!DOCTYPE a [&lt;!ENTITY e &quot;&lt;a&gt;&amp;e;&quot;&gt;]&gt;"
    "&lt;a&gt;&amp;e;&lt;/a&gt;\"/></PROPERTIES>";
// More values than any settings file of the program holds: the framework's reading and
// writing of them take time that grows with their square (48,000 short ones, within the size
// limit, kept a start 34 s from its window and its end 100 s from its exit).
std::string ManyValues(size_t count)
{
    std::string text = "<PROPERTIES>";
    for (size_t i = 0; i < count; ++i)
        text += "<VALUE name=\"k" + std::to_string(i) + "\"/>";
    return text + "</PROPERTIES>";
}
const std::string kTooManyValues = ManyValues(kMaxUserSettingsValues + 1);
const std::string kManyAttributes = [] {
    std::string text = "<PROPERTIES><VALUE name=\"MainWindow\"";
    for (int i = 0; i < 300; ++i)
        text += " a" + std::to_string(i) + "=\"1\"";
    return text + "/></PROPERTIES>";
}();
const std::string kDoctype = "<?xml version=\"1.0\"?><!DOCTYPE PROPERTIES [<!ENTITY e \"x\">]>"
                             "<PROPERTIES><VALUE name=\"LastUsedFolder\" val=\"&e;\"/></PROPERTIES>";
constexpr std::uintmax_t kSparseSize = 100u << 20;

bool HasText(const juce::File& file, const std::string& text)
{
    juce::MemoryBlock bytes;
    return file.loadFileAsData(bytes) && bytes.toString().toStdString() == text;
}

struct stat LinkStatus(const juce::File& file)
{
    struct stat info {};
    if (::lstat(file.getFullPathName().toRawUTF8(), &info) != 0)
        info.st_mode = 0;
    return info;
}

std::vector<DamagedSettingsCase> DamagedSettingsCases()
{
    return {
        {"40,000 unclosed elements in the settings", [](const juce::File& f) { f.replaceWithText(kNested); },
         "nested more than 32 deep", [](const juce::File& f) { return HasText(f, kNested); }},
        {"100 MB (sparse)",
         [](const juce::File& f) {
             f.create();
             std::filesystem::resize_file(f.getFullPathName().toStdString(), kSparseSize);
         },
         "it is 100.0 MB, more than the 1.0 MB", [](const juce::File& f) { return f.getSize() == juce::int64(kSparseSize); }},
        {"a named pipe", [](const juce::File& f) { ASSERT_EQ(::mkfifo(f.getFullPathName().toRawUTF8(), 0600), 0); },
         "a named pipe", [](const juce::File& f) { return S_ISFIFO(LinkStatus(f).st_mode); }},
        {"a folder",
         [](const juce::File& f) {
             f.createDirectory();
             f.getChildFile("inside").replaceWithText("kept");
         },
         "a folder", [](const juce::File& f) { return HasText(f.getChildFile("inside"), "kept"); }},
        {"a link to itself (unreadable, even for root)",
         [](const juce::File& f) { ASSERT_EQ(::symlink(f.getFileName().toRawUTF8(), f.getFullPathName().toRawUTF8()), 0); },
         "could not be read", [](const juce::File& f) { return S_ISLNK(LinkStatus(f).st_mode); }},
        {"no read permission",
         [](const juce::File& f) {
             f.replaceWithText("<PROPERTIES/>");
             ::chmod(f.getFullPathName().toRawUTF8(), 0);
         },
         "could not be read", [](const juce::File& f) { return (LinkStatus(f).st_mode & 0777) == 0; }, true},
        {"a document type declaration", [](const juce::File& f) { f.replaceWithText(kDoctype); },
         "document type", [](const juce::File& f) { return HasText(f, kDoctype); }},
        {"a value of elements nested 110,000 deep", [](const juce::File& f) { f.replaceWithText(kNestedValue); },
         "a value in it", [](const juce::File& f) { return HasText(f, kNestedValue); }},
        {"a value of text that reads as elements nested 330,000 deep",
         [](const juce::File& f) { f.replaceWithText(kNestedTextValue); }, "a value in it",
         [](const juce::File& f) { return HasText(f, kNestedTextValue); }},
        {"a value with an entity that refers to itself", [](const juce::File& f) { f.replaceWithText(kSelfReferringValue); },
         "a value in it", [](const juce::File& f) { return HasText(f, kSelfReferringValue); }},
        {"more values than a settings file holds", [](const juce::File& f) { f.replaceWithText(kTooManyValues); },
         "values", [](const juce::File& f) { return HasText(f, kTooManyValues); }},
        {"an element with 300 attributes", [](const juce::File& f) { f.replaceWithText(kManyAttributes); },
         "an element in it has more than 256 attributes", [](const juce::File& f) { return HasText(f, kManyAttributes); }},
        {"another document", [](const juce::File& f) { f.replaceWithText("<html><body/></html>"); },
         "not a settings file", [](const juce::File& f) { return HasText(f, "<html><body/></html>"); }},
        {"cut short", [](const juce::File& f) { f.replaceWithText("<PROPERTIES><VALUE name=\"x\""); },
         "not well-formed", [](const juce::File& f) { return HasText(f, "<PROPERTIES><VALUE name=\"x\""); }},
    };
}

/** Unless told to stop first, opens the pipe at path for writing after a while, again and
    again: an open for reading that waits for a writer then returns, so a start that blocks on
    the pipe fails the test instead of hanging it. */
class PipeUnblocker
{
public:
    explicit PipeUnblocker(juce::File path)
        : mThread([this, path] {
              std::unique_lock<std::mutex> lock(mMutex);
              if (mCondition.wait_for(lock, std::chrono::seconds(5 * PELVANA_TEST_TIME_FACTOR), [this] { return mDone; }))
                  return;
              // The reader may open the pipe more than once; keep letting it through until done.
              do
              {
                  // Opening a pipe's writing end without waiting succeeds only while a reader
                  // has the pipe open.
                  const int fd = ::open(path.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0)
                  {
                      struct stat info;
                      if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
                          mLetAReaderThrough = true;
                      ::close(fd);
                  }
              } while (!mCondition.wait_for(lock, std::chrono::milliseconds(50), [this] { return mDone; }));
          })
    {
    }
    /** Whether a reader held the pipe open (blocked in its open or its read) when the
        unblocker looked. */
    bool LetAReaderThrough() const { return mLetAReaderThrough; }

    ~PipeUnblocker()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mCondition.notify_all();
        mThread.join();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mDone = false;
    std::atomic<bool> mLetAReaderThrough{false};
    std::thread mThread;
};
} // namespace

// Whatever lies at the settings path, the start finishes at once with the defaults, the old
// thing is kept beside the new settings under a name the message gives, and the settings are
// written anew at the usual place.
TEST_F(ApplicationContextSettings, DamagedSettingsAreMovedAsideAndTheStartGoesOnWithDefaults)
{
    const auto file = GetExpectedFile();
    const auto movedTo = file.getSiblingFile(file.getFileName() + ".damaged");
    for (const auto& c : DamagedSettingsCases())
    {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0)
            continue; // root reads it anyway; the link loop stands for an unreadable file here
        file.getParentDirectory().createDirectory();
        c.make(file);
        {
            ProductContext context;
            bool waitedForThePipe = false;
            {
                PipeUnblocker unblocker(file);
                context.Initialize("Vell Pelvana", "1.0.2");
                waitedForThePipe = unblocker.LetAReaderThrough();
            }
            EXPECT_FALSE(waitedForThePipe) << "the start opened the pipe and waited for a writer";
            ASSERT_NE(context.GetUserSettings(), nullptr);
            EXPECT_EQ(context.GetUserSettings()->getAllProperties().size(), 0);
            EXPECT_EQ(context.GetUserSettings()->getFile(), file);
            EXPECT_TRUE(c.isUnchanged(movedTo)) << "not kept as " << movedTo.getFullPathName();
            EXPECT_EQ(LinkStatus(file).st_mode, 0u) << "something is still at the settings path";
            const auto notice = context.GetUserSettingsNotice();
            EXPECT_TRUE(notice.contains(c.problem)) << notice;
            EXPECT_TRUE(notice.contains("kept as \"" + movedTo.getFullPathName() + "\"")) << notice;
            context.GetUserSettings()->setValue(SettingsKeys::LastUsedFolder, "/tmp/after");
        }
        EXPECT_TRUE(file.loadFileAsString().contains("val=\"/tmp/after\"")) << "new settings not written";
        EXPECT_TRUE(c.isUnchanged(movedTo)) << "overwritten when the new settings were written";
        ::chmod(movedTo.getFullPathName().toRawUTF8(), 0700);
        std::filesystem::remove_all(movedTo.getFullPathName().toStdString());
        file.deleteFile();
    }
}

// In a Japanese interface the reason is part of the translated sentence, in the same units.
TEST_F(ApplicationContextSettings, DamagedSettingsAreDescribedWhollyInJapanese)
{
    const auto file = GetExpectedFile();
    struct Case
    {
        const char* name;
        std::function<void(const juce::File&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"300 attributes", [](const juce::File& f) { f.replaceWithText(kManyAttributes); },
         "属性が 256 個を超える要素があります"},
        {"100 MB (sparse)",
         [](const juce::File& f) {
             f.create();
             std::filesystem::resize_file(f.getFullPathName().toStdString(), kSparseSize);
         },
         "サイズが 100.0 MB あり、設定ファイルの上限 1.0 MB を超えています"},
        {"a folder", [](const juce::File& f) { f.createDirectory(); }, "ファイルではなくフォルダーです"},
        {"cut short", [](const juce::File& f) { f.replaceWithText("<PROPERTIES><VALUE"); }, "整形式の XML ではありません"},
    };
    juce::LocalisedStrings::setCurrentMappings(new juce::LocalisedStrings(JuceUtil::GetJapaneseTranslationsText(), false));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        file.getParentDirectory().createDirectory();
        c.make(file);
        juce::String notice;
        {
            ProductContext context;
            context.Initialize("Vell Pelvana", "1.0.2");
            notice = context.GetUserSettingsNotice();
        }
        const auto sentence = juce::String::fromUTF8("設定ファイル \"") + file.getFullPathName()
                              + juce::String::fromUTF8("\" を使用できませんでした: ") + juce::String::fromUTF8(c.reason)
                              + juce::String::fromUTF8("。");
        EXPECT_TRUE(notice.startsWith(sentence)) << notice;
        std::filesystem::remove_all(file.getSiblingFile(file.getFileName() + ".damaged").getFullPathName().toStdString());
        file.deleteRecursively();
    }
    juce::LocalisedStrings::setCurrentMappings(nullptr);
}

TEST_F(ApplicationContextSettings, ASecondDamagedFileIsKeptBesideTheFirst)
{
    const auto file = GetExpectedFile();
    file.getParentDirectory().createDirectory();
    for (const char* damaged : {"<first", "<second", "<third"})
    {
        file.replaceWithText(damaged);
        ProductContext context;
        context.Initialize("Vell Pelvana", "1.0.2");
        EXPECT_TRUE(context.GetUserSettingsNotice().isNotEmpty());
    }
    EXPECT_EQ(file.getSiblingFile(file.getFileName() + ".damaged").loadFileAsString(), "<first");
    EXPECT_EQ(file.getSiblingFile(file.getFileName() + ".damaged-2").loadFileAsString(), "<second");
    EXPECT_EQ(file.getSiblingFile(file.getFileName() + ".damaged-3").loadFileAsString(), "<third");
}

// When the damaged file cannot be renamed (here: its name with the suffix is too long for the
// file system), it is neither read nor replaced, and the settings stay in memory.
TEST_F(ApplicationContextSettings, ADamagedFileThatCannotBeMovedIsLeftAloneAndNothingIsSaved)
{
    const juce::String name = juce::String::repeatedString("n", 240);
    const auto file = mConfig.Get().getChildFile("VELL/Vell Pelvana/" + name + ".preferences");
    file.createDirectory();
    {
        ProductContext context;
        context.Initialize(name, "1.0.2");
        ASSERT_NE(context.GetUserSettings(), nullptr);
        EXPECT_EQ(context.GetUserSettings()->getAllProperties().size(), 0);
        const auto notice = context.GetUserSettingsNotice();
        EXPECT_TRUE(notice.contains("left where it is")) << notice;
        EXPECT_TRUE(notice.contains("not saved")) << notice;
        context.GetUserSettings()->setValue(SettingsKeys::LastUsedFolder, "/tmp/after");
        EXPECT_FALSE(context.GetUserSettings()->saveIfNeeded());
    }
    EXPECT_TRUE(file.isDirectory());
    EXPECT_EQ(file.getParentDirectory().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);
}

// The check must not refuse what the framework itself writes: a value that looks like XML is
// stored as a child element, and a sound file gives no message.
TEST_F(ApplicationContextSettings, SettingsTheFrameworkWroteAreReadBackWithoutAMessage)
{
    {
        ProductContext context;
        context.Initialize("Vell Pelvana", "1.0.2");
        context.GetUserSettings()->setValue(SettingsKeys::LastUsedFolder, "<a b=\"1\"><c/></a>");
        context.GetUserSettings()->setValue(SettingsKeys::EnableTooltips, false);
        // Not XML to the framework (it does not start with an element): kept as text.
        context.GetUserSettings()->setValue(SettingsKeys::DontAskAgainForUpdateToVersion, "1.0 <a><a><a>");
    }
    ASSERT_TRUE(GetExpectedFile().loadFileAsString().contains("<a b=\"1\">"));
    ProductContext reread;
    reread.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(reread.GetUserSettingsNotice(), "");
    EXPECT_EQ(reread.GetUserSettings()->getValue(SettingsKeys::LastUsedFolder), "<a b=\"1\"><c/></a>");
    EXPECT_FALSE(reread.GetUserSettings()->getBoolValue(SettingsKeys::EnableTooltips, true));
    EXPECT_EQ(reread.GetUserSettings()->getValue(SettingsKeys::DontAskAgainForUpdateToVersion), "1.0 <a><a><a>");
}

TEST_F(ApplicationContextSettings, AsManyValuesAsASettingsFileMayHoldAreRead)
{
    GetExpectedFile().getParentDirectory().createDirectory();
    GetExpectedFile().replaceWithText(ManyValues(kMaxUserSettingsValues));
    ProductContext context;
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(context.GetUserSettingsNotice(), "");
    EXPECT_EQ(context.GetUserSettings()->getAllProperties().size(), int(kMaxUserSettingsValues));
}

TEST(ApplicationContextLookAndFeel, LastLiveContextReleasesTheSharedLookAndFeel)
{
    bool deleted = false;
    auto first = std::make_unique<ProductContext>();
    auto second = std::make_unique<ProductContext>();
    EXPECT_EQ(ApplicationContext::GetInstanceCount(), 2);
    auto lookAndFeel = std::make_unique<CountedLookAndFeel>(deleted);
    auto* installed = lookAndFeel.get();
    first->InstallLookAndFeel(std::move(lookAndFeel), juce::Font(15.0f));
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed);
    EXPECT_EQ(first->mDefaultFont.getHeight(), 15.0f);

    first.reset();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed);

    second.reset();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(ApplicationContext::GetSharedLookAndFeel(), nullptr);
    EXPECT_EQ(ApplicationContext::GetInstanceCount(), 0);
}

TEST(ApplicationContextLookAndFeel, InstallingAgainReplacesThePreviousOne)
{
    bool firstDeleted = false;
    bool secondDeleted = false;
    {
        ProductContext context;
        context.InstallLookAndFeel(std::make_unique<CountedLookAndFeel>(firstDeleted), juce::Font());
        context.InstallLookAndFeel(std::make_unique<CountedLookAndFeel>(secondDeleted), juce::Font());
        EXPECT_TRUE(firstDeleted);
        EXPECT_FALSE(secondDeleted);
    }
    EXPECT_TRUE(secondDeleted);
}
