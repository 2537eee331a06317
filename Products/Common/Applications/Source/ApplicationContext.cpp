// The application context: the shared look and feel, and the settings file at the user's
// settings folder.
#include "ApplicationContext.h"

#include "UserSettingsFolder.h"

namespace Calliven::Common
{
std::recursive_mutex ApplicationContext::sInstanceCountMutex;
int64_t ApplicationContext::sInstanceCount = 0;
std::recursive_mutex ApplicationContext::sLookAndFeelMutex;
std::unique_ptr<juce::LookAndFeel> ApplicationContext::sLookAndFeel;

ApplicationContext::ApplicationContext()
{
    std::lock_guard<std::recursive_mutex> lock(sInstanceCountMutex);
    ++sInstanceCount;
}

ApplicationContext::~ApplicationContext()
{
    std::lock_guard<std::recursive_mutex> lock(sInstanceCountMutex);
    if (--sInstanceCount == 0)
    {
        std::lock_guard<std::recursive_mutex> lookAndFeelLock(sLookAndFeelMutex);
        // Clear JUCE's pointer first, so no component can reach the look and feel mid-deletion.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        sLookAndFeel.reset();
    }
}

void ApplicationContext::InstallLookAndFeel(std::unique_ptr<juce::LookAndFeel> lookAndFeel,
                                            const juce::Font& defaultFont)
{
    std::lock_guard<std::recursive_mutex> lock(sLookAndFeelMutex);
    mDefaultFont = defaultFont;
    lookAndFeel->setDefaultSansSerifTypeface(defaultFont.getTypefacePtr());
    // The new one becomes JUCE's default before the old one goes, so nothing points at it.
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    sLookAndFeel = std::move(lookAndFeel);
}

void ApplicationContext::Initialize(const juce::String& name, const juce::String& version)
{
    mName = name;
    mVersion = version;
    juce::LookAndFeel::setDefaultLookAndFeel(sLookAndFeel.get());

    mUndoManager = std::make_unique<juce::UndoManager>(30000, 30);
    mCommandManager = std::make_unique<juce::ApplicationCommandManager>();
    mUserSettings.reset();
    mClipboard = std::make_unique<Clipboard>(mClient);

    juce::PropertiesFile::Options options;
    options.applicationName = mName;
    options.filenameSuffix = ".preferences";
    // JUCE puts the file in <folderName>/<applicationName><suffix>, with folderName taken
    // relative to the home folder unless it is absolute: an absolute path places the file in
    // the user's settings folder.
    options.folderName = juce::File(juce::String(Platform::GetUserSettingsFolder()))
                             .getChildFile(GetSettingsFolderName())
                             .getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;

    // The framework's reader would trust whatever lies at the path (see UserSettingsFile.h);
    // it only reads a file that passed the check. One that could not be moved aside is not
    // opened at all: the settings live in memory for this run.
    mUserSettingsFile = options.getDefaultFile();
    mUserSettingsCheck = CheckUserSettingsFile(mUserSettingsFile);
    if (mUserSettingsCheck.verdict == UserSettingsCheck::Verdict::Unusable)
    {
        options.doNotSave = true;
        mUserSettings = std::make_unique<juce::PropertiesFile>(juce::File(), options);
    }
    else
    {
        mUserSettings = std::make_unique<juce::PropertiesFile>(mUserSettingsFile, options);
    }
}

juce::PropertiesFile* ApplicationContext::GetUserSettings() const
{
    return mUserSettings.get();
}

juce::String ApplicationContext::GetUserSettingsNotice() const
{
    return mUserSettingsCheck.DescribeForUser(mUserSettingsFile);
}

int64_t ApplicationContext::GetInstanceCount()
{
    std::lock_guard<std::recursive_mutex> lock(sInstanceCountMutex);
    return sInstanceCount;
}

juce::LookAndFeel* ApplicationContext::GetSharedLookAndFeel()
{
    std::lock_guard<std::recursive_mutex> lock(sLookAndFeelMutex);
    return sLookAndFeel.get();
}

juce::String ApplicationContext::GetSettingsFolderName() const
{
    return "VELL/" + GetProductName();
}

const void* ApplicationContext::GetModulationSources() const
{
    return nullptr;
}

Poco::UUID ApplicationContext::GetInitPerformanceUuid() const
{
    return Poco::UUID::null();
}

juce::String ApplicationContext::GetLogoImageResourceName() const
{
    return {};
}

juce::String ApplicationContext::GetRequiredDeviceProductCode() const
{
    return {};
}

juce::String ApplicationContext::GetFileExtensionForPayloadType(const juce::String&, const juce::String&) const
{
    return "unknown";
}

juce::StringArray ApplicationContext::GetAllowableFileExtensionsForImport() const
{
    return {};
}

juce::StringArray ApplicationContext::GetAllFileExtensions() const
{
    return {};
}

juce::String ApplicationContext::GetFileExtensionForBundle() const
{
    return {};
}

juce::String ApplicationContext::GetFileExtensionForBackup() const
{
    return {};
}

juce::StringArray ApplicationContext::GetCategoryNamesForType(int, const juce::String&) const
{
    return {};
}

bool ApplicationContext::ValidateSingleItemPayload(CodedStreamInput&, juce::String, juce::String) const
{
    return true;
}

void ApplicationContext::ShowHelpMessage(juce::String) {}
} // namespace Calliven::Common
