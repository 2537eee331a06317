// The application-wide context of the desktop framework: name and version, the user settings
// file, the command manager, the undo manager, the default font, a busy flag, and the hooks
// through which a product describes itself. One per application, owned by the application
// object and handed as a plain pointer to every window, page and dialog.
#pragma once

#include "Object/Clipboard.h"
#include "UserSettingsFile.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <Poco/UUID.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace Calliven
{
class CodedStreamInput;
class RVXClient;
} // namespace Calliven

namespace Calliven::Common
{
/** Keys of the user settings file (compared case-sensitively). */
namespace SettingsKeys
{
/** Boolean; a missing key counts as true. */
inline constexpr const char* EnableAutomaticVersionCheck = "EnableAutomaticVersionCheck";
/** Text: the version whose update the user declined; empty when missing. */
inline constexpr const char* DontAskAgainForUpdateToVersion = "DontAskAgainForUpdateToVersion";
/** Boolean; a missing key counts as true. */
inline constexpr const char* EnableTooltips = "EnableTooltips";
/** Text: the main window's placement in JUCE's window-state form. */
inline constexpr const char* MainWindow = "MainWindow";
/** Text: a folder path; the user's Documents folder when missing. */
inline constexpr const char* LastUsedFolder = "LastUsedFolder";
} // namespace SettingsKeys

class ApplicationContext
{
public:
    /** Counts the new context among the live ones. Message thread (any thread is safe). */
    ApplicationContext();

    /** The last live context deletes the shared look and feel and clears JUCE's default one;
        then the settings are written if they changed. Windows must be gone by then. */
    virtual ~ApplicationContext();

    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    /** Takes ownership of the look and feel shared by all windows (deleting a previous one)
        and makes it JUCE's default; the font becomes the default font and its typeface the
        look and feel's default sans-serif face. Called once by a product's constructor. */
    void InstallLookAndFeel(std::unique_ptr<juce::LookAndFeel> lookAndFeel, const juce::Font& defaultFont);

    /** Creates the undo manager, command manager, settings object and clipboard for this
        application (replacing any earlier ones) and points the settings at
        <user settings folder>/<GetSettingsFolderName()>/<name>.preferences. A damaged settings
        file (CheckUserSettingsFile) is moved aside and the settings start from their defaults;
        GetUserSettingsNotice() then says so. Message thread, once, before anything reads them. */
    virtual void Initialize(const juce::String& name, const juce::String& version);

    /** "VELL/" followed by the product name. */
    virtual juce::String GetSettingsFolderName() const;
    /** The modulation sources of products that have them; none here. */
    virtual const void* GetModulationSources() const;
    /** The product's name; every product names itself. */
    virtual juce::String GetProductName() const = 0;
    /** The product's initial performance; the null UUID here. */
    virtual Poco::UUID GetInitPerformanceUuid() const;
    /** Name of the embedded logo image the About box shows; empty here. */
    virtual juce::String GetLogoImageResourceName() const;
    virtual juce::String GetRequiredDeviceProductCode() const;
    /** "unknown" here. */
    virtual juce::String GetFileExtensionForPayloadType(const juce::String& payloadType,
                                                        const juce::String& subType) const;
    virtual juce::StringArray GetAllowableFileExtensionsForImport() const;
    virtual juce::StringArray GetAllFileExtensions() const;
    virtual juce::String GetFileExtensionForBundle() const;
    virtual juce::String GetFileExtensionForBackup() const;
    virtual juce::StringArray GetCategoryNamesForType(int type, const juce::String& subType) const;
    /** True here, the stream untouched. */
    virtual bool ValidateSingleItemPayload(CodedStreamInput& stream, juce::String payloadType,
                                           juce::String subType) const;
    virtual void ShowHelpMessage(juce::String message);

    /** The user settings of this application; null before Initialize. Message thread. */
    juce::PropertiesFile* GetUserSettings() const;

    /** What Initialize found wrong with the settings file and did with it, in words for the
        user; empty when the file was sound or absent. Message thread. */
    juce::String GetUserSettingsNotice() const;

    /** Number of live contexts. Any thread. */
    static int64_t GetInstanceCount();
    /** The shared look and feel, or null. Read it on the message thread. */
    static juce::LookAndFeel* GetSharedLookAndFeel();

    /** Opened by Initialize once the file passed its check; written when it changed, a few
        seconds after the change and when it is deleted. */
    std::unique_ptr<juce::PropertiesFile> mUserSettings;
    /** Initialize's check of the settings file. */
    UserSettingsCheck mUserSettingsCheck;
    juce::File mUserSettingsFile;
    std::unique_ptr<juce::ApplicationCommandManager> mCommandManager;
    std::unique_ptr<juce::UndoManager> mUndoManager;
    /** The remote client of products that have one (owned by such a product); none here. */
    RVXClient* mClient = nullptr;
    /** The platform clipboard, serving mClient. */
    std::unique_ptr<Clipboard> mClipboard;
    juce::Font mDefaultFont;
    juce::String mName;
    juce::String mVersion;
    /** Set while an operation runs that undo and redo must not interrupt; Undo and Redo are
        disabled meanwhile. Whoever changes it asks the command manager to refresh. */
    bool mIsBusy = false;

    static std::recursive_mutex sInstanceCountMutex;
    static int64_t sInstanceCount;
    static std::recursive_mutex sLookAndFeelMutex;
    static std::unique_ptr<juce::LookAndFeel> sLookAndFeel;
};
} // namespace Calliven::Common
