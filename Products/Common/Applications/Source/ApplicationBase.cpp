// The framework's application object: start-up and shutdown order, commands and menus.
//
// The desktop has no system-wide application menu here, so the menu bar is shown inside the
// main window, with the application menu (About, Quit) as its first menu.
#include "ApplicationBase.h"

#include "CommonLookAndFeel.h"
#include "DeletedAtShutdown.h"
#include "JuceUtil.h"
#include "Network/WorkerThreadStop.h"
#include "ProjectConfig.h"
#include "QuitSignals.h"
#include "VersionChecker.h"

#include <google/protobuf/stubs/common.h>

#include <iostream>
#include <mutex>
#include <utility>

namespace Calliven::Common
{
namespace
{
ApplicationBase* GetRunningApplication()
{
    return dynamic_cast<ApplicationBase*>(juce::JUCEApplication::getInstance());
}
} // namespace

// --- Menu-bar model -----------------------------------------------------------------------

juce::StringArray ApplicationBase::MainMenuModel::getMenuBarNames()
{
    auto* application = GetRunningApplication();
    if (application == nullptr)
        return {};
    juce::StringArray names = application->GetMenuNames();
    if (application->GetApplicationMenu() != nullptr)
        names.insert(0, application->getApplicationName());
    return names;
}

juce::PopupMenu ApplicationBase::MainMenuModel::getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName)
{
    juce::PopupMenu menu;
    auto* application = GetRunningApplication();
    if (application == nullptr)
        return menu;
    if (const auto* applicationMenu = application->GetApplicationMenu())
    {
        if (topLevelMenuIndex == 0)
            return *applicationMenu;
    }
    application->CreateMenu(menu, menuName);
    return menu;
}

void ApplicationBase::MainMenuModel::menuItemSelected(int menuItemID, int)
{
    if (auto* application = GetRunningApplication())
        application->HandleMainMenuCommand(menuItemID);
}

// --- Construction and start-up ------------------------------------------------------------

ApplicationBase::ApplicationBase(std::unique_ptr<ApplicationContext> context)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    mContext = std::move(context);
}

ApplicationBase::~ApplicationBase()
{
    // Posted calls that still hold a weak reference must find nothing from here on.
    masterReference.clear();
}

const juce::String ApplicationBase::getApplicationName()
{
    return PELVANA_APPLICATION_NAME;
}

const juce::String ApplicationBase::getApplicationVersion()
{
    return PELVANA_VERSION_STRING;
}

bool ApplicationBase::moreThanOneInstanceAllowed()
{
    // The same lock the framework takes next ("juceAppLock_" + name), tried without waiting;
    // the probe lets go at once, so it never keeps the framework from taking it. A lock on a
    // file belongs to the whole process, and closing any descriptor of that file lets all of
    // the process's locks on it go: a probe after the framework holds its lock would drop
    // that lock and let a second instance start. So only the first call, made before the
    // framework takes its lock, probes; later calls give the same answer without the file.
    static std::once_flag probed;
    std::call_once(probed, [this] {
        juce::InterProcessLock probe("juceAppLock_" + getApplicationName());
        if (!probe.enter(0))
            std::cerr << getApplicationName() << " is already running." << std::endl;
    });
    return false;
}

void ApplicationBase::anotherInstanceStarted(const juce::String&)
{
    if (mMainWindow != nullptr)
    {
        mMainWindow->setMinimised(false);
        mMainWindow->toFront(true);
    }
}

void ApplicationBase::initialise(const juce::String&)
{
    mContext->Initialize(getApplicationName(), getApplicationVersion());

    mContext->mCommandManager->registerAllCommandsForTarget(this);
    mContext->mCommandManager->getKeyMappings()->resetToDefaultMappings();

    mMainMenuModel = std::make_unique<MainMenuModel>();
    mMainMenuModel->setApplicationCommandManagerToWatch(mContext->mCommandManager.get());

    CreateServer();
    CreateWindows();
    TellAboutDamagedSettings();

    if (HasCheckForUpdates())
    {
        auto* settings = mContext->GetUserSettings();
        if (settings->getBoolValue(SettingsKeys::EnableAutomaticVersionCheck, true))
            CheckForUpdate(settings->getValue(SettingsKeys::DontAskAgainForUpdateToVersion, juce::String()), false);
    }

    juce::WeakReference<ApplicationBase> weakThis(this);
    juce::MessageManager::callAsync([weakThis] {
        if (auto* application = weakThis.get())
            application->InstallApplicationMenu();
    });

    ListenForQuitSignals();
}

void ApplicationBase::ListenForQuitSignals()
{
    Platform::TakeQuitSignals(); // left from an earlier run in this process, if any
    mQuitSignalDescriptor = Platform::CatchQuitSignals();
    if (mQuitSignalDescriptor < 0)
        return;
    juce::WeakReference<ApplicationBase> weakThis(this);
    juce::LinuxEventLoop::registerFdCallback(mQuitSignalDescriptor, [weakThis](int) {
        if (Platform::TakeQuitSignals() == 0)
            return;
        // The path of the quit command (Ctrl+Q, the menu): the product may defer the quit.
        if (auto* application = weakThis.get())
            application->systemRequestedQuit();
    });
}

void ApplicationBase::TellAboutDamagedSettings()
{
    const auto notice = mContext->GetUserSettingsNotice();
    if (notice.isEmpty())
        return;
    std::cerr << notice << std::endl;
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon,
                                           juce::translate("Settings Reset"), notice);
}

void ApplicationBase::InstallApplicationMenu()
{
    auto* commandManager = mContext->mCommandManager.get();
    auto menu = std::make_unique<juce::PopupMenu>();
    menu->addCommandItem(commandManager, ShowAbout);
    if (HasPreferencesMenu())
        menu->addCommandItem(commandManager, ShowPreferences);
    menu->addSeparator();
    menu->addCommandItem(commandManager, juce::StandardApplicationCommandIDs::quit);
    mApplicationMenu = std::move(menu);

    if (mMainWindow != nullptr)
    {
        // The window grows by the menu bar's height and the content keeps the main component's
        // size (a placement restored from the last run already includes the menu bar).
        auto* content = mMainWindow->getContentComponent();
        juce::Component* sized = content;
        if (auto* viewport = dynamic_cast<juce::Viewport*>(content); viewport != nullptr)
            sized = viewport->getViewedComponent() != nullptr ? viewport->getViewedComponent() : content;
        const auto contentSize = sized != nullptr ? sized->getBounds() : juce::Rectangle<int>();
        mMainWindow->setMenuBar(mMainMenuModel.get());
        if (content != nullptr)
            mMainWindow->setContentComponentSize(contentSize.getWidth(), contentSize.getHeight());
    }
    mMainMenuModel->menuItemsChanged();
}

void ApplicationBase::RemoveApplicationMenu()
{
    if (mMainWindow != nullptr)
        mMainWindow->setMenuBar(nullptr);
    mApplicationMenu.reset();
}

void ApplicationBase::CreateServer() {}

void ApplicationBase::CreateWindows()
{
    juce::Component* mainComponent = CreateMainComponent();
    // The main window is never made resizable by the user, whatever the product answers.
    juce::ignoreUnused(AllowResizeMainWindow());

    mMainWindow.reset();
    mMainWindow = std::make_unique<MainWindow>(getApplicationName(), mContext.get(), mainComponent);
    mAboutComponent = std::make_unique<AboutComponent>(mContext.get());
}

void ApplicationBase::DeleteWindows()
{
    // An About dialog still open shows the About component; it goes first.
    if (auto* dialog = mAboutDialog.getComponent())
        delete dialog;
    mMainWindow.reset();
    mAboutComponent.reset();
}

// --- Shutdown -----------------------------------------------------------------------------

void ApplicationBase::shutdown()
{
    // Quit is under way: a signal from here on is one more request for what is happening, until
    // the end of the shutdown (a save being stopped must still remove what it wrote).
    const bool watchedQuitSignals = mQuitSignalDescriptor >= 0;
    if (watchedQuitSignals)
        juce::LinuxEventLoop::unregisterFdCallback(std::exchange(mQuitSignalDescriptor, -1));
    RemoveApplicationMenu();
    if (mMainMenuModel != nullptr)
        mMainMenuModel->setApplicationCommandManagerToWatch(nullptr);
    if (mVersionChecker != nullptr)
        StopThreadAndWait(*mVersionChecker); // a check in progress ends promptly when asked
    DeleteWindows();
    mContext.reset();
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    google::protobuf::ShutdownProtobufLibrary();
    // Every worker has ended and nothing is half written: a signal may end the process again.
    if (watchedQuitSignals)
        Platform::StopCatchingQuitSignals();
}

// --- Commands -----------------------------------------------------------------------------

void ApplicationBase::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    juce::JUCEApplication::getAllCommands(commands);
    commands.add(OpenOnlineManual);
    commands.add(ShowAbout);
    if (HasCheckForUpdates())
        commands.add(CheckForUpdates);
}

void ApplicationBase::getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    auto* undoManager = mContext != nullptr ? mContext->mUndoManager.get() : nullptr;
    const bool isBusy = mContext != nullptr && mContext->mIsBusy;

    switch (commandID)
    {
    case ShowMainWindow:
        result.setInfo(juce::translate("Main Window"), "Shows the main window", "Windows", 0);
        break;
    case OpenOnlineManual:
        result.setInfo(juce::translate("Open Online Manual"), "Shows the application documentation", "General", 0);
        break;
    case ShowAbout:
        result.setInfo(juce::translate("About %APPNAME%").replace("%APPNAME%", getApplicationName()),
                       "Shows information about this application", "General", 0);
        break;
    case CheckForUpdates:
        result.setInfo(juce::translate("Check For Updates..."), "Checks for a version update", "General", 0);
        break;
    case juce::StandardApplicationCommandIDs::undo:
    {
        juce::String name = juce::translate("Undo");
        const juce::String description = undoManager != nullptr ? undoManager->getUndoDescription() : juce::String();
        if (description.isNotEmpty())
            name << " " << description;
        result.setInfo(name, "Undo the last operation", "Editing", 0);
        result.addDefaultKeypress('z', juce::ModifierKeys::commandModifier);
        result.setActive(!isBusy && undoManager != nullptr && undoManager->canUndo());
        break;
    }
    case juce::StandardApplicationCommandIDs::redo:
    {
        juce::String name = juce::translate("Redo");
        const juce::String description = undoManager != nullptr ? undoManager->getRedoDescription() : juce::String();
        if (description.isNotEmpty())
            name << " " << description;
        result.setInfo(name, "Redo the last operation", "Editing", 0);
        result.addDefaultKeypress('z', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier);
        result.setActive(!isBusy && undoManager != nullptr && undoManager->canRedo());
        break;
    }
    default:
        juce::JUCEApplication::getCommandInfo(commandID, result);
        break;
    }
}

bool ApplicationBase::perform(const InvocationInfo& info)
{
    switch (info.commandID)
    {
    case ShowMainWindow:
        if (mMainWindow != nullptr)
            mMainWindow->toFront(true);
        return true;
    case OpenOnlineManual:
    {
        const juce::String url = GetDocumentationURL();
        // The translation table maps English manual addresses to the Japanese manuals.
        if (url.isNotEmpty())
            JuceUtil::LaunchInDefaultBrowser(juce::translate(url, url));
        return true;
    }
    case ShowAbout:
    {
        if (mAboutComponent == nullptr)
            return true;
        mAboutComponent->setSize(600, 400);
        juce::DialogWindow::LaunchOptions options;
        options.content.setNonOwned(mAboutComponent.get());
        options.dialogTitle = "About " + getApplicationName();
        options.dialogBackgroundColour = CommonLookAndFeel::BackgroundColor;
        options.resizable = false;
        // One About dialog at a time: a second request brings the open one forward.
        if (auto* open = mAboutDialog.getComponent())
            open->toFront(true);
        else
            mAboutDialog = options.launchAsync();
        return true;
    }
    case CheckForUpdates:
        CheckForUpdate({}, true);
        return true;
    case juce::StandardApplicationCommandIDs::quit:
        systemRequestedQuit();
        return true;
    case juce::StandardApplicationCommandIDs::undo:
        if (mContext->mUndoManager != nullptr)
            mContext->mUndoManager->undo();
        return true;
    case juce::StandardApplicationCommandIDs::redo:
        if (mContext->mUndoManager != nullptr)
            mContext->mUndoManager->redo();
        return true;
    default:
        return false;
    }
}

// --- Hooks --------------------------------------------------------------------------------

void ApplicationBase::ShowNewVersionDialog(juce::String, juce::String) {}

bool ApplicationBase::AllowResizeMainWindow()
{
    return true;
}

bool ApplicationBase::HasPreferencesMenu()
{
    return false;
}

bool ApplicationBase::HasCheckForUpdates()
{
    return true;
}

juce::String ApplicationBase::GetDocumentationURL()
{
    return {};
}

bool ApplicationBase::HasHelpCenter() const
{
    return true;
}

void ApplicationBase::HandleMainMenuCommand(int) {}

void ApplicationBase::CheckForUpdate(juce::String declinedVersion, bool isManualCheck)
{
    // One check at a time: a request while a check runs is dropped, a manual one too.
    if (mVersionChecker != nullptr && mVersionChecker->isThreadRunning())
        return;

    juce::WeakReference<ApplicationBase> weakThis(this);
    mVersionChecker = std::make_unique<VersionChecker>(
        mContext.get(), isManualCheck, declinedVersion,
        [weakThis](juce::String version, juce::String url) {
            if (weakThis != nullptr)
                weakThis->ShowNewVersionDialog(version, url);
        },
        GetUpdateFeedAddress());
    mVersionChecker->startThread();
}

juce::String ApplicationBase::GetUpdateFeedAddress()
{
    return VersionChecker::GetDefaultFeedAddress();
}

// --- Menus --------------------------------------------------------------------------------

void ApplicationBase::CreateMenu(juce::PopupMenu& menu, const juce::String& menuName)
{
    if (menuName == juce::translate("File"))
        CreateFileMenu(menu);
    else if (menuName == juce::translate("Help"))
        CreateHelpMenu(menu);
}

void ApplicationBase::CreateFileMenu(juce::PopupMenu&) {}

void ApplicationBase::CreateHelpMenu(juce::PopupMenu& menu)
{
    auto* commandManager = mContext->mCommandManager.get();
    if (HasCheckForUpdates())
        menu.addCommandItem(commandManager, CheckForUpdates);
    if (GetDocumentationURL().isNotEmpty())
        menu.addCommandItem(commandManager, OpenOnlineManual);
    if (HasHelpCenter())
        menu.addItem(juce::translate("Open Help Center"), [] { JuceUtil::LaunchInDefaultBrowser(PELVANA_SUPPORT_URL); });
}
} // namespace Calliven::Common
