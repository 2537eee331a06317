// The restore utility's window content and its product selection page; see
// PelvanaMainComponent.h.
#include "PelvanaMainComponent.h"

#include "ApplicationContext.h"
#include "NewVersionDialog.h"
#include "UpdaterHeaderComponent.h"
#include "UsbBootComponent.h"

namespace Calliven::Common
{
namespace
{
constexpr int HeaderHeight = 66;
} // namespace

PelvanaMainComponent::PelvanaMainComponent(ApplicationContext* context, juce::String productListAddress)
    : mContext(context)
{
    mHeader = std::make_unique<UpdaterHeaderComponent>();
    addAndMakeVisible(*mHeader);

    mSelectPage = std::make_unique<SelectProductComponent>(context, this, productListAddress);
    addAndMakeVisible(*mSelectPage);

    // Not a child until it is shown; it attaches itself over this component then.
    mNewVersionDialog = std::make_unique<NewVersionDialog>(context, TRANS("Update Available"), juce::Font(15.0f),
                                                           juce::Justification::centredLeft);

    mInstallPage = std::make_unique<UsbBootComponent>(context, mHeader.get());
    addChildComponent(*mInstallPage);
    // The finish may come from a button handler of the page itself, so the switch waits for
    // the next turn of the message loop; two finishes before it give one return.
    mInstallPage->mOnFinished = [this](bool) { triggerAsyncUpdate(); };

    setSize(800, 710);
}

PelvanaMainComponent::~PelvanaMainComponent()
{
    cancelPendingUpdate();
    // The install page reads the selection page's bytes: stop its worker before they go.
    mInstallPage->StopWorker();
    mNewVersionDialog.reset();
    mSelectPage.reset();
    mInstallPage.reset();
    mHeader.reset();
}

void PelvanaMainComponent::resized()
{
    const int headerHeight = juce::jmin(getHeight(), HeaderHeight);
    mHeader->setBounds(0, 0, getWidth(), headerHeight);
    const juce::Rectangle<int> pageArea(0, headerHeight, getWidth(), getHeight() - headerHeight);
    mInstallPage->setBounds(pageArea);
    mSelectPage->setBounds(pageArea);
    mNewVersionDialog->setBounds(pageArea);
}

void PelvanaMainComponent::handleAsyncUpdate()
{
    // Cancel only asks the worker to stop; it must have let go of the selection page's bytes
    // before the user can start the next download or load, which replaces them.
    mInstallPage->StopWorker();
    mHeader->SetDeviceName({});
    mHeader->SetVersionToInstall({});
    mSelectPage->setVisible(true);
    mInstallPage->setVisible(false);
}

void PelvanaMainComponent::ShowNewVersionDialog(const juce::String& version, const juce::String& url)
{
    mNewVersionDialog->setBounds(mSelectPage->getBounds());
    mNewVersionDialog->ShowInDialogBox(this, version, url);
}

// --- Product selection page ---------------------------------------------------------------

PelvanaMainComponent::SelectProductComponent::SelectProductComponent(ApplicationContext* context,
                                                                     PelvanaMainComponent* mainComponent,
                                                                     const juce::String& productListAddress)
    : VersionSelectionDownloaderComponent(context, mainComponent, new ProductModel(),
                                          TRANS("Waiting for product info download..."), productListAddress,
                                          "ProductVersionInfo", "UsbBootVersionInfo", 10),
      mOnQuit([] {
          if (auto* application = juce::JUCEApplicationBase::getInstance())
              application->systemRequestedQuit();
      }),
      mMainComponent(mainComponent)
{
    mBackButton->setButtonText(TRANS("Quit"));
    mBackButton->onClick = [this] {
        if (mOnQuit)
            mOnQuit();
    };
}

ProductVersionInfo::VersionInfo PelvanaMainComponent::SelectProductComponent::GetSavedFileRow()
{
    ProductVersionInfo::VersionInfo row;
    row.version = TRANS("Previously saved file");
    return row;
}

juce::String PelvanaMainComponent::SelectProductComponent::GetTitleStringForLoadStatus(
    ProductVersionInfo::LoadStatus status) const
{
    switch (status)
    {
    case ProductVersionInfo::Loading:
        return TRANS("Waiting for product info download...");
    case ProductVersionInfo::Failed:
        return TRANS("Failed to download product info.") + "\n" + TRANS("Check your internet connection.");
    case ProductVersionInfo::Loaded:
    default:
        return TRANS("Select product");
    }
}

void PelvanaMainComponent::SelectProductComponent::Refresh()
{
    juce::Array<ProductVersionInfo::VersionInfo> rows;
    // The base calls this only after the product-list thread has finished, so its products
    // are no longer written. Products come in ascending name order; each keeps its versions
    // newest first, as the list stores them.
    if (mProductVersionInfo->mLoadStatus.load() == ProductVersionInfo::Loaded)
        for (const auto& [product, versions] : mProductVersionInfo->mProducts)
            rows.addArray(versions);
    rows.add(GetSavedFileRow());

    auto& model = *static_cast<ProductModel*>(mModel.get());
    model.mRows = std::move(rows);
    VersionSelectionDownloaderComponent::Refresh();
}

bool PelvanaMainComponent::SelectProductComponent::HandleConfirmProduct()
{
    return juce::AlertWindow::showOkCancelBox(
        juce::MessageBoxIconType::WarningIcon, TRANS("Confirm Product"),
        TRANS("WARNING: make sure the the product you have selected matches the hardware you intend to update. "
              "Selecting the incorrect device can damage your hardware."),
        {}, {}, nullptr, nullptr);
}

juce::File PelvanaMainComponent::SelectProductComponent::HandleChooseSavedFile(const juce::File& startFolder)
{
    if (mOnChooseSavedFile)
        return mOnChooseSavedFile(startFolder);
    return VersionSelectionDownloaderComponent::HandleChooseSavedFile(startFolder);
}

juce::File PelvanaMainComponent::SelectProductComponent::HandleChooseSaveFolder(const juce::File& startFolder)
{
    if (mOnChooseSaveFolder)
        return mOnChooseSaveFolder(startFolder);
    return VersionSelectionDownloaderComponent::HandleChooseSaveFolder(startFolder);
}

void PelvanaMainComponent::SelectProductComponent::StartInstall()
{
    if (mDownloadData == nullptr || !HandleConfirmProduct())
        return;

    auto& installPage = *mMainComponent->mInstallPage;
    setVisible(false);
    installPage.setVisible(true);

    installPage.ClearIncompatibleProducts();
    const auto& selected = static_cast<ProductModel*>(mModel.get())->mSelectedVersion;
    if (selected.incompatibleProducts.isNotEmpty())
        installPage.AddIncompatibleProducts(selected.incompatibleProducts);

    mMainComponent->mHeader->SetDeviceName({});
    mMainComponent->mHeader->SetVersionToInstall({});
    installPage.HideInstructions();
    installPage.Launch(static_cast<const char*>(mDownloadData->getData()), int64_t(mDownloadData->getSize()));
}

juce::String PelvanaMainComponent::SelectProductComponent::ProductModel::GetTitleForVersionInfo(
    const ProductVersionInfo::VersionInfo& info) const
{
    if (info.version == TRANS("Previously saved file"))
        return juce::translate(info.version, info.version);
    return info.product + " " + info.version;
}
} // namespace Calliven::Common
