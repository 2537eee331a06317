// The framework's application object: every desktop product derives its application class
// from it. It owns the context, the main window, the About component, the menu-bar model and
// the update-check thread; fixes the order of start-up and shutdown; defines the framework's
// commands; builds the menus; and offers the hooks through which a product supplies its main
// component, menus, documentation address and new-version dialog. Message thread only.
#pragma once

#include "AboutComponent.h"
#include "ApplicationContext.h"
#include "MainWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class ApplicationBase : public juce::JUCEApplication
{
public:
    /** The framework's own command ids, beside JUCE's standard ones. */
    enum CommandIds
    {
        ShowPreferences = 12,
        ShowMainWindow = 22,
        OpenOnlineManual = 25,
        ShowAbout = 26,
        CheckForUpdates = 27,
    };

    /** Feeds the menu bar from the running application's hooks. */
    class MainMenuModel : public juce::MenuBarModel
    {
    public:
        juce::StringArray getMenuBarNames() override;
        juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
        void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;
    };

    /** Checks the protobuf library against the headers built with (a mismatch stops the
        program with the library's message), then owns the fully built product context. */
    explicit ApplicationBase(std::unique_ptr<ApplicationContext> context);
    ~ApplicationBase() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    /** False: one instance at a time. The framework asks this once, at start, just before it
        tries its single-instance lock and quits silently when another instance holds it, so
        a second start says on standard error that the program is already running. Only the
        first call in a process looks at the lock; a later one never touches it, so it
        cannot drop the lock the framework holds. */
    bool moreThanOneInstanceAllowed() override;
    /** A second start was reported (where the framework passes that on): the main window
        comes to the front. Message thread. */
    void anotherInstanceStarted(const juce::String& commandLine) override;
    /** Start-up: context, commands and keys, menu model, server, windows, the silent update
        check when enabled, then (posted) the application menu; from then on SIGTERM, SIGHUP
        and SIGINT reach systemRequestedQuit on the message thread, as the quit command does.
        The command line is unused. */
    void initialise(const juce::String& commandLine) override;
    /** Shutdown: quit signals no longer watched (one more is a request for the quit under
        way), menus off, update check stopped (asked to end and waited for, never killed;
        it ends promptly), windows, context, the registered singletons, the protobuf library;
        then the quit signals end the process again, as by default. */
    void shutdown() override;
    void getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    /** Carries out the framework's commands; false for any other id. */
    bool perform(const InvocationInfo& info) override;

    virtual void CreateServer();
    /** Creates the main component, the main window holding it and the About component. */
    virtual void CreateWindows();
    /** Deletes the main window, then the About component (and an About dialog still open). */
    virtual void DeleteWindows();
    /** The product's main content; the main window takes ownership. */
    virtual juce::Component* CreateMainComponent() = 0;
    /** Called by the update check when a newer version is offered; nothing here. */
    virtual void ShowNewVersionDialog(juce::String version, juce::String url);
    virtual bool AllowResizeMainWindow();
    virtual bool HasPreferencesMenu();
    virtual bool HasCheckForUpdates();
    /** Address of the product's manual; empty (no manual command) here. */
    virtual juce::String GetDocumentationURL();
    virtual bool HasHelpCenter() const;
    virtual void HandleMainMenuCommand(int menuItemID);
    /** Names of the menu-bar menus, in order. */
    virtual juce::StringArray GetMenuNames() = 0;
    /** Fills the menu of this name: "File" and "Help" (as translated) have builders. */
    virtual void CreateMenu(juce::PopupMenu& menu, const juce::String& menuName);
    virtual void CreateFileMenu(juce::PopupMenu& menu);
    /** Check For Updates, Open Online Manual and Open Help Center, each when offered. */
    virtual void CreateHelpMenu(juce::PopupMenu& menu);

    /** Starts the update check ("VersionChecker" thread) unless one is still running (the
        request is then dropped, a manual one too); declinedVersion is not offered. A newer
        version reaches ShowNewVersionDialog on the message thread. Message thread. */
    virtual void CheckForUpdate(juce::String declinedVersion, bool isManualCheck);
    /** The appcast the update check reads: the build's feed address with the product code. */
    virtual juce::String GetUpdateFeedAddress();

    /** The application menu (About, Preferences, Quit) that the menu bar shows first, once the
        posted menu installation has run; null before and after. */
    const juce::PopupMenu* GetApplicationMenu() const { return mApplicationMenu.get(); }

    ApplicationContext* GetContext() const { return mContext.get(); }
    MainWindow* GetMainWindow() const { return mMainWindow.get(); }
    AboutComponent* GetAboutComponent() const { return mAboutComponent.get(); }
    MainMenuModel* GetMainMenuModel() const { return mMainMenuModel.get(); }

protected:
    std::unique_ptr<ApplicationContext> mContext;
    std::unique_ptr<MainWindow> mMainWindow;
    std::unique_ptr<AboutComponent> mAboutComponent;
    std::unique_ptr<MainMenuModel> mMainMenuModel;
    /** The update-check thread ("VersionChecker"), once a check has started. */
    std::unique_ptr<juce::Thread> mVersionChecker;

private:
    /** Shows, and writes to standard error, what Initialize did with a damaged settings file
        (moved aside, the settings back at their defaults); nothing when it was sound. The box
        is asynchronous: the start goes on. Message thread, after the windows exist. */
    void TellAboutDamagedSettings();
    void InstallApplicationMenu();
    void RemoveApplicationMenu();
    /** Watches the quit signals' descriptor from the message loop. */
    void ListenForQuitSignals();

    std::unique_ptr<juce::PopupMenu> mApplicationMenu;
    juce::Component::SafePointer<juce::DialogWindow> mAboutDialog;
    int mQuitSignalDescriptor = -1; // watched by the message loop between initialise and shutdown

    JUCE_DECLARE_WEAK_REFERENCEABLE(ApplicationBase)
};
} // namespace Calliven::Common
