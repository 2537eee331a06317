// Helpers for the application shell's tests: environment variables set for one test, a
// temporary settings folder, and a recording stand-in for the desktop's link opener.
#pragma once

#include "ApplicationContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <map>
#include <optional>
#include <string>

namespace ShellTest
{
/** A new empty folder under the system's temporary folder that no other process can be given
    (mkdtemp): a name merely not taken yet may be picked at the same moment by another tree's
    run of the same test. When none can be made the test program ends with the cause: an
    empty path would put the test's files under the file system's root. */
inline juce::File MakeOwnTemporaryFolder(const char* prefix)
{
    std::string pattern =
        juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(prefix).getFullPathName().toStdString()
        + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    return juce::File(pattern);
}

/** The smallest product context: it names the product only. */
class ProductContext : public Calliven::Common::ApplicationContext
{
public:
    juce::String GetProductName() const override { return "Vell Pelvana"; }
};

/** Sets or unsets environment variables and puts the old values back when destroyed. */
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : mSaved)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void Set(const std::string& name, const std::optional<std::string>& value)
    {
        if (mSaved.count(name) == 0)
        {
            const char* old = std::getenv(name.c_str());
            mSaved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    /** Makes the given locale name the only language setting. */
    void SetLanguage(const std::string& localeName)
    {
        Set("LANGUAGE", std::nullopt);
        Set("LC_MESSAGES", std::nullopt);
        Set("LANG", std::nullopt);
        Set("LC_ALL", localeName);
    }

private:
    std::map<std::string, std::optional<std::string>> mSaved;
};

/** A fresh folder, deleted with its content when destroyed. */
class TemporaryFolder
{
public:
    TemporaryFolder()
        : mFolder(MakeOwnTemporaryFolder("shell-test"))
    {
    }
    ~TemporaryFolder() { mFolder.deleteRecursively(); }

    const juce::File& Get() const { return mFolder; }

private:
    juce::File mFolder;
};

/** Puts a stand-in xdg-open first on PATH that writes its arguments, one per line, to a file;
    the settings folder of the test points into the same temporary folder. */
class RecordingLinkOpener
{
public:
    RecordingLinkOpener()
    {
        auto opener = mFolder.Get().getChildFile("xdg-open");
        opener.replaceWithText("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               GetRecord().getFullPathName() + ".tmp\"\nmv \"" + GetRecord().getFullPathName() +
                               ".tmp\" \"" + GetRecord().getFullPathName() + "\"\n",
                               false, false, "\n");
        opener.setExecutePermission(true);
        const char* path = std::getenv("PATH");
        mEnvironment.Set("PATH", mFolder.Get().getFullPathName().toStdString() + ":" + (path ? path : ""));
    }

    juce::File GetRecord() const { return mFolder.Get().getChildFile("opened"); }

    /** The recorded arguments once the opener ran, else empty. Waits up to 45 s (stretched in the
        sanitizer trees), a hang guard: a starved machine can take seconds to start a process. */
    juce::String WaitForOpenedLink() const
    {
        for (int i = 0; i < 4500 * PELVANA_TEST_TIME_FACTOR && !GetRecord().existsAsFile(); ++i)
            juce::Thread::sleep(10);
        return GetRecord().loadFileAsString();
    }

private:
    TemporaryFolder mFolder;
    ScopedEnvironment mEnvironment;
};

/** The texts of a menu's items, one per line, separators as "---". */
inline juce::String DescribeMenu(const juce::PopupMenu& menu)
{
    juce::StringArray lines;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        lines.add(item.isSeparator ? juce::String("---") : item.text);
    }
    return lines.joinIntoString("\n");
}
} // namespace ShellTest
