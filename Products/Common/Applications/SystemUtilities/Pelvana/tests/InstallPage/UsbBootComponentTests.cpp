// The USB boot install page with its real worker: the state machine (state x Start, Cancel
// and worker result), relaunch and destruction while a worker runs, the three layouts, and
// a screenshot of the ready-to-install screen on the test display.
#include "InstallPageFixtures.h"

#include "CommonLookAndFeel.h"
#include "TintedImageComponent.h"

#include <gtest/gtest.h>

using namespace Calliven::Common;
using namespace Calliven::Common::Testing;

namespace
{
enum class Event
{
    Start,
    Cancel,
    WorkerSucceeds,
    WorkerFails
};

const char* EventName(Event event)
{
    switch (event)
    {
        case Event::Start: return "Start";
        case Event::Cancel: return "Cancel";
        case Event::WorkerSucceeds: return "worker succeeds";
        case Event::WorkerFails: return "worker fails";
    }
    return "?";
}

struct Row
{
    InstallState from;
    Event event;
    InstallState to;
    const char* shown;          // visible widgets: S start, C cancel, P progress, E editor, L lists
    juce::String cancelText;
    juce::String message;
    std::vector<bool> finished; // arguments of the finish callback
    bool busy;
};

std::string Shown(UsbBootComponent& page)
{
    std::string s;
    if (page.GetStartButton().isVisible()) s += 'S';
    if (page.GetCancelButton().isVisible()) s += 'C';
    if (page.GetProgressBar().isVisible()) s += 'P';
    if (page.GetInstructionsEditor().isVisible()) s += 'E';
    if (page.GetCompatibleProductList().isVisible()) s += 'L';
    return s;
}

void Reach(PageScenario& s, InstallState state, bool goodImage)
{
    switch (state)
    {
        case InstallState::Validating: s.ReachValidating(goodImage); break;
        case InstallState::ReadyToInstall: s.ReachReady(); break;
        case InstallState::Transferring: s.ReachTransferring(); break;
        case InstallState::DeviceFound: s.ReachDeviceFound(); break;
        case InstallState::InstallFailed: s.ReachFailed(); break;
        case InstallState::InstallComplete: s.ReachComplete(); break;
    }
}

void Apply(PageScenario& s, InstallState from, Event event)
{
    switch (event)
    {
        case Event::Start: s.ClickStart(); break;
        case Event::Cancel: s.ClickCancel(); break;
        case Event::WorkerSucceeds:
        case Event::WorkerFails:
            if (from == InstallState::Validating)
                s.gate.Open();
            else if (from == InstallState::Transferring)
            {
                s.failAtSearch = event == Event::WorkerFails;
                s.deviceArrives = true;
            }
            else if (from == InstallState::DeviceFound)
            {
                s.installFailure = event == Event::WorkerFails ? "Failed writing to file: /media/x" : "";
                s.installEnds = true;
            }
            break;
    }
}
} // namespace

TEST(UsbBootComponent, StateMachineTable)
{
    const juce::String validating = "Validating files...";
    const juce::String ready = "Start the Pelvana Synth in USB Boot Mode.";
    const std::vector<Row> rows = {
        { InstallState::Validating, Event::Start, InstallState::Validating, "CP", "Cancel", validating, {}, true },
        // Cancel ends the validation quietly: no checksum message, and the busy state ends.
        { InstallState::Validating, Event::Cancel, InstallState::InstallFailed, "CP", "Cancel", validating, { false }, false },
        { InstallState::Validating, Event::WorkerSucceeds, InstallState::ReadyToInstall, "SCEL", "Cancel", ready, {}, false },
        { InstallState::Validating, Event::WorkerFails, InstallState::InstallFailed, "CP", "Cancel",
          "Failed validation: Failed checksum verification for: bootRestore.zip", {}, false },
        { InstallState::ReadyToInstall, Event::Start, InstallState::Transferring, "CP", "Cancel",
          "Waiting for USB Boot Device...", {}, false },
        { InstallState::ReadyToInstall, Event::Cancel, InstallState::ReadyToInstall, "SCEL", "Cancel", ready, { false }, false },
        { InstallState::Transferring, Event::Start, InstallState::Transferring, "CP", "Cancel",
          "Waiting for USB Boot Device...", {}, false },
        { InstallState::Transferring, Event::Cancel, InstallState::Transferring, "CP", "Cancel",
          "Waiting for USB Boot Device...", { false }, false },
        { InstallState::Transferring, Event::WorkerSucceeds, InstallState::DeviceFound, "P", "Cancel",
          "Waiting for USB Boot Device...", {}, false },
        { InstallState::Transferring, Event::WorkerFails, InstallState::InstallFailed, "CP", "Cancel",
          "Internal Error. USB Boot Mode Failure.", {}, false },
        { InstallState::DeviceFound, Event::Start, InstallState::DeviceFound, "P", "Cancel",
          "Waiting for USB Boot Device...", {}, false },
        { InstallState::DeviceFound, Event::WorkerSucceeds, InstallState::InstallComplete, "CE", "Done",
          "Waiting for USB Boot Device...", {}, false },
        { InstallState::DeviceFound, Event::WorkerFails, InstallState::InstallFailed, "CP", "Cancel",
          "Failed writing to file: /media/x", {}, false },
        { InstallState::InstallFailed, Event::Start, InstallState::InstallFailed, "CP", "Cancel",
          "Failed validation: Failed checksum verification for: bootRestore.zip", {}, false },
        { InstallState::InstallFailed, Event::Cancel, InstallState::InstallFailed, "CP", "Cancel",
          "Failed validation: Failed checksum verification for: bootRestore.zip", { false }, false },
        { InstallState::InstallComplete, Event::Cancel, InstallState::InstallComplete, "CE", "Done",
          "Waiting for USB Boot Device...", { true }, false },
        // Start is hidden in InstallComplete; a click still leads back to ReadyToInstall.
        { InstallState::InstallComplete, Event::Start, InstallState::ReadyToInstall, "SCEL", "Done", ready, {}, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(GetInstallStateName(row.from)) + " x " + EventName(row.event));
        PageScenario s;
        Reach(s, row.from, row.event != Event::WorkerFails);
        if (::testing::Test::HasFatalFailure())
            return;
        Apply(s, row.from, row.event);
        if (row.to == InstallState::Validating || row.to == InstallState::Transferring
            || row.to == InstallState::DeviceFound)
            PumpUntil([&] { return s.page.GetState() == row.to; }), Pump(100);
        else
        {
            EXPECT_TRUE(s.Settled(row.to));
        }

        EXPECT_EQ(s.page.GetState(), row.to);
        EXPECT_EQ(Shown(s.page), row.shown);
        EXPECT_EQ(s.page.GetCancelButton().getButtonText(), row.cancelText);
        EXPECT_EQ(s.page.GetMessageLabel().getText(), row.message);
        EXPECT_EQ(s.finished, row.finished);
        EXPECT_EQ(s.context.mIsBusy, row.busy);
    }
}

TEST(UsbBootComponent, StartClickedTwiceRunsOneInstallation)
{
    PageScenario s;
    s.ReachReady();
    s.ClickStart();
    s.ClickStart();
    ASSERT_TRUE(PumpUntil([&] { return s.installRuns.load() == 1; }));
    Pump(100);
    EXPECT_EQ(s.installRuns.load(), 1);
    EXPECT_FALSE(s.page.GetStartButton().isVisible());
}

TEST(UsbBootComponent, StartClickedBeforeALaunchIsShownDoesNotSkipValidation)
{
    // The page still shows the previous ReadyToInstall when a new image is launched; a click
    // on that Start before the message loop turns must not install the unvalidated image.
    PageScenario s;
    s.Launch(s.badImage);
    s.ClickStart();
    ASSERT_TRUE(s.Settled(InstallState::InstallFailed));
    EXPECT_EQ(s.installRuns.load(), 0);
    EXPECT_EQ(s.page.GetMessageLabel().getText(), "Failed validation: Failed checksum verification for: bootRestore.zip");
}

TEST(UsbBootComponent, CancelBeforeTheWorkerStartsIsHonoured)
{
    // Start and Cancel within one turn of the message loop: the installation that starts
    // afterwards sees the abort request and ends quietly.
    PageScenario s;
    s.ReachReady();
    s.ClickStart();
    s.ClickCancel();
    ASSERT_TRUE(s.Settled(InstallState::Transferring));
    EXPECT_EQ(s.installRuns.load(), 1);
    EXPECT_EQ(s.finished, std::vector<bool> { false });
}

TEST(UsbBootComponent, RelaunchWhileValidatingAppliesOnlyTheNewImage)
{
    PageScenario s;
    s.ReachValidating(false);   // the held image would fail its checksum
    const auto second = ThreeChunkImage(true, "Pelvana Rack (original)");
    s.page.GetThread().SetSleeper(s.fast);   // the old run has not returned; only the next run uses it
    s.Launch(second);
    ASSERT_TRUE(s.Settled(InstallState::ReadyToInstall));
    EXPECT_EQ(s.page.GetMessageLabel().getText(), "Start the Pelvana Rack in USB Boot Mode.");
    EXPECT_EQ(s.page.GetDeviceName(), "Pelvana Rack (original)");
    EXPECT_EQ(s.header.GetDeviceLabel().getText(), "Device: Pelvana Rack (original)");
    ASSERT_EQ(s.page.GetCompatibleProductList().mCompatibleItems.size(), 1);
    EXPECT_EQ(s.page.GetCompatibleProductList().mCompatibleItems[0]->mText, "Pelvana Rack (original)");
}

TEST(UsbBootComponent, NextInstallAfterCompletionRelabelsDoneAsCancel)
{
    PageScenario s;
    s.ReachComplete();
    ASSERT_EQ(s.page.GetCancelButton().getButtonText(), "Done");
    s.installEnds = false;
    s.deviceArrives = false;
    s.Launch(s.goodImage);
    ASSERT_TRUE(s.Settled(InstallState::ReadyToInstall));
    EXPECT_EQ(s.page.GetCancelButton().getButtonText(), "Cancel");
    EXPECT_TRUE(s.page.GetStartButton().isVisible());
    EXPECT_EQ(s.page.GetInstructionsEditor().getText(), "Hold SHIFT on the Pelvana Synth.\nThen\tpress Start.");
}

TEST(UsbBootComponent, QuitWhileWritingWaitsForTheEndAndSaysSo)
{
    // Before the device is found a quit is immediate; once the installation writes to the
    // instrument the page keeps the quit until the end, says so, and the message loop runs.
    for (const bool fails : { false, true })
    {
        SCOPED_TRACE(fails ? "installation fails" : "installation completes");
        PageScenario s;
        int quits = 0;
        s.ReachTransferring();
        EXPECT_FALSE(s.page.QuitWhenInstallEnds([&] { ++quits; }));
        s.deviceArrives = true;
        ASSERT_TRUE(PumpUntil([&] { return s.page.GetState() == InstallState::DeviceFound; }));

        EXPECT_TRUE(s.page.QuitWhenInstallEnds([&] { ++quits; }));
        EXPECT_TRUE(s.page.GetQuitNotice().isVisible());
        EXPECT_TRUE(s.page.GetQuitNotice().getText().contains("quits as soon as the installation has ended"));
        int turns = 0;
        juce::MessageManager::callAsync([&] { ++turns; });
        Pump(100);
        EXPECT_EQ(turns, 1);
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(s.page.GetThread().isThreadRunning());

        if (fails)
            s.installFailure = "Failed writing to file: /media/raspberrypi/kernel.img";
        s.installEnds = true;
        ASSERT_TRUE(s.Settled(fails ? InstallState::InstallFailed : InstallState::InstallComplete));
        ASSERT_TRUE(PumpUntil([&] { return quits == 1; }));
        EXPECT_FALSE(s.page.GetQuitNotice().isVisible());
    }
}

TEST(UsbBootComponent, DestroyingThePageDuringValidationDoesNotHang)
{
    auto s = std::make_unique<PageScenario>();
    s->ReachValidating();
    // The gate stays closed: only the abort request can end the worker's wait, so the page's
    // end, which waits for the worker, returns only when the abort reached it.
    s->page.~UsbBootComponent();
    new (&s->page) UsbBootComponent(&s->context, &s->header);
    Pump(50);   // posted texts of the destroyed page are dropped
}

TEST(UsbBootComponent, ProductListsFromTheSelectionAndTheImage)
{
    PageScenario s;
    s.page.AddIncompatibleProducts("Pelvana Rack,Pelvana Desk");
    s.ReachReady();
    auto& list = s.page.GetCompatibleProductList();
    ASSERT_EQ(list.mCompatibleItems.size(), 1);
    EXPECT_EQ(list.mCompatibleItems[0]->mText, "Pelvana Synth");
    EXPECT_EQ(list.mTickImages.size(), 1);
    juce::StringArray incompatible;
    for (auto* item : list.mIncompatibleItems)
        incompatible.add(item->mText);
    EXPECT_EQ(incompatible, juce::StringArray("Pelvana Rack", "Pelvana Desk", "Pelvana Mini"));
    EXPECT_EQ(s.page.GetInstructionsEditor().getText(), "Hold SHIFT on the Pelvana Synth.\nThen\tpress Start.");
    EXPECT_EQ(s.header.GetVersionLabel().getText(), "Version to install: 2.4.1");
    EXPECT_TRUE(s.header.GetVersionLabel().isVisible());
}

TEST(UsbBootComponent, LayoutsAt800By644)
{
    using R = juce::Rectangle<int>;
    PageScenario s;
    s.ReachReady();
    EXPECT_EQ(s.page.GetMessageLabel().getBounds(), R(150, 20, 500, 20));
    EXPECT_EQ(s.page.GetInstructionsEditor().getBounds(), R(150, 48, 500, 250));
    EXPECT_EQ(s.page.GetCompatibleProductList().getBounds(), R(500, 298, 150, 305));
    EXPECT_EQ(s.page.GetInstructionsImage().getBounds(), R(150, 298, 345, 240));
    EXPECT_EQ(s.page.GetCancelButton().getBounds(), R(150, 578, 100, 25));
    EXPECT_EQ(s.page.GetStartButton().getBounds(), R(395, 578, 100, 25));

    // The product list: tick and boxed name, then the incompatible names after a gap.
    auto& list = s.page.GetCompatibleProductList();
    EXPECT_EQ(list.mTickImages[0]->getBounds(), R(0, 4, 16, 17));
    EXPECT_EQ(list.mCompatibleItems[0]->getBounds(), R(20, 0, 130, 25));
    EXPECT_EQ(list.mIncompatibleItems[0]->getBounds(), R(20, 49, 130, 25));
    EXPECT_EQ(list.mIncompatibleItems[1]->getBounds(), R(20, 82, 130, 25));

    s.ClickStart();
    ASSERT_TRUE(PumpUntil([&] { return s.page.GetState() == InstallState::Transferring; }));
    EXPECT_EQ(s.page.GetMessageLabel().getBounds(), R(150, 70, 500, 20));
    EXPECT_EQ(s.page.GetProgressBar().getBounds(), R(150, 130, 500, 8));
    EXPECT_EQ(s.page.GetCancelButton().getBounds(), R(350, 178, 100, 25));
    s.page.GetStartButton().setVisible(true);
    s.page.resized();
    EXPECT_EQ(s.page.GetCancelButton().getBounds(), R(285, 178, 100, 25));
    EXPECT_EQ(s.page.GetStartButton().getBounds(), R(415, 178, 100, 25));
    s.page.GetStartButton().setVisible(false);

    s.deviceArrives = true;
    s.installEnds = true;
    ASSERT_TRUE(s.Settled(InstallState::InstallComplete));
    EXPECT_EQ(s.page.GetMessageLabel().getBounds(), R(150, 70, 500, 20));
    EXPECT_EQ(s.page.GetInstructionsEditor().getBounds(), R(150, 130, 500, 100));
    EXPECT_EQ(s.page.GetCancelButton().getBounds(), R(350, 260, 100, 25));
    EXPECT_EQ(s.page.GetCancelButton().getButtonText(), "Done");
    EXPECT_EQ(s.page.GetInstructionsEditor().getText(), "Unplug the Pelvana Synth.");
}

TEST(UsbBootComponent, ButtonRowNarrowerThanOneButton)
{
    PageScenario s;
    s.page.GetStartButton().setVisible(true);
    s.page.GetCancelButton().setVisible(true);
    s.page.ResizeOkCancelButtons({ 10, 20, 60, 40 });
    EXPECT_EQ(s.page.GetStartButton().getBounds(), juce::Rectangle<int>(10, 20, 60, 25));
    EXPECT_EQ(s.page.GetCancelButton().getBounds(), juce::Rectangle<int>(10, 20, 0, 25));
}

namespace
{
/** A simple instructions picture: the instrument's front with the buttons to hold marked. */
juce::MemoryBlock InstrumentPicture()
{
    juce::Image image(juce::Image::ARGB, 345, 240, true);
    juce::Graphics g(image);
    g.setColour(juce::Colour(0xff3a3a3a));
    g.fillRoundedRectangle(10.0f, 60.0f, 325.0f, 120.0f, 8.0f);
    g.setColour(juce::Colour(0xff101010));
    g.fillRect(30, 80, 120, 50);
    for (int i = 0; i < 6; ++i)
    {
        g.setColour(i == 1 || i == 4 ? juce::Colour(0xffe0a020) : juce::Colour(0xff707070));
        g.fillEllipse(170.0f + 25.0f * float(i), 140.0f, 16.0f, 16.0f);
    }
    g.setColour(juce::Colours::white);
    g.setFont(14.0f);
    g.drawText("SHIFT", 185, 158, 50, 18, juce::Justification::centred);
    g.drawText("EXIT", 260, 158, 50, 18, juce::Justification::centred);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return out.getMemoryBlock();
}
} // namespace

namespace
{
// The page as it paints itself, also written to the screenshot folder as name.png.
juce::Image SaveSnapshot(juce::Component& page, const char* name)
{
    const juce::File folder(PELVANA_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto snapshot = page.createComponentSnapshot(page.getLocalBounds());
    const auto file = folder.getChildFile(juce::String(name) + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    EXPECT_TRUE(out.openedOk() && juce::PNGImageFormat().writeImageToStream(snapshot, out)) << name;
    return snapshot;
}
} // namespace

TEST(UsbBootComponent, ScreenshotReadyToInstall)
{
    PageScenario s;
    ImageRecipe recipe;
    recipe.info.attributes.erase("startInstructions-en");
    recipe.info.attributes["buttonsToHoldAtStartup"] = "SHIFT + EXIT";
    recipe.info.attributes["incompatibleProducts"] = "Pelvana Rack,Pelvana Mini";
    recipe.picture = InstrumentPicture();
    s.goodImage = recipe.BuildImage();
    s.ReachReady();

    s.page.setTopLeftPosition(0, 0);
    s.page.addToDesktop(0);
    s.page.setVisible(true);
    Pump(300);

    const auto snapshot = SaveSnapshot(s.page, "install-page-ready");
    // The display itself, as the user would see it.
    const auto screen = juce::File(PELVANA_SCREENSHOT_DIR).getChildFile("install-page-ready-screen.png");
    juce::ChildProcess grab;
    if (grab.start(juce::StringArray { "import", "-window", "root", "-crop", "800x644+0+0", screen.getFullPathName() }))
        grab.waitForProcessToFinish(20000);

    EXPECT_EQ(snapshot.getPixelAt(20, 20), CommonLookAndFeel::DarkBackgroundColor);
    const auto start = s.page.GetStartButton().getBounds().getCentre();
    EXPECT_NE(snapshot.getPixelAt(start.x - 40, start.y), CommonLookAndFeel::DarkBackgroundColor);
    s.page.removeFromDesktop();
}

TEST(UsbBootComponent, FailureNamingALongFileShowsTheWholeNameAndABarThatFailed)
{
    // An inner archive with one deflated file of a long name whose compressed data is damaged
    // in the middle; the image's checksum covers the damage, so validation reaches the file.
    const juce::String longName =
        "boot/overlays/vell-pelvana-synth-front-panel-display-controller-revision-c-calibration.dtbo";
    const auto text = juce::String::repeatedString("the quick brown fox jumps over the lazy dog ", 5000);
    auto archive = BuildZip({{longName, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()), 9}});
    const size_t dataStart = 30 + longName.getNumBytesAsUTF8();
    for (size_t i = 0; i < 64; ++i)
        static_cast<uint8_t*>(archive.getData())[dataStart + 200 + i] ^= 0x5a;
    ImageRecipe recipe;
    recipe.innerArchive = archive;
    recipe.info = DefaultVersionInfo(Md5Hex(archive.getData(), archive.getSize()));

    PageScenario s;
    s.goodImage = recipe.BuildImage();
    s.Launch(s.goodImage);
    ASSERT_TRUE(s.Settled(InstallState::InstallFailed));

    auto& label = s.page.GetMessageLabel();
    ASSERT_TRUE(label.getText().startsWith("Failed validation")) << label.getText();
    ASSERT_TRUE(label.getText().contains(longName)) << label.getText();
    // Every character of the text is drawn, on lines that each fit the label.
    const auto lines = label.GetShownLines();
    EXPECT_GT(lines.size(), 1);
    EXPECT_EQ(lines.joinIntoString("").removeCharacters(" "), label.getText().removeCharacters(" "));
    const auto font = label.getLookAndFeel().getLabelFont(label);
    for (const auto& line : lines)
        EXPECT_LE(font.getStringWidthFloat(line), float(label.getWidth())) << line;
    EXPECT_TRUE(label.getTooltip().isEmpty()); // nothing was shortened
    EXPECT_TRUE(s.page.GetProgressBar().IsFailed());

    s.page.setTopLeftPosition(0, 0);
    s.page.addToDesktop(0);
    s.page.setVisible(true);
    Pump(300);
    const auto snapshot = SaveSnapshot(s.page, "install-page-failed-long-name");
    // The bar is red from end to end, not the green of a finished bar.
    const auto bar = s.page.GetProgressBar().getBounds();
    EXPECT_EQ(snapshot.getPixelAt(bar.getRight() - 4, bar.getCentreY()),
              s.page.GetProgressBar().findColour(CommonLookAndFeel::AccentRedColorId));
    s.page.removeFromDesktop();

    // A text too long for the lines loses its middle, keeps its end, and the tooltip has it all.
    const auto tooLong = "Failed validation: " + juce::String::repeatedString("damaged data ", 60) + longName;
    label.setText(tooLong, juce::dontSendNotification);
    const auto shortened = label.GetShownLines().joinIntoString(" ");
    EXPECT_TRUE(shortened.contains("...")) << shortened;
    EXPECT_TRUE(shortened.removeCharacters(" ").endsWith(longName.removeCharacters(" "))) << shortened;
    EXPECT_EQ(label.getTooltip(), tooLong);
}

namespace
{
// Rows of image (within area) that hold a pixel other than background, grouped into bands of
// adjacent rows: one band per drawn line of text.
int CountInkBands(const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    int bands = 0;
    bool inBand = false;
    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        bool ink = false;
        for (int x = area.getX(); x < area.getRight() && !ink; ++x)
            ink = image.getPixelAt(x, y) != background;
        if (ink && !inBand)
            ++bands;
        inBand = ink;
    }
    return bands;
}

// Whether any pixel of the columns [fromX, toX) of image differs from background.
bool HasInkInColumns(const juce::Image& image, int fromX, int toX, juce::Colour background)
{
    for (int x = fromX; x < toX; ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt(x, y) != background)
                return true;
    return false;
}
} // namespace

TEST(UsbBootComponent, ScreenshotOfAFailureNamingAPathTooLongForTheLabel)
{
    // A validation failure of 558 characters: its sentence, then a path of three deep folders.
    const juce::String sentence = "Failed validation: bootRestore.zip holds a file whose compressed data is damaged: ";
    const juce::String fileName = "front-panel-display-controller-calibration.dtbo";
    const juce::String firstFolders = "boot/overlays/";
    juce::String path = firstFolders + juce::String::repeatedString("revision-c-", 18) + "/";
    path += juce::String::repeatedString("calibration-table-", 8) + "/";
    path += juce::String::repeatedString("x", 558 - sentence.length() - path.length() - fileName.length() - 1) + "/";
    path += fileName;
    const auto text = juce::String::repeatedString("the quick brown fox jumps over the lazy dog ", 5000);
    auto archive = BuildZip({{path, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()), 9}});
    const size_t dataStart = 30 + path.getNumBytesAsUTF8();
    for (size_t i = 0; i < 64; ++i)
        static_cast<uint8_t*>(archive.getData())[dataStart + 200 + i] ^= 0x5a;
    ImageRecipe recipe;
    recipe.innerArchive = archive;
    recipe.info = DefaultVersionInfo(Md5Hex(archive.getData(), archive.getSize()));

    PageScenario s;
    s.goodImage = recipe.BuildImage();
    s.Launch(s.goodImage);
    ASSERT_TRUE(s.Settled(InstallState::InstallFailed));
    auto& label = s.page.GetMessageLabel();
    ASSERT_EQ(label.getText(), sentence + path);
    ASSERT_EQ(label.getText().length(), 558);

    // On the page: the sentence whole, then the path's first folders, "..." and its file name,
    // on every line the label's height holds.
    const auto lines = label.GetShownLines();
    const auto shown = lines.joinIntoString(" ");
    EXPECT_TRUE(shown.startsWith(sentence + firstFolders)) << shown;
    EXPECT_TRUE(shown.fromFirstOccurrenceOf(sentence, false, false).contains("...")) << shown;
    EXPECT_TRUE(shown.removeCharacters(" ").endsWith(fileName)) << shown;
    const auto font = label.getLookAndFeel().getLabelFont(label);
    const auto textArea = label.getBorderSize().subtractedFrom(label.getLocalBounds());
    EXPECT_EQ(lines.size(), 5) << shown; // the five lines a failure gets
    for (const auto& line : lines)
        EXPECT_LE(font.getStringWidthFloat(line), float(textArea.getWidth())) << line;

    s.page.setTopLeftPosition(0, 0);
    s.page.addToDesktop(0);
    s.page.setVisible(true);
    Pump(0); // what was posted; the snapshot paints the page itself
    const auto page = SaveSnapshot(s.page, "install-page-failed-558-characters");
    // Each of those lines is drawn on the page.
    EXPECT_EQ(CountInkBands(page, label.getBounds(), page.getPixelAt(label.getX() + 1, label.getY() + 1)),
              lines.size());

    // Through the page: the label's tooltip holds the whole text, and the tooltip draws all of
    // it, wrapped on lines inside the window (the application's tooltip window has the main
    // window as its parent: the page's area here), as a TooltipWindow paints it.
    ASSERT_EQ(label.getTooltip(), sentence + path);
    auto& lookAndFeel = dynamic_cast<CommonLookAndFeel&>(label.getLookAndFeel());
    const auto tip = label.getTooltip();
    const auto tipBounds = lookAndFeel.getTooltipBounds(tip, label.getBounds().getCentre(), s.page.getLocalBounds());
    EXPECT_TRUE(s.page.getLocalBounds().contains(tipBounds)) << tipBounds.toString();
    juce::Image drawn(juce::Image::ARGB, tipBounds.getWidth(), tipBounds.getHeight(), true);
    {
        juce::Graphics g(drawn);
        lookAndFeel.drawTooltip(g, tip, tipBounds.getWidth(), tipBounds.getHeight());
    }
    const auto tooltipLines = AsyncLabel::WrapText(tip, lookAndFeel.GetDefaultFont(), float(tipBounds.getWidth() - 14));
    EXPECT_GT(tooltipLines.size(), 2);
    EXPECT_EQ(tooltipLines.joinIntoString("").removeCharacters(" "), tip.removeCharacters(" "));
    const auto background = drawn.getPixelAt(1, 1); // the margin: no text
    EXPECT_EQ(CountInkBands(drawn, drawn.getBounds(), background), tooltipLines.size());
    // No line runs into the tooltip's edge (where the old tooltip cut its one line), and the
    // last line lies inside its bottom.
    EXPECT_FALSE(HasInkInColumns(drawn, drawn.getWidth() - 3, drawn.getWidth(), background));
    EXPECT_EQ(CountInkBands(drawn, drawn.getBounds().removeFromBottom(2), background), 0);

    // The page with the tooltip over it, as the user sees it while pointing at the failure.
    auto withTooltip = page.createCopy();
    {
        juce::Graphics g(withTooltip);
        g.drawImageAt(drawn, tipBounds.getX(), tipBounds.getY());
    }
    const auto file = juce::File(PELVANA_SCREENSHOT_DIR).getChildFile("install-page-failed-558-characters-tooltip.png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    EXPECT_TRUE(out.openedOk() && juce::PNGImageFormat().writeImageToStream(withTooltip, out));
    s.page.removeFromDesktop();
}

TEST(WrappingLabel, LongWordsBreakAfterASlashAndShortTextsStayOnOneLine)
{
    AsyncLabel label("Label");
    label.setFont(juce::Font(20.0f));
    label.setBorderSize({});
    label.setSize(200, 100);
    label.SetWrapsLongText(true);
    struct Case
    {
        const char* text;
        std::vector<juce::String> lines;
    };
    const Case cases[] = {
        {"Short text", {"Short text"}},
        {"", {}},
        {"Two\nlines", {"Two", "lines"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        label.setText(c.text, juce::dontSendNotification);
        EXPECT_EQ(label.GetShownLines(), juce::StringArray(c.lines.data(), int(c.lines.size())));
    }
    label.setText("folder/another-folder/a-file-name-longer-than-the-label.zip", juce::dontSendNotification);
    const auto lines = label.GetShownLines();
    ASSERT_GT(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWithChar('/') || lines[0].endsWithChar('-')) << lines[0];
    EXPECT_EQ(lines.joinIntoString(""), label.getText());
}

TEST(WrappingLabel, ATextTooLongLosesCharactersOnlyInTheNameItEndsWith)
{
    // Five lines of 400 pixels: each text below needs more.
    AsyncLabel label("Label");
    label.setFont(juce::Font(20.0f));
    label.setBorderSize({});
    label.setSize(400, 100);
    label.SetWrapsLongText(true);
    const auto font = label.getFont();
    const int maxLines = int(100.0f / font.getHeight());
    const auto repeated = [](const char* part, int times) { return juce::String::repeatedString(part, times); };
    struct Case
    {
        const char* what;
        juce::String sentence; // shown whole, at the start
        juce::String named;    // loses characters in its middle; its end is shown
        juce::String end;
    };
    const Case cases[] = {
        {"a path", "Failed validation: bootRestore.zip holds a file whose data is damaged: ",
         repeated("folder/", 60) + "file.bin", "file.bin"},
        {"one name without folders", "Failed validation: bootRestore.zip holds a name part longer than 255 bytes: ",
         repeated("n", 400) + ".bin", ".bin"},
        {"a path holding \": \"", "Failed validation: bootRestore.zip holds a file whose data is damaged: ",
         "a: b/" + repeated("folder/", 60) + "file.bin", "file.bin"},
        {"a Japanese sentence", juce::String::fromUTF8("検証に失敗しました: bootRestore.zip に圧縮データが壊れているファイルが含まれています: "),
         repeated("folder/", 60) + "file.bin", "file.bin"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        label.setText(c.sentence + c.named, juce::dontSendNotification);
        const auto lines = label.GetShownLines();
        const auto shown = lines.joinIntoString(" ");
        EXPECT_EQ(lines.size(), maxLines) << shown;
        for (const auto& line : lines)
            EXPECT_LE(font.getStringWidthFloat(line), 400.0f) << line;
        EXPECT_TRUE(shown.startsWith(c.sentence.trimEnd())) << shown;
        EXPECT_TRUE(shown.fromFirstOccurrenceOf(c.sentence.trimEnd(), false, false).contains("...")) << shown;
        EXPECT_TRUE(shown.removeCharacters(" ").endsWith(c.end)) << shown;
        EXPECT_EQ(label.getTooltip(), c.sentence + c.named);
    }

    // Texts naming nothing lose their own middle, within the lines: one long word, a sentence
    // too long by itself before its path, no text.
    for (const auto& text : {repeated("x", 2000), repeated("word ", 400) + ": a/b", repeated("x", 2000) + ": ",
                             juce::String()})
    {
        label.setText(text, juce::dontSendNotification);
        const auto lines = label.GetShownLines();
        EXPECT_LE(lines.size(), maxLines);
        for (const auto& line : lines)
            EXPECT_LE(font.getStringWidthFloat(line), 400.0f) << line;
        EXPECT_EQ(lines.joinIntoString("").contains("..."), text.isNotEmpty());
    }
}
