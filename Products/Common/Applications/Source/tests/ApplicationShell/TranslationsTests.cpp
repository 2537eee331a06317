#include "JuceUtil.h"
#include "ProjectConfig.h"
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

using namespace Calliven::Common;

namespace
{
class Translations : public ::testing::Test
{
protected:
    void TearDown() override { juce::LocalisedStrings::setCurrentMappings(nullptr); }
};

juce::LocalisedStrings LoadTable()
{
    return juce::LocalisedStrings(JuceUtil::GetJapaneseTranslationsText(), false);
}
} // namespace

TEST_F(Translations, FirstPreferredLanguageDecidesJapanese)
{
    const std::pair<const char*, bool> cases[] = {
        {"ja", true},           {"ja_JP.UTF-8", true}, {"ja-JP", true}, {"ja_JP", true},
        {"en_JP.UTF-8", false}, {"jp", false},         {"", false},     {"C", false},
        {"JA", false},          {"jab", false},        {"POSIX", false}, {"de_DE.UTF-8", false},
    };
    for (const auto& [locale, japanese] : cases)
    {
        SCOPED_TRACE(locale);
        ShellTest::ScopedEnvironment environment;
        environment.SetLanguage(locale);
        EXPECT_EQ(JuceUtil::IsJapaneseLanguage(), japanese);
    }
}

TEST_F(Translations, JapaneseOnlyInSecondPlaceGivesEnglish)
{
    ShellTest::ScopedEnvironment environment;
    environment.SetLanguage("ja_JP.UTF-8");
    environment.Set("LANGUAGE", "en_US:ja");
    EXPECT_FALSE(JuceUtil::IsJapaneseLanguage());
    environment.Set("LANGUAGE", "ja:en_US");
    environment.Set("LC_ALL", "C");
    EXPECT_TRUE(JuceUtil::IsJapaneseLanguage());
}

TEST_F(Translations, TableHoldsEveryPairWithItsLanguage)
{
    const auto table = LoadTable();
    EXPECT_EQ(table.getLanguageName(), "Japanese");
    EXPECT_EQ(table.getCountryCodes(), juce::StringArray("ja"));
    // 110 pairs of 109 keys, and the three file-error messages as ordinary pairs, the
    // restore image's zip64 refusal, the four refusals of its inner archive's file list, the
    // four of its entries (a long name part, a wrong size, a wrong checksum, damaged data), the
    // four texts of the message about a damaged settings file, and the status lines of a saved
    // image's read and write with the five reasons a saved image is not loaded, and the sixteen
    // parts of the settings message's reasons (each reason, and what stands where a file should).
    EXPECT_EQ(table.getMappings().size(), 148);

    const std::pair<const char*, const char*> rows[] = {
        {"Missing $filename file", "ファイル $filename がありません"},
        {"File", "ファイル"},
        {"Quit", "終了"},
        {"Help", "ヘルプ"},
        {"About %APPNAME%", "%APPNAME% について"},
        {"Version %VERSION% of %APPNAME% is now available.", "%APPNAME% のバージョン %VERSION% が利用可能です。"},
        {"Press Start to begin install.", "[開始]を押すとインストールします。"},
        {"Done", "OK"},
        {"Please turn off the $product and turn it back on again.", "$productの電源をオフにして、再度オンにしてください。"},
        {"Pelvana", "ペルヴァナ"},
        {"Sending bootcode.bin...", "ブート・コードを送信しています..."},
        {"Administrator Privileges Required", "管理者権限が必要です"},
        {"Failed to overwrite file", "ファイルを上書きできませんでした"},
        {"It is 4 GB or larger; a restore image is smaller.", "4 GB 以上あります。復元イメージはそれより小さいファイルです。"},
        {PELVANA_MANUAL_URL, PELVANA_MANUAL_URL_JAPANESE},
    };
    for (const auto& [key, japanese] : rows)
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(table.translate(juce::String::fromUTF8(key), "(missing)"), juce::String::fromUTF8(japanese));
    }
}

TEST_F(Translations, EscapedKeysKeepTheirQuotesAndLineBreaks)
{
    const auto table = LoadTable();
    const juce::String warning = "WARNING: make sure the the product you have selected matches the hardware you "
                                 "intend to update. Selecting the incorrect device can damage your hardware.";
    EXPECT_EQ(juce::StringArray::fromLines(table.translate(warning, "")).size(), 2);

    const juce::String instructions = "1. Press the \"Quit\" button below.\n2. Right click on the application icon "
                                      "and select \"Run as Administrator\".\n";
    EXPECT_NE(table.translate(instructions, "(missing)"), "(missing)");

    const juce::String usbWarning = "WARNING!\nDO NOT SCAN, FIX, OR RE-FORMAT THE DRIVE.\nThe instrument will "
                                    "temporarily appear as a connected USB drive.\nWindows may request to scan, "
                                    "\"fix,\" or re-format this drive.\nDismiss this request, since it may render "
                                    "the instrument inoperable.";
    EXPECT_NE(table.translate(usbWarning, "(missing)"), "(missing)");
}

TEST_F(Translations, EveryTranslationKeepsThePlaceholdersOfItsKey)
{
    const auto table = LoadTable();
    const std::regex placeholder(R"((\$[A-Za-z]+)|(%[A-Z]+%))");
    const auto& mappings = table.getMappings();
    for (const auto& key : mappings.getAllKeys())
    {
        SCOPED_TRACE(key);
        const std::string english = key.toStdString();
        const std::string japanese = mappings[key].toStdString();
        for (std::sregex_iterator it(english.begin(), english.end(), placeholder), end; it != end; ++it)
            EXPECT_NE(japanese.find(it->str()), std::string::npos) << "lost " << it->str();
    }
}

TEST_F(Translations, InstalledTableTranslatesKnownKeysExactly)
{
    EXPECT_EQ(juce::translate("Help"), "Help");

    JuceUtil::InstallJapaneseTranslations();
    EXPECT_EQ(juce::translate("Help"), juce::String::fromUTF8("ヘルプ"));
    EXPECT_EQ(juce::translate("help"), "help");
    EXPECT_EQ(juce::translate("Not in the table"), "Not in the table");
    EXPECT_EQ(juce::translate("About %APPNAME%").replace("%APPNAME%", "Vell Pelvana"),
              juce::String::fromUTF8("Vell Pelvana について"));

    // Installing again replaces the previous table instead of adding a second one.
    JuceUtil::InstallJapaneseTranslations();
    EXPECT_EQ(juce::translate("Quit"), juce::String::fromUTF8("終了"));
}

// Every text the program passes to the translations as a literal must have a Japanese entry,
// or a Japanese interface shows it in English.
TEST_F(Translations, EveryTranslatedTextInTheSourcesHasAnEntry)
{
    // Texts of commands that no menu or window shows.
    const juce::StringArray neverShown{"Undo", "Redo", "Main Window"};
    const auto table = LoadTable();
    const std::regex call(R"((?:TRANS|translate)\s*\(\s*"((?:[^"\\]|\\.)*)\"\s*[,)])");

    const juce::File products = juce::File(PELVANA_SOURCE_ROOT).getChildFile("Products");
    int literals = 0;
    for (const auto& entry : juce::RangedDirectoryIterator(products, true, "*.cpp;*.h", juce::File::findFiles))
    {
        if (entry.getFile().getFullPathName().contains("/tests/"))
            continue;
        const std::string source = entry.getFile().loadFileAsString().toStdString();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
        {
            const juce::String text = juce::String::fromUTF8((*it)[1].str().c_str())
                                          .replace("\\n", "\n")
                                          .replace("\\\"", "\"")
                                          .replace("\\t", "\t")
                                          .replace("\\\\", "\\");
            ++literals;
            if (neverShown.contains(text))
                continue;
            EXPECT_TRUE(table.getMappings().containsKey(text))
                << "no Japanese text for \"" << text << "\" in " << entry.getFile().getFileName();
        }
    }
    EXPECT_GT(literals, 5);
}
