// The new-version overlay; see NewVersionDialog.h.
#include "NewVersionDialog.h"

#include "ApplicationContext.h"
#include "CommonLookAndFeel.h"
#include "JuceUtil.h"

#include <utility>

namespace Calliven::Common
{
// Offers an update in a modal overlay and turns the answer into a browser launch or a stored
// setting. ShowInDialogBox fills in the sentence and gives ShowDialog a callback; a button calls
// Close with 1 for Update or 0 for Not Now, and the modal manager later passes that number to
// HandleResult. The context must not be null and must outlive the dialog, because showing and
// answering both dereference it.
NewVersionDialog::NewVersionDialog(ApplicationContext* context, juce::String title, juce::Font titleFont,
                                   juce::Justification titleJustification)
    : OverlayDialogComponent(title, titleFont, titleJustification, false, false, false),
      mOpenUrl([](const juce::String& url) { JuceUtil::LaunchInDefaultBrowser(url); }),
      mMessageLabel(std::make_unique<CachedGlyphLabel>("new version", CommonLookAndFeel::GetLocalizedFont(13),
                                                       juce::Justification::centredLeft)),
      mHintLabel(std::make_unique<CachedGlyphLabel>(juce::translate("Press Update to begin download."),
                                                    CommonLookAndFeel::GetLocalizedFont(13),
                                                    juce::Justification::centredLeft)),
      mDontAskAgainToggle(std::make_unique<juce::ToggleButton>(juce::translate("Don't ask me again"))),
      mNotNowButton(std::make_unique<juce::TextButton>(juce::translate("Not Now"))),
      mUpdateButton(std::make_unique<juce::TextButton>(juce::translate("Update"))),
      mContext(context)
{
    for (juce::Component* child : {static_cast<juce::Component*>(mMessageLabel.get()),
                                   static_cast<juce::Component*>(mHintLabel.get()),
                                   static_cast<juce::Component*>(mDontAskAgainToggle.get()),
                                   static_cast<juce::Component*>(mNotNowButton.get()),
                                   static_cast<juce::Component*>(mUpdateButton.get())})
        addAndMakeVisible(child);
    // A click on a button leaves the keyboard focus alone, so keys keep going to the overlay,
    // which takes the focus in ShowDialog.
    for (juce::Button* button : {static_cast<juce::Button*>(mDontAskAgainToggle.get()),
                                 static_cast<juce::Button*>(mNotNowButton.get()),
                                 static_cast<juce::Button*>(mUpdateButton.get())})
        button->setWantsKeyboardFocus(false);

    mUpdateButton->onClick = [this] { Close(1); };
    mNotNowButton->onClick = [this] { Close(0); };
    // Only the size is set here; the base class's resized works out the position from the
    // overlay's own size.
    mDialogBounds.setSize(480, 180);
}

NewVersionDialog::~NewVersionDialog() = default;

juce::String NewVersionDialog::GetMessageText(const juce::String& version, const juce::String& applicationName)
{
    // The sentence is translated while the placeholders are still in it, since the lookup needs a
    // constant text; with a version already filled in it would match no translation.
    return juce::translate("Version %VERSION% of %APPNAME% is now available.")
        .replace("%VERSION%", version)
        .replace("%APPNAME%", applicationName);
}

void NewVersionDialog::ShowInDialogBox(juce::Component* parent, juce::String version, juce::String url)
{
    mMessageLabel->setText(GetMessageText(version, mContext->mName), juce::dontSendNotification);
    // The callback runs after the modal state has ended, by when the dialog may be deleted. It
    // therefore holds a weak reference, and its own copies of version and url.
    juce::WeakReference<NewVersionDialog> weakThis(this);
    ShowDialog(parent, juce::ModalCallbackFunction::create([weakThis, version, url](int result) {
                   if (weakThis != nullptr)
                       weakThis->HandleResult(result, version, url);
               }));
}

void NewVersionDialog::Close(int result)
{
    // This must come before the removal below: the modal manager dismisses a component that stops
    // showing with result 0, which would turn Update into Not Now.
    if (isCurrentlyModal())
        exitModalState(result);
    if (auto* parent = getParentComponent())
        parent->removeChildComponent(this);
}

void NewVersionDialog::HandleResult(int result, const juce::String& version, const juce::String& url)
{
    auto* settings = mContext->GetUserSettings();
    if (result == 1)
    {
        // Calling an empty std::function throws, hence the test. Missing settings do not stop the
        // browser from opening; the answer is just not stored.
        if (mOpenUrl)
            mOpenUrl(url);
        if (settings != nullptr)
            settings->setValue(SettingsKeys::DontAskAgainForUpdateToVersion, juce::String());
        return;
    }
    if (settings != nullptr)
        settings->setValue(SettingsKeys::DontAskAgainForUpdateToVersion,
                           mDontAskAgainToggle->getToggleState() ? version : juce::String());
}

void NewVersionDialog::resized()
{
    // Must run first, as it centres mDialogBounds, from which all positions below are taken.
    OverlayDialogComponent::resized();

    const auto box = mDialogBounds;
    const int contentX = box.getX() + mSideMargin + 10;
    // A box too narrow for its margins gives width 0 instead of a negative one; the usual 480
    // gives 428.
    const int contentWidth = box.getWidth() - mSideMargin * 2 < 21 ? 0 : box.getWidth() - 52;
    int y = box.getY();
    int remaining = box.getHeight() - mBottomMargin;

    // Takes up to amount of the height still remaining, from the top.
    auto take = [&y, &remaining](int amount) {
        // The inner jmax keeps the upper limit from going negative when the box is lower than its
        // bottom margin. With 12 left, a request for 20 gets 12 and later ones get 0, so rows
        // shrink to nothing instead of crossing the margin.
        const int used = juce::jlimit(0, juce::jmax(0, remaining), amount);
        const int top = y;
        y += used;
        remaining -= used;
        return std::pair<int, int>{top, used};
    };

    take(mTitleHeight);
    take(15);
    // Counted from the first row, the rows start at 0, 18 and 46 and the buttons at 86. A new row
    // or larger gap pushes the buttons down, and they are the first to lose height.
    const std::pair<juce::Component*, int> rows[] = {
        {mMessageLabel.get(), 3}, {mHintLabel.get(), 13}, {mDontAskAgainToggle.get(), 25}};
    for (const auto& [row, gapAfter] : rows)
    {
        const auto [top, height] = take(15);
        row->setBounds(contentX, top, contentWidth, height);
        take(gapAfter);
    }
    const auto [buttonTop, buttonHeight] = take(20);
    const int centre = contentX + contentWidth / 2;
    // Not Now ends 10 before the centre and Update starts 10 after it, leaving a gap of 20 between
    // two buttons of equal width.
    mNotNowButton->setBounds(centre - 10 - 85, buttonTop, 85, buttonHeight);
    mUpdateButton->setBounds(centre + 10, buttonTop, 85, buttonHeight);
}
} // namespace Calliven::Common
