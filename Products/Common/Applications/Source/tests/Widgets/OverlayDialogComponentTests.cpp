// The in-window overlay: box placement, title row, drawing, stacking and closing.
#include "CommonLookAndFeel.h"
#include "OverlayDialogComponent.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::CommonLookAndFeel;
using Calliven::Common::OverlayDialogComponent;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::PumpMessages;
using Calliven::Common::TestSupport::RenderComponent;

namespace
{
// A dialog as derived dialogs build it: the owner sizes the box, then the overlay.
class TestDialog : public OverlayDialogComponent
{
public:
    TestDialog(const juce::String& title, int boxWidth, int boxHeight, bool closeOnEscape = false,
               bool closeOnMouseDown = false, bool closeButton = false)
        : OverlayDialogComponent(title, juce::Font(16.0f), juce::Justification::centredLeft, closeOnEscape,
                                 closeOnMouseDown, closeButton)
    {
        // Only the size is set here; the position stays unset until setBounds runs the layout, so
        // the box has no meaningful place before that.
        mDialogBounds.setSize(boxWidth, boxHeight);
    }

    juce::Rectangle<int> GetDialogBounds() const { return mDialogBounds; }

    // Returns the first match in child order, or null when nothing matches or type is neither
    // "label" nor "button".
    juce::Component* FindChild(const char* type)
    {
        for (auto* child : getChildren())
            if ((juce::String(type) == "label" && dynamic_cast<juce::Label*>(child) != nullptr)
                || (juce::String(type) == "button" && dynamic_cast<juce::Button*>(child) != nullptr))
                return child;
        return nullptr;
    }
};

class OverlayFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel);
        mParent.setBounds(0, 0, 800, 600);
    }
    // Children are detached, not deleted, because the tests own their components on the stack. The
    // default look is reset before the fixture's mLookAndFeel is destroyed.
    void TearDown() override
    {
        mParent.removeAllChildren();
        PumpMessages();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    CommonLookAndFeel mLookAndFeel;
    juce::Component mParent;
};

TEST_F(OverlayFixture, BoxIsCentredAndTitleRowSitsInsideTheMargins)
{
    TestDialog dialog("Update Available", 480, 180);
    dialog.setBounds(mParent.getLocalBounds());
    EXPECT_EQ(dialog.getName(), "OverlayDialog");
    // Centring in 800 by 600 gives x = (800 - 480) / 2 = 160 and y = (600 - 180) / 2 = 210.
    EXPECT_EQ(dialog.GetDialogBounds(), juce::Rectangle<int>(160, 210, 480, 180));
    auto* title = dialog.FindChild("label");
    ASSERT_NE(title, nullptr);
    // Side margins of 16 give x = 160 + 16 = 176 and width 480 - 2 * 16 = 448; the row starts at
    // the box's top edge.
    EXPECT_EQ(title->getBounds(), juce::Rectangle<int>(176, 210, 448, 38));
    EXPECT_EQ(title->findColour(juce::Label::textColourId).getARGB(), 0xffd9d9d9u);

    TestDialog popup("Downloading...", 410, 195);
    popup.setBounds(mParent.getLocalBounds());
    // The odd height leaves (600 - 195) / 2 = 202.5, which is expected to round up to 203.
    EXPECT_EQ(popup.GetDialogBounds(), juce::Rectangle<int>(195, 203, 410, 195));
}

TEST_F(OverlayFixture, EmptyTitleHasNoLabelButBoxAndShadeAreDrawn)
{
    TestDialog dialog({}, 480, 180);
    dialog.setBounds(mParent.getLocalBounds());
    EXPECT_EQ(dialog.FindChild("label"), nullptr);

    const auto image = RenderComponent(dialog, juce::Colours::white);
    // Shade: black at alpha 0x8a over white leaves 255 - 138 = 0x75.
    const juce::uint32 shade = 0xff757575;
    EXPECT_EQ(Pixel(image, 10, 10), shade);
    // The box covers columns 160 to 639 and rows 210 to 389, so the samples at 159 and 640 are the
    // nearest pixels outside it, and 161 and 388 the first ones inside a one-pixel outline.
    EXPECT_EQ(Pixel(image, 159, 300), shade);
    EXPECT_EQ(Pixel(image, 160, 300), 0xff505050u); // outline
    EXPECT_EQ(Pixel(image, 639, 300), 0xff505050u);
    EXPECT_EQ(Pixel(image, 400, 210), 0xff505050u);
    EXPECT_EQ(Pixel(image, 400, 389), 0xff505050u);
    EXPECT_EQ(Pixel(image, 161, 300), 0xff262626u); // box fill
    EXPECT_EQ(Pixel(image, 400, 388), 0xff262626u);
    EXPECT_EQ(Pixel(image, 640, 300), shade);
}

TEST_F(OverlayFixture, SmallBoxHasAnEmptyTitleRow)
{
    // 16 pixels of the box height are kept from the title row, so these heights leave nothing, and
    // 10 must give 0 rather than -6. Height 30 below leaves 30 - 16 = 14, short of the full 38.
    for (const int height : { 16, 10, 0 })
    {
        SCOPED_TRACE(height);
        TestDialog dialog("Title", 200, height);
        dialog.setBounds(mParent.getLocalBounds());
        EXPECT_EQ(dialog.FindChild("label")->getHeight(), 0);
    }
    TestDialog tall("Title", 200, 30);
    tall.setBounds(mParent.getLocalBounds());
    EXPECT_EQ(tall.FindChild("label")->getHeight(), 14);
}

TEST_F(OverlayFixture, CloseControlTakesASquareAtTheRightOfTheTitleRow)
{
    TestDialog dialog("Title", 480, 180, false, false, true);
    dialog.setBounds(mParent.getLocalBounds());
    auto* button = dialog.FindChild("button");
    ASSERT_NE(button, nullptr);
    // The title row ends at 176 + 448 = 624. The square of 17 ends there too, and sits (38 - 17) /
    // 2 = 10 rows down after truncation; the label gives up the same 17 columns.
    EXPECT_EQ(button->getBounds(), juce::Rectangle<int>(624 - 17, 210 + 10, 17, 17));
    EXPECT_EQ(dialog.FindChild("label")->getBounds(), juce::Rectangle<int>(176, 210, 448 - 17, 38));
}

TEST_F(OverlayFixture, EscapeClosesOnlyWhenAskedAndWithoutModifiers)
{
    TestDialog closing("Title", 300, 100, true);
    closing.setBounds(mParent.getLocalBounds());
    TestDialog staying("Title", 300, 100, false);
    staying.setBounds(mParent.getLocalBounds());

    closing.ShowDialog(&mParent, nullptr);
    // Escape with a modifier must be reported as unhandled and leave the dialog open.
    EXPECT_FALSE(closing.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::commandModifier, 0)));
    // Passing false asks whether the component is modal at all, not whether it is the foremost
    // modal one.
    EXPECT_TRUE(closing.isCurrentlyModal(false));
    EXPECT_TRUE(closing.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_FALSE(closing.isCurrentlyModal(false));
    EXPECT_EQ(closing.getParentComponent(), nullptr);

    staying.ShowDialog(&mParent, nullptr);
    EXPECT_FALSE(staying.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_TRUE(staying.isCurrentlyModal(false));
    staying.CloseOverlay();
    EXPECT_FALSE(staying.isCurrentlyModal(false));
}

TEST_F(OverlayFixture, OverlaysStackAndOtherModalComponentsLeave)
{
    // JUCE's modal manager takes ownership of the callback and deletes it, hence the plain new;
    // the int behind target must outlive the modal state.
    struct Result : juce::ModalComponentManager::Callback
    {
        int* target;
        explicit Result(int* t) : target(t) {}
        void modalStateFinished(int result) override { *target = result; }
    };

    int otherResult = -1;
    juce::Component other("Other");
    mParent.addAndMakeVisible(other);
    other.enterModalState(false, new Result(&otherResult), false);
    ASSERT_TRUE(other.isCurrentlyModal(false));

    TestDialog first("First", 300, 100);
    first.setBounds(mParent.getLocalBounds());
    first.ShowDialog(&mParent, nullptr);
    // Showing an overlay ends the modal state of a component that is not an overlay. The state
    // ends at once, but the callback comes through the message queue, so its result is checked
    // only after pumping. Starting from -1 shows that the 0 was really delivered.
    EXPECT_FALSE(other.isCurrentlyModal(false));
    PumpMessages();
    EXPECT_EQ(otherResult, 0);

    TestDialog second("Second", 300, 100);
    second.setBounds(mParent.getLocalBounds());
    second.ShowDialog(&mParent, nullptr);
    // The first overlay stays modal beneath the second, which is now the foremost; a higher child
    // index means nearer the front.
    EXPECT_TRUE(first.isCurrentlyModal(false));
    EXPECT_TRUE(second.isCurrentlyModal(true));
    EXPECT_GT(mParent.getIndexOfChildComponent(&second), mParent.getIndexOfChildComponent(&first));

    second.CloseOverlay();
    first.CloseOverlay();
    PumpMessages();
}

} // namespace
