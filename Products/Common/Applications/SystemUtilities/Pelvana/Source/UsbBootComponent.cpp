// USB boot install page: validation target, state-dependent content and the three layouts.
#include "UsbBootComponent.h"

#include "AsyncLabel.h"
#include "CommonLookAndFeel.h"
#include "JuceUtil.h"
#include "ProgressBarComponent.h"
#include "Restore/UsbBootInstall.h"
#include "Resources/EmbeddedResources.h"
#include "TintedImageComponent.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Calliven::Common
{
namespace
{
/** Takes a slice of at most `height` pixels from the top of `area`. */
juce::Rectangle<int> Slice(juce::Rectangle<int>& area, int height)
{
    // The area shrinks by what was taken, so slices that no longer fit come out short and then
    // empty instead of running past the bottom. From 30 pixels, three slices of 20 yield 20, 10
    // and 0.
    return area.removeFromTop(std::min(height, area.getHeight()));
}

/** A `width` x `height` rectangle at `x`, vertically centred in `slice`. */
juce::Rectangle<int> CentredIn(const juce::Rectangle<int>& slice, int x, int width, int height)
{
    return { x, slice.getY() + (slice.getHeight() - height) / 2, width, height };
}
} // namespace

//==============================================================================
UsbBootComponent::InstallContentThread::InstallContentThread(ApplicationContext* context, UsbBootComponent* page)
    : UpdaterThread(context, page), mPage(page)
{
}

// The page is passed as the RestoreImageTarget, so the validation hands its texts, names and
// picture straight to the page's setters on this worker thread. That is why those setters store
// under mContentLock and leave the widgets alone.
juce::String UsbBootComponent::InstallContentThread::DoValidateZipFile(juce::ZipFile& image)
{
    return ValidateRestoreImage(image, *this, *mPage, JuceUtil::IsJapaneseLanguage());
}

juce::String UsbBootComponent::InstallContentThread::DoInstall(juce::ZipFile& image)
{
    // mInstallProcedure is read here without a lock, which is why SetInstallProcedure may be
    // called only while no worker runs.
    return mPage->mInstallProcedure(image, *this);
}

//==============================================================================
const juce::Colour UsbBootComponent::CompatibleProductListComponent::BrightGreenColor { 0xff90ea83 };

UsbBootComponent::CompatibleProductListComponent::BoxedItem::BoxedItem(const juce::String& text, bool isCompatible)
    : mText(text), mIsCompatible(isCompatible)
{
}

void UsbBootComponent::CompatibleProductListComponent::BoxedItem::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.setColour(CommonLookAndFeel::TitleTextColor);
    g.setFont(CommonLookAndFeel::GetLocalizedFont(13.0f));
    g.drawText(mText, 0, 0, w, h, juce::Justification::centred, true);

    const juce::Colour red(0xffff0000);
    g.setColour(mIsCompatible ? BrightGreenColor : red);
    g.drawRect(0, 0, w, h, 1);

    // The strike runs from the top left to the bottom right corner, one pixel in: a 130 x 25 box
    // gets a line from (1, 1) to (129, 24). The lower bound of 2 keeps the end point from falling
    // below 1 in a collapsed box.
    if (!mIsCompatible)
    {
        g.setColour(red.withAlpha(juce::uint8(0xcc)));
        g.drawLine(1.0f, 1.0f, float(std::max(w, 2) - 1), float(std::max(h, 2) - 1));
    }
}

UsbBootComponent::CompatibleProductListComponent::CompatibleProductListComponent() = default;
UsbBootComponent::CompatibleProductListComponent::~CompatibleProductListComponent() = default;

void UsbBootComponent::CompatibleProductListComponent::SetProducts(const juce::StringArray& compatible,
                                                                   const juce::StringArray& incompatible)
{
    // The arrays own their components, so clearing them deletes the old boxes and ticks, and a
    // deleted JUCE component leaves its parent by itself. Pointers to earlier items are invalid
    // after this call.
    mCompatibleItems.clear();
    mIncompatibleItems.clear();
    mTickImages.clear();

    for (const auto& name : compatible)
    {
        addAndMakeVisible(mCompatibleItems.add(new BoxedItem(name, true)));
        // One tick is added per compatible name, in the same order, because resized finds the tick
        // of a box by the box's index.
        auto* tick = mTickImages.add(
            new TintedImageComponent(EmbeddedResources::GetNamedImage("Tick_png"), BrightGreenColor));
        addAndMakeVisible(tick);
    }
    for (const auto& name : incompatible)
        addAndMakeVisible(mIncompatibleItems.add(new BoxedItem(name, false)));
    // New children do not make JUCE lay out a component whose size has not changed, so without
    // this call the new items would keep empty bounds.
    resized();
}

void UsbBootComponent::CompatibleProductListComponent::resized()
{
    auto area = getLocalBounds();
    const int w = getWidth();

    // Each row takes 25 pixels and an 8 pixel gap. In a list 150 wide the first tick lies at x 0,
    // y 4, 16 wide and 17 high, its box at x 20 with width 130, and the second row starts at y 33.
    for (int i = 0; i < mCompatibleItems.size(); ++i)
    {
        auto row = Slice(area, 25);
        const int tickWidth = std::min(w, 16);
        if (auto* tick = mTickImages[i])
            tick->setBounds(0, row.getY() + 4, tickWidth, std::max(row.getHeight() - 8, 0));
        const int itemX = tickWidth + std::min(w - tickWidth, 4);
        mCompatibleItems[i]->setBounds(itemX, row.getY(), w - itemX, row.getHeight());
        Slice(area, 8);
    }

    if (!mIncompatibleItems.isEmpty())
    {
        // Sets the second group apart. After one compatible row, which ends with its gap at 33,
        // the first incompatible box starts at 49. Its x of 20 lines up with the boxes above,
        // although it has no tick.
        Slice(area, 16);
        for (auto* item : mIncompatibleItems)
        {
            auto row = Slice(area, 25);
            const int itemX = std::min(w, 20);
            item->setBounds(itemX, row.getY(), w - itemX, row.getHeight());
            Slice(area, 8);
        }
    }
}

//==============================================================================
UsbBootComponent::UsbBootComponent(ApplicationContext* context, UpdaterHeaderComponent* header)
    : UpdaterInstallComponentBase(TRANS("Pelvana"), context, header),
      mInstallProcedure([](juce::ZipFile& image, RestoreWorker& worker) { return RunUsbBootInstall(image, worker); })
{
    // The worker keeps a plain pointer to this page, so the page has to outlive it; the destructor
    // stops it for that reason.
    SetThread(std::make_unique<InstallContentThread>(context, this));
    // Failure texts name the file that failed; they are shown whole, never cut at the end.
    mMessageLabel->SetWrapsLongText(true);

    mInstructionsEditor = std::make_unique<juce::TextEditor>();
    mInstructionsEditor->setMultiLine(true, true);
    mInstructionsEditor->setScrollbarsShown(false);
    mInstructionsEditor->setLineSpacing(1.2f);
    mInstructionsEditor->setReadOnly(true);
    mInstructionsEditor->setColour(CommonLookAndFeel::ReadOnlyTextEditorBackgroundColorId,
                                   juce::Colours::transparentBlack);
    mInstructionsEditor->setFont(CommonLookAndFeel::GetLocalizedFont(15.0f));
    // addChildComponent leaves a child hidden, unlike addAndMakeVisible. The editor, picture and
    // product list appear when HandlePendingStateChange reaches a state that needs them, the
    // notice when QuitWhenInstallEnds accepts a quit.
    addChildComponent(*mInstructionsEditor);

    mInstructionsImage = std::make_unique<juce::ImageComponent>();
    addChildComponent(*mInstructionsImage);
    mCompatibleProductList = std::make_unique<CompatibleProductListComponent>();
    addChildComponent(*mCompatibleProductList);

    mQuitNotice = std::make_unique<juce::Label>("Quit Notice");
    mQuitNotice->setFont(CommonLookAndFeel::GetLocalizedFont(15.0f));
    mQuitNotice->setJustificationType(juce::Justification::centred);
    addChildComponent(*mQuitNotice);
}

bool UsbBootComponent::QuitWhenInstallEnds(std::function<void()> quit)
{
    // Outside DeviceFound nothing is stored and no text changes; the caller then has to quit
    // through its own copy, since this one is dropped on return.
    if (mState.load() != InstallState::DeviceFound)
        return false;
    // A second quit request during the same installation replaces the first, so one callback at
    // most is waiting.
    mQuitWhenInstallEnds = std::move(quit);
    mQuitNotice->setText(TRANS("The instrument is being restored. Pelvana quits as soon as the installation "
                               "has ended."),
                         juce::dontSendNotification);
    mQuitNotice->setVisible(true);
    resized();
    return true;
}

UsbBootComponent::~UsbBootComponent()
{
    // The worker writes this page's texts and picture; it must end before they go.
    StopWorker();
}

void UsbBootComponent::CancelIfRunning()
{
    // The device search polls the worker's abort flag once per pass.
    UpdaterInstallComponentBase::CancelIfRunning();
}

void UsbBootComponent::SetInstallProcedure(InstallProcedure procedure)
{
    // An empty std::function would throw when DoInstall calls it, so an empty argument selects the
    // default instead.
    mInstallProcedure = procedure ? std::move(procedure)
                                  : InstallProcedure([](juce::ZipFile& image, RestoreWorker& worker) {
                                        return RunUsbBootInstall(image, worker);
                                    });
}

void UsbBootComponent::SetVersionToInstall(const juce::String& version)
{
    // The qualified name matters: the validation calls this through RestoreImageTarget, and it
    // passes the value on to the install page's setter of the same name. Unqualified, the call
    // would recurse. SetDeviceName works the same way.
    UpdaterInstallComponentBase::SetVersionToInstall(version);
}

void UsbBootComponent::SetDeviceName(const juce::String& name)
{
    UpdaterInstallComponentBase::SetDeviceName(name);
}

// Stores the texts without showing them, since it runs on the worker. HandlePendingStateChange
// puts the first into the editor at ReadyToInstall and the second at InstallComplete.
void UsbBootComponent::SetInstructions(const juce::String& startInstructions, const juce::String& completionInstructions)
{
    std::lock_guard<std::mutex> lock(mContentLock);
    mStartInstructions = startInstructions;
    mCompletionInstructions = completionInstructions;
}

void UsbBootComponent::AddIncompatibleProducts(const juce::String& commaSeparatedNames)
{
    std::lock_guard<std::mutex> lock(mContentLock);
    // Names add up from call to call until ClearIncompatibleProducts, so a new install that
    // skipped the clearing would still list the products of the previous image.
    AppendProductNames(mIncompatibleProducts, commaSeparatedNames);
}

void UsbBootComponent::SetInstructionsPicture(const juce::Image& picture)
{
    std::lock_guard<std::mutex> lock(mContentLock);
    // Copying a juce::Image shares its pixels. The lock guards the handle, not the pixels, so the
    // caller must not draw into the picture after handing it over.
    mInstructionsPicture = picture;
}

void UsbBootComponent::ClearIncompatibleProducts()
{
    std::lock_guard<std::mutex> lock(mContentLock);
    mIncompatibleProducts.clear();
}

juce::StringArray UsbBootComponent::GetIncompatibleProducts() const
{
    std::lock_guard<std::mutex> lock(mContentLock);
    // The copy is made before the lock is released, so the caller can go through it while the
    // worker adds names.
    return mIncompatibleProducts;
}

void UsbBootComponent::HideInstructions()
{
    mInstructionsEditor->setVisible(false);
    mInstructionsImage->setVisible(false);
    mCompatibleProductList->setVisible(false);
}

// Runs on the message thread and turns the state into texts, visibility and layout. This is where
// the content stored by the worker reaches the widgets. It also releases a quit that was waiting
// for the installation to end.
void UsbBootComponent::HandlePendingStateChange()
{
    // The framework's handling comes first, so that the texts and visibility set below for this
    // page have the last word.
    UpdaterInstallComponentBase::HandlePendingStateChange();

    const juce::String deviceName = GetDeviceName();
    const juce::String product = GetProductNameForText(deviceName);

    switch (mState.load())
    {
        case InstallState::ReadyToInstall:
        {
            // The lock is held just while the shared content is copied into the widgets and a
            // local list. It is released before the product list is rebuilt, so the worker's
            // setters do not wait for that.
            std::unique_lock<std::mutex> lock(mContentLock);
            mInstructionsEditor->setText(mStartInstructions, false);
            // fillDestination keeps the picture's proportions and covers the whole area, so
            // whatever sticks out on one axis is cut off.
            mInstructionsImage->setImage(mInstructionsPicture,
                                         juce::RectanglePlacement(juce::RectanglePlacement::fillDestination));
            const juce::StringArray incompatible = mIncompatibleProducts;
            lock.unlock();

            // The compatible group has a single entry, the device name as stored; the sentences
            // use the form that GetProductNameForText makes of it.
            mCompatibleProductList->SetProducts(juce::StringArray(deviceName), incompatible);
            // The placeholder is replaced after the translation, so the lookup key stays constant
            // and each language can put the product where its grammar wants it.
            mMessageLabel->setText(TRANS("Start the $product in USB Boot Mode.").replace("$product", product),
                                   juce::dontSendNotification);
            mMessageLabel->setJustificationType(juce::Justification::centredLeft);
            mInstructionsEditor->setVisible(true);
            mInstructionsImage->setVisible(true);
            mCompatibleProductList->setVisible(true);
            mProgressBar->setVisible(false);
            // The layout depends on the state, and a state change leaves the size alone, so JUCE
            // would not call this by itself.
            resized();
            break;
        }
        case InstallState::Transferring:
            mMessageLabel->setText(TRANS("Waiting for $product in USB Boot Mode...").replace("$product", product),
                                   juce::dontSendNotification);
            // Undoes the left alignment that ReadyToInstall gave to the same label.
            mMessageLabel->setJustificationType(juce::Justification::centred);
            mInstructionsEditor->setVisible(false);
            mInstructionsImage->setVisible(false);
            mCompatibleProductList->setVisible(false);
            mProgressBar->setVisible(true);
            resized();
            break;
        case InstallState::InstallComplete:
        {
            std::unique_lock<std::mutex> lock(mContentLock);
            mInstructionsEditor->setText(mCompletionInstructions, false);
            lock.unlock();
            mInstructionsEditor->setVisible(true);
            mProgressBar->setVisible(false);
            mStartButton->setVisible(false);
            // Cancel stays as the one button and becomes "Done"; resized centres it alone for this
            // state.
            mCancelButton->setVisible(true);
            if (mCancelButton->getButtonText() != TRANS("Done"))
                mCancelButton->setButtonText(TRANS("Done"));
            resized();
            break;
        }
        // These states add nothing of their own here: widgets keep what the framework's handling
        // and the preceding state left.
        case InstallState::Validating:
        case InstallState::DeviceFound:
        case InstallState::InstallFailed:
            break;
    }

    const InstallState state = mState.load();
    if (mQuitWhenInstallEnds && (state == InstallState::InstallComplete || state == InstallState::InstallFailed))
    {
        // The quit may delete this page: it runs after this call has returned.
        mQuitNotice->setVisible(false);
        // std::exchange empties the member while handing the callback over, so another pass
        // through this method in the same end state posts no second quit.
        juce::MessageManager::callAsync(std::exchange(mQuitWhenInstallEnds, nullptr));
    }
}

void UsbBootComponent::resized()
{
    // 300 is the sum of the two side margins of 150, so the content width cannot go negative. A
    // page 800 wide has 500 pixels of content.
    const int width = std::max(getWidth(), 300);
    const int height = std::max(getHeight(), 0);
    const int contentWidth = width - 300;
    auto area = juce::Rectangle<int>(150, 0, contentWidth, height);

    switch (mState.load())
    {
        // From the top: the message at 20 to 40, the instructions at 48 to 298, then two columns
        // side by side, with picture and buttons on the left and the product list on the right.
        case InstallState::ReadyToInstall:
        {
            Slice(area, 20);
            mMessageLabel->setBounds(Slice(area, 20));
            Slice(area, 8);
            mInstructionsEditor->setBounds(Slice(area, 250));

            auto listColumn = area.removeFromRight(std::min(contentWidth, 150));
            // 305 is the height of the left column, 240 for the picture, 40 for the gap and 25 for
            // the buttons, so both columns end on the same line.
            listColumn = listColumn.removeFromTop(std::min(305, listColumn.getHeight()));
            mCompatibleProductList->setBounds(listColumn);
            area.removeFromRight(std::min(area.getWidth(), 5));

            // Taking columns from the right narrowed the area but left its top alone, so picture
            // and list start level. With 500 pixels of content the picture is 500 - 150 - 5 = 345
            // wide.
            auto pictureColumn = area.withHeight(listColumn.getHeight());
            mInstructionsImage->setBounds(Slice(pictureColumn, 240));
            Slice(pictureColumn, 40);
            ResizeOkCancelButtons(Slice(pictureColumn, 25));
            break;
        }
        case InstallState::InstallComplete:
        {
            Slice(area, 70);
            mMessageLabel->setBounds(Slice(area, 20));
            Slice(area, 40);
            mInstructionsEditor->setBounds(Slice(area, 100));
            Slice(area, 30);
            // Centres the 100 pixel button in the content: 400 is the margins plus the button. At
            // width 800 it starts at 350 and ends at 450, around the middle at 400.
            mCancelButton->setBounds(CentredIn(Slice(area, 25), (width - 400) / 2 + 150, 100, 25));
            break;
        }
        case InstallState::Validating:
        case InstallState::Transferring:
        case InstallState::DeviceFound:
        case InstallState::InstallFailed:
        {
            // A failure's text names what failed (often a file deep in the archive): it gets
            // five lines, so it shows whole (see SetWrapsLongText).
            // Five lines of the label's font and its border; what lies below stays in place.
            const bool failed = mState.load() == InstallState::InstallFailed;
            // Asks the look and feel because it decides the font a label is drawn with, which may
            // differ from the one set on the label.
            const auto font = mMessageLabel->getLookAndFeel().getLabelFont(*mMessageLabel);
            // A font 15 high with a border of 1 above and below needs 75 + 2 = 77 pixels. The cap
            // of 130 keeps 130 - fiveLines from going negative with a large font.
            const int fiveLines = std::min(130, int(std::ceil(5.0f * font.getHeight()))
                                                    + mMessageLabel->getBorderSize().getTopAndBottom());
            Slice(area, failed ? 130 - fiveLines : 70);
            mMessageLabel->setBounds(Slice(area, failed ? fiveLines : 20));
            Slice(area, 40);
            mProgressBar->setBounds(CentredIn(Slice(area, 8), 150, contentWidth, 8));
            Slice(area, 40);
            const auto buttonRow = Slice(area, 25);
            // 530 is the margins plus the 230 pixel button pair, so the pair is centred: at width
            // 800 it spans 285 to 515.
            ResizeOkCancelButtons(CentredIn(buttonRow, (width - 530) / 2 + 150, 230, 25));
            // Shown only while no button is (DeviceFound): it takes the button row.
            mQuitNotice->setBounds(buttonRow.withX(150).withWidth(contentWidth));
            break;
        }
    }
}
} // namespace Calliven::Common
