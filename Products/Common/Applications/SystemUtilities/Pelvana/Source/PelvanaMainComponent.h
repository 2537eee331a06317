// The restore utility's window content: the logo header over two pages that share the area
// below it, the product selection page and the USB boot install page, of which one is visible
// at a time, and the new-version dialog. A confirmed selection switches to the install page;
// the install page's finish switches back to the list. Message thread only.
#pragma once

#include "ProjectConfig.h"
#include "VersionSelectionDownloaderComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Calliven::Common
{
class ApplicationContext;
class NewVersionDialog;
class UpdaterHeaderComponent;
class UsbBootComponent;

class PelvanaMainComponent : public juce::Component, public juce::AsyncUpdater
{
public:
    class SelectProductComponent;

    /** Builds header, selection page (which starts the product-list download from
        productListAddress), new-version dialog and the hidden install page, and takes the size
        800 x 710. Message thread. */
    explicit PelvanaMainComponent(ApplicationContext* context,
                                  juce::String productListAddress = PELVANA_PRODUCT_INFO_URL);
    ~PelvanaMainComponent() override;

    /** The header takes the top min(height, 66) pixels; both pages and the dialog the rest. */
    void resized() override;

    /** Back to the list: header lines emptied, selection page shown (rows and selection
        kept), install page hidden. Message thread, after the install page's finish. */
    void handleAsyncUpdate() override;

    /** Shows the new-version dialog over this component. Message thread. */
    void ShowNewVersionDialog(const juce::String& version, const juce::String& url);

    ApplicationContext* mContext;
    std::unique_ptr<UpdaterHeaderComponent> mHeader;
    std::unique_ptr<UsbBootComponent> mInstallPage;
    std::unique_ptr<SelectProductComponent> mSelectPage;
    std::unique_ptr<NewVersionDialog> mNewVersionDialog;

private:
    JUCE_DECLARE_NON_COPYABLE(PelvanaMainComponent)
};

/** The first page: every version of every product of the product list, then the row
    "Previously saved file"; titles for each load status; Quit; and the confirmed hand-over of
    the image bytes to the install page. */
class PelvanaMainComponent::SelectProductComponent : public VersionSelectionDownloaderComponent
{
public:
    class ProductModel;

    /** Builds the page on the base (which starts the product-list thread) and turns the Back
        button into Quit. Message thread. */
    SelectProductComponent(ApplicationContext* context, PelvanaMainComponent* mainComponent,
                           const juce::String& productListAddress);

    /** The rows: when the list loaded, each product in ascending name order with its versions
        newest first; then, in every load status, the saved-file row. Then the base's refresh
        (title, list rebuilt, no selection). Message thread. */
    void Refresh() override;

    /** Asks for confirmation; on OK switches to the install page and launches it with the
        bytes of mDownloadData (not copied: they stay here until the next download or load).
        Message thread. */
    void StartInstall() override;

    juce::String GetTitleStringForLoadStatus(ProductVersionInfo::LoadStatus status) const override;

    /** The saved-file row: version TRANS("Previously saved file"), all else empty. */
    static ProductVersionInfo::VersionInfo GetSavedFileRow();

    /** What Quit does: asks the running application to quit, as the menu's quit command does. */
    std::function<void()> mOnQuit;

    /** When set, answers in place of the saved-file chooser (a headless caller); returns
        juce::File() for a cancel. */
    std::function<juce::File(const juce::File& startFolder)> mOnChooseSavedFile;
    /** When set, answers in place of Save's folder chooser; returns juce::File() for a cancel. */
    std::function<juce::File(const juce::File& startFolder)> mOnChooseSaveFolder;

protected:
    /** The "Confirm Product" warning box, synchronous; true for OK. */
    virtual bool HandleConfirmProduct();
    juce::File HandleChooseSavedFile(const juce::File& startFolder) override;
    juce::File HandleChooseSaveFolder(const juce::File& startFolder) override;

private:
    PelvanaMainComponent* mMainComponent;
};

class PelvanaMainComponent::SelectProductComponent::ProductModel : public VersionSelectionDownloaderComponent::VersionModel
{
public:
    /** Product and version separated by a blank; the saved-file row's text translated. */
    juce::String GetTitleForVersionInfo(const ProductVersionInfo::VersionInfo& info) const override;
};
} // namespace Calliven::Common
