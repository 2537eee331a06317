// The version selection and download page; see VersionSelectionDownloaderComponent.h.
#include "VersionSelectionDownloaderComponent.h"

#include "ApplicationContext.h"
#include "CommonLookAndFeel.h"
#include "LinkOpener.h"
#include "Restore/SavedImageFile.h"

namespace Calliven::Common
{
namespace
{
// Offers a product's versions for download, saving or installation, and takes an image from disk
// as well. A loader thread fetches the list and triggers an async update, which refreshes the page
// on the message thread; the model then keeps the selected record and switches the buttons. Select
// and Save record their intent in mSaveFolder and mLoadedFile before they start a transfer.
// NotifyDownloadComplete reads these two fields to choose between installing and writing a file,
// so they must be set before the start.
juce::String GetSavedFileRowVersion()
{
    // The row for a local file is recognised by this translated text, not by its index. Selection,
    // button states and the release notes link compare against it, so such a row has to carry
    // exactly this string as its version.
    return TRANS("Previously saved file");
}
} // namespace

VersionSelectionDownloaderComponent::VersionSelectionDownloaderComponent(
    ApplicationContext* context, juce::Component* dialogParent, VersionModel* model, juce::String title,
    juce::String listAddress, juce::String rootElementName, juce::String entryElementName, int numVisibleRows)
    : UpdaterSelectionComponentBase(model, title, numVisibleRows), mApplicationContext(context),
      mDialogParent(dialogParent)
{
    // A model may be created before its page exists and gets its owner here. The base class
    // already owns the model, and it must not be null.
    model->mOwner = this;

    mProductVersionInfo = std::make_unique<ProductVersionInfo>(listAddress, rootElementName, entryElementName);
    // Set before the thread starts, so that a fast load cannot finish without a callback. It
    // touches no widget and just posts the update.
    mProductVersionInfo->mOnLoadFinished = [this](bool) { triggerAsyncUpdate(); };
    // The thread may finish while the constructor is still running. The posted update waits for
    // the message thread, so Refresh finds the page complete.
    mProductVersionInfo->startThread();

    mBackButton = std::make_unique<juce::TextButton>(TRANS("Back"));
    addAndMakeVisible(*mBackButton);
    mSaveButton = std::make_unique<juce::TextButton>(TRANS("Save"));
    mSaveButton->setEnabled(false);
    mSaveButton->onClick = [this] { SaveAction(); };
    addAndMakeVisible(*mSaveButton);
    mSelectButton->onClick = [this] { SelectAction(); };
}

VersionSelectionDownloaderComponent::~VersionSelectionDownloaderComponent()
{
    mProductVersionInfo->Stop(); // waits for the parse too: the thread writes into the object
    StopDownload();
    mProductVersionInfo.reset();
    mSaveFolder = juce::File();
    mSaveButton.reset();
    mBackButton.reset();
    // Comes after the loader has stopped, when no new update can be triggered from it; an update
    // still queued is dropped here.
    cancelPendingUpdate();
}

VersionSelectionDownloaderComponent::VersionModel& VersionSelectionDownloaderComponent::GetVersionModel() const
{
    // The cast holds because the constructor accepts nothing but a VersionModel; replacing mModel
    // by another kind of model would break it.
    return *static_cast<VersionModel*>(mModel.get());
}

void VersionSelectionDownloaderComponent::Refresh()
{
    // The title doubles as the status line of the load, so it is derived from the loader's status
    // on each refresh.
    mTitleLabel->setText(GetTitleStringForLoadStatus(mProductVersionInfo->mLoadStatus.load()),
                         juce::dontSendNotification);
    UpdaterSelectionComponentBase::Refresh();
}

void VersionSelectionDownloaderComponent::handleAsyncUpdate()
{
    Refresh();
}

void VersionSelectionDownloaderComponent::resized()
{
    // Repeats the base layout instead of calling it, because three buttons share the row under the
    // list.
    const auto list = LayOutTitleAndList();
    const int y = list.getBottom() + 20;
    const int height = juce::jlimit(0, juce::jmax(0, getHeight() - y), 25);
    const int listWidth = list.getWidth();
    // Select gets its width first and Back what remains: a list 150 wide gives them 100 and 50.
    const int selectWidth = juce::jmin(listWidth, 100);
    const int backWidth = juce::jmin(listWidth - selectWidth, 100);

    mSelectButton->setBounds(list.getRight() - selectWidth, y, selectWidth, height);
    mBackButton->setBounds(list.getX(), y, backWidth, height);
    // Centres Save between the other two. For a list 540 wide at x 130 the free space is 540 - 100
    // - 100 - 100 = 240, half of it goes to the left, and Save starts at 130 + 100 + 120 = 350.
    mSaveButton->setBounds(list.getX() + backWidth + (listWidth - selectWidth - backWidth - 100) / 2, y, 100, height);
}

juce::String VersionSelectionDownloaderComponent::GetDownloadTitle(const ProductVersionInfo::VersionInfo& version)
{
    return version.product.replace("Vell ", "") + " " + version.version;
}

juce::File VersionSelectionDownloaderComponent::GetLastUsedFolder() const
{
    const auto documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getFullPathName();
    // Without a context, without settings or without a stored value the documents folder is the
    // starting point.
    auto* settings = mApplicationContext != nullptr ? mApplicationContext->GetUserSettings() : nullptr;
    const auto path = settings != nullptr ? settings->getValue(SettingsKeys::LastUsedFolder, documents) : documents;
    // The setting is a text the user's file may hold anything in; only an absolute path is a folder.
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File(documents);
}

void VersionSelectionDownloaderComponent::SetLastUsedFolder(const juce::String& path)
{
    if (auto* settings = mApplicationContext != nullptr ? mApplicationContext->GetUserSettings() : nullptr)
        settings->setValue(SettingsKeys::LastUsedFolder, path);
}

juce::File VersionSelectionDownloaderComponent::HandleChooseSavedFile(const juce::File& startFolder)
{
    juce::FileChooser chooser(TRANS("Choose Previously Saved File"), startFolder, "*.zip", true, false, this);
    // An empty File stands for a cancelled dialog; the callers test for it before they change any
    // field. HandleChooseSaveFolder follows the same rule.
    return chooser.browseForFileToOpen() ? chooser.getResult() : juce::File();
}

juce::File VersionSelectionDownloaderComponent::HandleChooseSaveFolder(const juce::File& startFolder)
{
    juce::FileChooser chooser(TRANS("Choose Folder To Save Image"), startFolder, {}, true, false, this);
    return chooser.browseForDirectory() ? chooser.getResult() : juce::File();
}

void VersionSelectionDownloaderComponent::SelectAction()
{
    // This row has no download behind it, so Select opens a file chooser instead.
    if (GetVersionModel().mSelectedVersion.version == GetSavedFileRowVersion())
    {
        LoadSavedFile();
        return;
    }
    // Both fields are cleared because a folder left from an earlier Save would make
    // NotifyDownloadComplete write this download to disk instead of installing it.
    mSaveFolder = juce::File();
    mLoadedFile = juce::File();
    StartDownloadOfSelection();
}

void VersionSelectionDownloaderComponent::SaveAction()
{
    const auto folder = HandleChooseSaveFolder(GetLastUsedFolder());
    // Cancelling leaves the fields as they were and starts nothing.
    if (folder == juce::File())
        return;
    mSaveFolder = folder;
    mLoadedFile = juce::File();
    StartDownloadOfSelection();
}

void VersionSelectionDownloaderComponent::StartDownloadOfSelection()
{
    const auto& selected = GetVersionModel().mSelectedVersion;
    StartDownload(this, GetDownloadTitle(selected), selected.url);
}

void VersionSelectionDownloaderComponent::LoadSavedFile()
{
    const auto file = HandleChooseSavedFile(GetLastUsedFolder());
    if (file == juce::File())
        return;

    // Read on the file worker behind the popup; a file that cannot be an image is refused at once.
    mSaveFolder = juce::File();
    // Marks the coming completion as a file read, so NotifyDownloadComplete remembers the folder
    // and installs.
    mLoadedFile = file;
    StartFileRead(this, file.getFileName(), file);
}

// Called when a download or a file read has ended well. A loaded file is checked first, then an
// empty save folder; both lead to an installation. What remains is a Save, which writes the image
// and does not install.
void VersionSelectionDownloaderComponent::NotifyDownloadComplete()
{
    if (mLoadedFile != juce::File())
    {
        // Keeps the folder part: "/data/images/one.zip" is stored as "/data/images", the start of
        // the next file dialog.
        SetLastUsedFolder(mLoadedFile.getFullPathName().upToLastOccurrenceOf("/", false, false));
        // Cleared before the installation starts, so a later completion is not taken for this
        // file.
        mLoadedFile = juce::File();
        StartInstall();
        return;
    }
    if (mSaveFolder.getFullPathName().equalsIgnoreCase(juce::File().getFullPathName()))
    {
        StartInstall();
        return;
    }

    // The name comes from the remote address: only a plain name inside the chosen folder is used.
    const auto& selected = GetVersionModel().mSelectedVersion;
    const auto target = SavedImageFile::GetSaveTarget(mSaveFolder, selected.url);
    // An empty target means that the address gave no usable name; the failure is reported and
    // nothing is written.
    if (target == juce::File())
    {
        ShowSaveResult(mSaveFolder.getFullPathName() + "/" + SavedImageFile::GetFileNameForAddress(selected.url),
                       false);
        return;
    }
    // Written on the file worker behind the popup; a quit or Cancel meanwhile leaves no file.
    StartFileWrite(this, GetDownloadTitle(selected), target);
}

void VersionSelectionDownloaderComponent::NotifyFileWritten(const juce::File& target, bool written)
{
    ShowSaveResult(target.getFullPathName(), written);
}

void VersionSelectionDownloaderComponent::NotifyFileReadFailed(const juce::String& message)
{
    // The read has ended without a completion, so the mark set by LoadSavedFile is taken back
    // here.
    mLoadedFile = juce::File();
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, TRANS("Load File Failed"), message, {},
                                           mDialogParent, juce::ModalCallbackFunction::create([](int) {}));
}

void VersionSelectionDownloaderComponent::ShowSaveResult(const juce::String& shownPath, bool saved)
{
    if (saved)
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, TRANS("File Saved"),
                                               TRANS("File saved at") + " " + shownPath, {}, mDialogParent,
                                               juce::ModalCallbackFunction::create([](int) {}));
    else
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, TRANS("Save File Failed"),
                                               TRANS("Unable to save file at") + " " + shownPath, {}, mDialogParent,
                                               juce::ModalCallbackFunction::create([](int) {}));
}

VersionSelectionDownloaderComponent::VersionModel::VersionModel(VersionSelectionDownloaderComponent* owner)
    : mOwner(owner)
{
}

VersionSelectionDownloaderComponent::VersionModel::~VersionModel() = default;

int VersionSelectionDownloaderComponent::VersionModel::getNumRows()
{
    return mRows.size();
}

ProductVersionInfo::VersionInfo VersionSelectionDownloaderComponent::VersionModel::GetRow(int row) const
{
    // A row outside the list, -1 included, gives an empty record, so callers need no range check
    // of their own.
    return juce::isPositiveAndBelow(row, mRows.size()) ? mRows.getReference(row) : ProductVersionInfo::VersionInfo{};
}

void VersionSelectionDownloaderComponent::VersionModel::paintListBoxItem(int rowNumber, juce::Graphics& g, int width,
                                                                         int height, bool rowIsSelected)
{
    // JUCE may ask for row numbers past the last row, to fill the empty part of the list.
    if (rowNumber >= getNumRows() || mOwner == nullptr)
        return;
    if (auto* lookAndFeel = dynamic_cast<CommonLookAndFeel*>(&mOwner->getLookAndFeel()))
        lookAndFeel->PaintLibrarianListRowBackground(g, rowNumber, width, height, rowIsSelected);
}

// The list hands over the old component and takes over the returned one. A Row is reused with new
// content; any other component is deleted here, since nobody else would do it, and deleting null
// does nothing.
juce::Component* VersionSelectionDownloaderComponent::VersionModel::refreshComponentForRow(
    int rowNumber, bool, juce::Component* existingComponentToUpdate)
{
    if (auto* row = dynamic_cast<Row*>(existingComponentToUpdate))
    {
        row->UpdateRow(rowNumber);
        return row;
    }
    delete existingComponentToUpdate;
    return new Row(*this, rowNumber);
}

void VersionSelectionDownloaderComponent::VersionModel::listBoxItemDoubleClicked(int, const juce::MouseEvent&)
{
    if (mOwner != nullptr)
        mOwner->mSelectButton->triggerClick();
}

void VersionSelectionDownloaderComponent::VersionModel::selectedRowsChanged(int lastRowSelected)
{
    const bool isRow = juce::isPositiveAndBelow(lastRowSelected, getNumRows());
    // Keeps a copy of the record, or an empty one when nothing is selected, so the actions do not
    // depend on a row index.
    mSelectedVersion = isRow ? mRows.getReference(lastRowSelected) : ProductVersionInfo::VersionInfo{};
    if (mOwner == nullptr)
        return;
    mOwner->mSelectButton->setEnabled(isRow);
    // The saved file row can be selected but not saved: it stands for a file that is already on
    // disk.
    mOwner->mSaveButton->setEnabled(isRow && mSelectedVersion.version != GetSavedFileRowVersion());
}

juce::String VersionSelectionDownloaderComponent::VersionModel::GetTitleForVersionInfo(
    const ProductVersionInfo::VersionInfo& info) const
{
    return info.version;
}

VersionSelectionDownloaderComponent::VersionModel::Row::Row(VersionModel& model, int row)
    : mModel(model), mTitle("Title"), mReleaseNotes(TRANS("Release notes"), juce::URL())
{
    mTitle.setFont(CommonLookAndFeel::GetLocalizedFont(19.0f));
    // Clicks on the title pass through it, and the row's own setting below passes them on to the
    // list, which selects the row. The link button still gets its clicks.
    mTitle.setInterceptsMouseClicks(false, false);
    mReleaseNotes.setFont(CommonLookAndFeel::GetLocalizedFont(14.0f), false, juce::Justification::centredLeft);
    mLinkWidth = CommonLookAndFeel::GetLocalizedFont(14.0f).getStringWidth(TRANS("Release notes")) + 20;
    // The address comes from the product list: it opens through the platform's link opener
    // (no shell involved), never through the button's own launcher, so the button holds no URL.
    mReleaseNotes.onClick = [this] { Platform::OpenLinkInBrowser(mReleaseNotesUrl.toStdString()); };
    setInterceptsMouseClicks(false, true);
    addAndMakeVisible(mTitle);
    addChildComponent(mReleaseNotes);
    // Comes last because it fills the title and decides whether the link, added hidden, is shown.
    UpdateRow(row);
}

void VersionSelectionDownloaderComponent::VersionModel::Row::resized()
{
    auto area = getLocalBounds();
    mReleaseNotes.setBounds(area.removeFromRight(juce::jmin(mLinkWidth, area.getWidth())));
    // The link takes its width from the right first and the title gets 60 percent of the rest: in
    // a row 540 wide with a link of 120 that is 420 * 60 / 100 = 252.
    mTitle.setBounds(area.withWidth(area.getWidth() * 60 / 100));
}

// The list reuses rows for other records, so title, visibility and address are all overwritten; a
// field left out would show or open what belonged to the previous record.
void VersionSelectionDownloaderComponent::VersionModel::Row::UpdateRow(int row)
{
    const auto record = mModel.GetRow(row);
    mTitle.setText(mModel.GetTitleForVersionInfo(record), juce::dontSendNotification);
    mReleaseNotes.setVisible(record.version != GetSavedFileRowVersion() && record.releaseNotesUrl.isNotEmpty());
    mReleaseNotesUrl = record.releaseNotesUrl;
}
} // namespace Calliven::Common
