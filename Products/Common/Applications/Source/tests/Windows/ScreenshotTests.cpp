// Screenshots taken from the virtual display: the About box, and a page in Japanese built
// from the framework's widgets (header, status label, progress bar, buttons and an overlay).
// The pictures are written under the build folder's "screenshots" and checked for the
// drawing they must contain.
#include "AboutComponent.h"
#include "AsyncLabel.h"
#include "JuceUtil.h"
#include "OverlayDialogComponent.h"
#include "ProgressBarComponent.h"
#include "UpdaterLookAndFeel.h"
#include "VellLogoHeaderComponent.h"

#include "WindowTestSupport.h"

#include <gtest/gtest.h>

using namespace Calliven::Common;
using namespace Calliven::Common::TestSupport;

namespace
{
// juce::File expects an absolute path, so the build has to define this folder as one.
const juce::File kScreenshots { PELVANA_SCREENSHOT_DIR };

// Pixels in area that differ clearly from background.
int CountInk(const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    // Brightness is the strongest channel divided by 255, so a change of hue alone does not count.
    // On a background of 0x262626 (0.15) a grey of 100 (0.39) is ink, while one of 80 (0.31) is
    // not. The area's right and bottom edges are exclusive.
    int ink = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto pixel = image.getPixelAt(x, y);
            if (std::abs(pixel.getBrightness() - background.getBrightness()) > 0.2f)
                ++ink;
        }
    return ink;
}

// A status page as the restore pages are built, with the Japanese texts of the table.
class JapanesePage : public juce::Component
{
public:
    // Texts are translated once, during construction, so the translations must be installed before
    // a page is created.
    JapanesePage() : mHeader({}), mStatus("Status"), mProgress("Progress Bar"), mOverlay(juce::translate("Downloading..."))
    {
        addAndMakeVisible(mHeader);
        mTitle.setText(juce::translate("System Update"), juce::dontSendNotification);
        mTitle.setFont(CommonLookAndFeel::GetLocalizedFont(20.0f));
        mTitle.setColour(juce::Label::textColourId, CommonLookAndFeel::TitleTextColor);
        addAndMakeVisible(mTitle);
        CommonLookAndFeel::LocalizeFont(&mStatus);
        mStatus.setText(juce::translate("Transferring files..."), juce::dontSendNotification);
        addAndMakeVisible(mStatus);
        mProgress.SetProgress(0.4f);
        addAndMakeVisible(mProgress);
        mStart.setButtonText(juce::translate("Start"));
        addAndMakeVisible(mStart);
        // Sizing comes last and triggers resized(), which lays out the children. The overlay is
        // not among them: ShowDialog adds it later.
        setSize(800, 600);
    }

    void paint(juce::Graphics& g) override { g.fillAll(CommonLookAndFeel::BackgroundColor); }

    void resized() override
    {
        mHeader.setBounds(0, 0, getWidth(), 60);
        mTitle.setBounds(40, 90, 500, 32);
        mStatus.setBounds(40, 140, 500, 24);
        mProgress.setBounds(40, 180, 720, 14);
        mStart.setBounds(640, 540, 120, 32);
    }

    // The download popup's shape: a box with a title, a label and a cancel button.
    class Popup : public OverlayDialogComponent
    {
    public:
        // With all three closing options off, neither Escape, a mouse click nor a close control
        // dismisses the popup.
        explicit Popup(const juce::String& title)
            : OverlayDialogComponent(title, CommonLookAndFeel::GetLocalizedFont(16.0f),
                                     juce::Justification::centredLeft, false, false, false)
        {
            mDialogBounds.setSize(410, 195);
            CommonLookAndFeel::LocalizeFont(&mMessage);
            mMessage.setText(juce::translate("Please wait"), juce::dontSendNotification);
            addAndMakeVisible(mMessage);
            mCancel.setButtonText(juce::translate("Cancel"));
            addAndMakeVisible(mCancel);
        }
        void resized() override
        {
            // The base class has to run first because it positions mDialogBounds, from which both
            // children are placed. On the 800 by 600 page the box lies at 195, 203, so the message
            // starts at 195 + 16 = 211 and 203 + 38 + 10 = 251.
            OverlayDialogComponent::resized();
            mMessage.setBounds(mDialogBounds.getX() + mSideMargin, mDialogBounds.getY() + mTitleHeight + 10,
                               mDialogBounds.getWidth() - 2 * mSideMargin, 24);
            mCancel.setBounds(mDialogBounds.getRight() - mSideMargin - 100,
                              mDialogBounds.getBottom() - mBottomMargin - 30, 100, 30);
        }
        AsyncLabel mMessage;
        juce::TextButton mCancel;
    };

    VellLogoHeaderComponent mHeader;
    juce::Label mTitle;
    AsyncLabel mStatus;
    ProgressBarComponent mProgress;
    juce::TextButton mStart;
    Popup mOverlay;
};

class ScreenshotFixture : public testing::Test
{
protected:
    // The default is cleared before the object it refers to is deleted. This also runs when an
    // assertion ends a test early, so the look and the translations do not leak into the next
    // test.
    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        mLookAndFeel.reset();
        juce::LocalisedStrings::setCurrentMappings(nullptr);
        LetWindowsSettle();
    }

    // The typeface is set before the look becomes the default, so widgets created afterwards draw
    // sans-serif text with Roboto rather than with a font of the machine. Call it before building
    // any component.
    void InstallLookAndFeel()
    {
        mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
        mLookAndFeel->setDefaultSansSerifTypeface(CommonLookAndFeel::GetRobotoRegular().getTypefacePtr());
        juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    }

    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

TEST_F(ScreenshotFixture, AboutBox)
{
    InstallLookAndFeel();
    TestContext context;
    context.mVersion = "1.0.2";
    AboutComponent about(&context);
    about.setSize(600, 400);
    about.setTopLeftPosition(40, 40);
    // No style flags means no title bar or border, so the capture is expected to have exactly the
    // component's size.
    about.addToDesktop(0);
    about.setVisible(true);
    // A capture taken before the window is mapped and painted could show an empty or partial
    // picture.
    ASSERT_TRUE(WaitUntilShown(about));

    const auto shot = CaptureWindow(about, kScreenshots.getChildFile("AboutBox.png"));
    ASSERT_TRUE(shot.isValid());
    EXPECT_EQ(shot.getWidth(), 600);
    EXPECT_EQ(shot.getHeight(), 400);
    // The logo's green mark, the labels' text, and plain gradient elsewhere.
    EXPECT_GT(shot.getPixelAt(79 + 25, 167 + 33).getGreen(), shot.getPixelAt(79 + 25, 167 + 33).getRed() + 40);
    // Each background is sampled beside its label and at the label's height, so the gradient
    // hardly affects the comparison.
    EXPECT_GT(CountInk(shot, { 10, 370, 290, 20 }, shot.getPixelAt(5, 380)), 50);
    EXPECT_GT(CountInk(shot, { 300, 370, 290, 20 }, shot.getPixelAt(595, 380)), 30);
    // The whole strip is compared with its own centre, so the gradient may vary there by at most
    // 0.2 in brightness.
    EXPECT_EQ(CountInk(shot, { 10, 60, 580, 60 }, shot.getPixelAt(300, 90)), 0);
    about.removeFromDesktop();
}

TEST_F(ScreenshotFixture, JapanesePage)
{
    // The order matters: the language is chosen first, then the translations and the look are
    // installed, and only then is the page built from them.
    setenv("LANGUAGE", "ja_JP.UTF-8", 1);
    ASSERT_TRUE(JuceUtil::IsJapaneseLanguage());
    JuceUtil::InstallJapaneseTranslations();
    InstallLookAndFeel();
    // Japanese text is enlarged by a factor of 1.2: 13 * 1.2 = 15.6.
    ASSERT_EQ(CommonLookAndFeel::GetLocalizedFont(13.0f).getHeight(), 15.6f);

    JapanesePage page;
    page.setTopLeftPosition(20, 20);
    page.addToDesktop(0);
    page.setVisible(true);
    // The overlay needs its bounds before it is shown, since its box is centred within them.
    page.mOverlay.setBounds(page.getLocalBounds());
    page.mOverlay.ShowDialog(&page, nullptr);
    ASSERT_TRUE(HandlePostedMessages());
    ASSERT_TRUE(WaitUntilShown(page));

    const auto shot = CaptureWindow(page, kScreenshots.getChildFile("JapanesePage.png"));
    ASSERT_TRUE(shot.isValid());
    EXPECT_EQ(shot.getWidth(), 800);
    // The Japanese title and the overlay's title and message have glyphs drawn.
    EXPECT_GT(CountInk(shot, { 40, 90, 300, 32 }, shot.getPixelAt(600, 100)), 100);
    // These areas are the popup's title row and message line. The background is sampled at 230,
    // 380, inside the box but below the text and left of the cancel button, which starts at 605 -
    // 16 - 100 = 489.
    EXPECT_GT(CountInk(shot, { 211, 203, 300, 38 }, shot.getPixelAt(230, 380)), 100);
    EXPECT_GT(CountInk(shot, { 211, 251, 300, 24 }, shot.getPixelAt(230, 380)), 60);

    page.mOverlay.CloseOverlay();
    page.removeFromDesktop();
    // The environment belongs to the whole process, so the variable would otherwise still be set
    // for later tests.
    unsetenv("LANGUAGE");
}
} // namespace

// The alert is drawn straight into an image, so this test needs no window on the display.
TEST_F(ScreenshotFixture, MessageBoxIconsLieWhollyInsideTheBox)
{
    InstallLookAndFeel();
    for (const auto type : {juce::MessageBoxIconType::WarningIcon, juce::MessageBoxIconType::InfoIcon,
                            juce::MessageBoxIconType::QuestionIcon})
    {
        SCOPED_TRACE(int(type));
        juce::AlertWindow alert("Load File Failed", "Unable to load from file /tmp/image.zip", type);
        alert.addButton("OK", 1);
        const auto image = alert.createComponentSnapshot(alert.getLocalBounds());
        if (type == juce::MessageBoxIconType::WarningIcon)
        {
            kScreenshots.createDirectory();
            const auto file = kScreenshots.getChildFile("message-box-warning.png");
            // A juce::FileOutputStream appends to an existing file, so an old picture has to be
            // removed first.
            file.deleteFile();
            juce::FileOutputStream out(file);
            ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
        }
        const auto background = alert.findColour(juce::AlertWindow::backgroundColourId);

        // The drawn pixels of the icon column (inside the outline): where the icon lies.
        juce::Rectangle<int> icon;
        // Grows a rectangle around every pixel that is not exactly the background colour. Pixels
        // at 12, 20 and 60, 70, for example, give 49 by 51 at 12, 20. The first three rows and
        // columns are skipped because the outline would count as icon.
        for (int y = 3; y < juce::jmin(100, image.getHeight() - 3); ++y)
            for (int x = 3; x < 80; ++x)
                if (image.getPixelAt(x, y) != background)
                    icon = icon.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1)
                                          : icon.getUnion(juce::Rectangle<int>(x, y, 1, 1));
        // Whole: it keeps a margin to the box's edges and has its full size of 56 pixels.
        EXPECT_GE(icon.getX(), 10) << icon.toString();
        EXPECT_GE(icon.getY(), 14) << icon.toString();
        // Two pixels less than the full size are accepted. If nothing was drawn, the rectangle
        // stays empty and these checks fail.
        EXPECT_GE(icon.getWidth(), 54) << icon.toString();
        EXPECT_GE(icon.getHeight(), 54) << icon.toString();
        // The scan stops at column 79 and the right edge is exclusive, so a value of 80 would mean
        // that the drawing reaches the scan's limit and may go on beyond it.
        EXPECT_LT(icon.getRight(), 80) << icon.toString();
    }
}
