// The install page of the USB boot restore: on top of the framework's install page it shows
// the instrument's instructions, the picture from the restore image and the products the
// image is for (ticked, green) and not for (struck through, red), lays out its three
// screens, and relabels Cancel as "Done" at the end. Its worker validates the image and
// then runs the installation procedure (USB boot, write, verify, unmount).
#pragma once

#include "Restore/InstallProcedure.h"
#include "Restore/RestoreImageValidation.h"
#include "UpdaterInstallComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Calliven::Common
{
class TintedImageComponent;

class UsbBootComponent : public UpdaterInstallComponentBase, public RestoreImageTarget
{
public:
    /** The worker: validation of the restore image, then the installation procedure. */
    class InstallContentThread : public UpdaterThread
    {
    public:
        InstallContentThread(ApplicationContext* context, UsbBootComponent* page);
        juce::String DoValidateZipFile(juce::ZipFile& image) override;
        juce::String DoInstall(juce::ZipFile& image) override;

    private:
        UsbBootComponent* mPage;
    };

    /** The boxed product names: compatible ones with a green tick, others struck through. */
    class CompatibleProductListComponent : public juce::Component
    {
    public:
        class BoxedItem : public juce::Component
        {
        public:
            BoxedItem(const juce::String& text, bool isCompatible);
            void paint(juce::Graphics& g) override;

            juce::String mText;
            bool mIsCompatible;
        };

        static const juce::Colour BrightGreenColor;

        CompatibleProductListComponent();
        ~CompatibleProductListComponent() override;

        /** Message thread. Replaces all items and ticks, then lays them out. */
        void SetProducts(const juce::StringArray& compatible, const juce::StringArray& incompatible);
        void resized() override;

        juce::OwnedArray<BoxedItem> mCompatibleItems;
        juce::OwnedArray<BoxedItem> mIncompatibleItems;
        juce::OwnedArray<TintedImageComponent> mTickImages;
    };

    /** Message thread. Builds the page named TRANS("Pelvana") with its worker. */
    UsbBootComponent(ApplicationContext* context, UpdaterHeaderComponent* header);
    /** Stops a running worker before the page's own members go. */
    ~UsbBootComponent() override;

    /** Message thread. Stops the device search and any other step at its next abort poll. */
    void CancelIfRunning() override;
    void HandlePendingStateChange() override;
    void resized() override;

    // RestoreImageTarget: called by the validation on the worker thread.
    void SetVersionToInstall(const juce::String& version) override;
    void SetDeviceName(const juce::String& name) override;
    void SetInstructions(const juce::String& startInstructions, const juce::String& completionInstructions) override;
    /** Any thread. Appends the comma-separated names that are not yet listed. */
    void AddIncompatibleProducts(const juce::String& commaSeparatedNames) override;
    void SetInstructionsPicture(const juce::Image& picture) override;

    /** Any thread. Empties the incompatible list (the selection page, before each install). */
    void ClearIncompatibleProducts();
    juce::StringArray GetIncompatibleProducts() const;

    /** Message thread. Hides the instructions, the picture and the product lists (the
        selection page, before each install). */
    void HideInstructions();

    /** Message thread. A quit (menu, window close) while the installation writes to the
        instrument (DeviceFound, where it can no longer be cancelled) must not cut it short:
        then the page says that it quits when the installation has ended, keeps `quit`, calls
        it once the state becomes InstallComplete or InstallFailed, and returns true. In every
        other state it returns false and the caller quits at once. */
    bool QuitWhenInstallEnds(std::function<void()> quit);

    /** Message thread, while no worker runs. The installation run after Start; the default
        (also for an empty procedure) is RunUsbBootInstall with the embedded boot files, the
        kernel's mount table and the privileged unmount. */
    void SetInstallProcedure(InstallProcedure procedure);

    juce::TextEditor& GetInstructionsEditor() const noexcept { return *mInstructionsEditor; }
    juce::Label& GetQuitNotice() const noexcept { return *mQuitNotice; }
    juce::ImageComponent& GetInstructionsImage() const noexcept { return *mInstructionsImage; }
    CompatibleProductListComponent& GetCompatibleProductList() const noexcept { return *mCompatibleProductList; }

private:
    std::unique_ptr<juce::TextEditor> mInstructionsEditor;
    std::unique_ptr<juce::ImageComponent> mInstructionsImage;
    std::unique_ptr<CompatibleProductListComponent> mCompatibleProductList;
    std::unique_ptr<juce::Label> mQuitNotice;
    std::function<void()> mQuitWhenInstallEnds;
    // Written by the worker during validation, read on the message thread; guarded by
    // mContentLock.
    mutable std::mutex mContentLock;
    juce::Image mInstructionsPicture;
    juce::String mStartInstructions;
    juce::String mCompletionInstructions;
    juce::StringArray mIncompatibleProducts;
    InstallProcedure mInstallProcedure;
};
} // namespace Calliven::Common
