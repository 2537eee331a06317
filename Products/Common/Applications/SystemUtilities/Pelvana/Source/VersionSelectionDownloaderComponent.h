// The page on which the user picks what to restore: a titled list of product versions with
// Select, Save and Back. It runs the product-list thread, downloads the chosen version's image
// (or loads a saved image from disk) for the install, or downloads it into a folder the user
// picks. A product page derives from it, fills the rows, names the titles and performs the
// install. Message thread only, apart from the product-list, download and image-file threads,
// which hand their results over through this page's asynchronous update and a weak reference.
#pragma once

#include "DownloaderWithProgress.h"
#include "Restore/ProductVersionInfo.h"
#include "UpdaterSelectionComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class ApplicationContext;

class VersionSelectionDownloaderComponent : public UpdaterSelectionComponentBase,
                                            public DownloaderWithProgress,
                                            public juce::AsyncUpdater
{
public:
    class VersionModel;

    /** Builds the page over model (owned) and starts the product-list thread on listAddress.
        context gives the user settings ("LastUsedFolder"); dialogParent carries the message
        boxes. Message thread. */
    VersionSelectionDownloaderComponent(ApplicationContext* context, juce::Component* dialogParent,
                                        VersionModel* model, juce::String title, juce::String listAddress,
                                        juce::String rootElementName, juce::String entryElementName,
                                        int numVisibleRows);

    /** Stops the product-list thread and a download or file operation (each ends when asked;
        a stopped save leaves no file). */
    ~VersionSelectionDownloaderComponent() override;

    /** Title from the load status, then the list rebuilt with no selection. A page that fills
        the rows does so first and then calls this. */
    void Refresh() override;

    /** After a successful download or read of a saved file: a read remembers the file's
        folder ("LastUsedFolder") and, like an install download, goes to StartInstall; a
        download for Save is written into the chosen folder on the file worker (or "Save File
        Failed" shown at once when the address names no file there). */
    void NotifyDownloadComplete() override;

    /** The end of Save's write: "File Saved" or "Save File Failed". */
    void NotifyFileWritten(const juce::File& target, bool written) override;

    /** A saved file that was refused or could not be read: "Load File Failed" with message,
        attached to the dialog parent; the page stays as it was. */
    void NotifyFileReadFailed(const juce::String& message) override;

    /** The image to install is in mDownloadData. */
    virtual void StartInstall() = 0;

    /** The page title for a load status of the product list. */
    virtual juce::String GetTitleStringForLoadStatus(ProductVersionInfo::LoadStatus status) const = 0;

    void handleAsyncUpdate() override;
    void resized() override;

    /** The Select and Save actions (the buttons' clicks). Message thread. */
    void SelectAction();
    void SaveAction();

    /** The popup title of a version: its product without every "Vell ", a blank, its version. */
    static juce::String GetDownloadTitle(const ProductVersionInfo::VersionInfo& version);

    ApplicationContext* mApplicationContext;
    juce::Component* mDialogParent;
    std::unique_ptr<juce::TextButton> mBackButton;
    std::unique_ptr<juce::TextButton> mSaveButton;
    /** The folder Save chose; juce::File() while the download is for an install. */
    juce::File mSaveFolder;
    /** The saved file being read for an install; juce::File() otherwise. */
    juce::File mLoadedFile;
    std::unique_ptr<ProductVersionInfo> mProductVersionInfo;

protected:
    /** The file choosers, modal on the message thread. Each returns juce::File() when the user
        cancels. Hooks so that a headless caller can answer in place of the user. */
    virtual juce::File HandleChooseSavedFile(const juce::File& startFolder);
    virtual juce::File HandleChooseSaveFolder(const juce::File& startFolder);

    /** "LastUsedFolder" of the user settings, the Documents folder when it is missing. */
    juce::File GetLastUsedFolder() const;
    void SetLastUsedFolder(const juce::String& path);

private:
    VersionModel& GetVersionModel() const;
    void LoadSavedFile();
    void ShowSaveResult(const juce::String& shownPath, bool saved);
    void StartDownloadOfSelection();

    JUCE_DECLARE_NON_COPYABLE(VersionSelectionDownloaderComponent)
};

/** The list model: the rows (filled by the product page), the current selection, and one row
    component per visible row with a title and a "Release notes" link. */
class VersionSelectionDownloaderComponent::VersionModel : public juce::ListBoxModel
{
public:
    class Row;

    explicit VersionModel(VersionSelectionDownloaderComponent* owner = nullptr);
    ~VersionModel() override;

    int getNumRows() override;
    void paintListBoxItem(int rowNumber, juce::Graphics& g, int width, int height, bool rowIsSelected) override;
    juce::Component* refreshComponentForRow(int rowNumber, bool isRowSelected,
                                            juce::Component* existingComponentToUpdate) override;
    void listBoxItemDoubleClicked(int row, const juce::MouseEvent& event) override;
    void selectedRowsChanged(int lastRowSelected) override;

    /** The row's title; the version here. */
    virtual juce::String GetTitleForVersionInfo(const ProductVersionInfo::VersionInfo& info) const;

    /** The record of a row; the empty record beyond the rows. */
    ProductVersionInfo::VersionInfo GetRow(int row) const;

    juce::Array<ProductVersionInfo::VersionInfo> mRows;
    ProductVersionInfo::VersionInfo mSelectedVersion;
    VersionSelectionDownloaderComponent* mOwner;
};

class VersionSelectionDownloaderComponent::VersionModel::Row : public juce::Component
{
public:
    Row(VersionModel& model, int row);
    void resized() override;

    /** Shows the record of row: its title, and the link when it has release notes (never on
        the "Previously saved file" row). */
    void UpdateRow(int row);

    VersionModel& mModel;
    juce::Label mTitle;
    juce::HyperlinkButton mReleaseNotes;
    int mLinkWidth;
    juce::String mReleaseNotesUrl;
};
} // namespace Calliven::Common
