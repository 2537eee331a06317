// Reads the image into memory, opens it as a zip archive and runs the installation with hooks
// that print to the command's streams.
#include "RestoreCommand.h"

#include <juce_core/juce_core.h>

#include <iostream>

namespace Calliven::Common
{
namespace
{
constexpr const char* kUsage = "usage: pelvana-restore IMAGE.zip\n"
                               "Boots the instrument waiting in USB boot mode, then writes, verifies and\n"
                               "unmounts the restore files of IMAGE.zip on its volume.\n";
}

int RunRestoreCommand(const std::vector<std::string>& arguments, const std::atomic<bool>& abort,
                      const RestoreCommandEnvironment& environment)
{
    std::ostream& out = environment.mOut != nullptr ? *environment.mOut : std::cout;
    std::ostream& err = environment.mErr != nullptr ? *environment.mErr : std::cerr;
    if (arguments.size() != 1 || arguments[0].empty() || arguments[0][0] == '-')
    {
        err << kUsage;
        return RestoreCommandUsage;
    }

    juce::MemoryBlock image;
    const juce::File imageFile = juce::File::getCurrentWorkingDirectory().getChildFile(arguments[0]);
    if (!imageFile.existsAsFile() || !imageFile.loadFileAsData(image))
    {
        err << "pelvana-restore: cannot read " << arguments[0] << "\n";
        return RestoreCommandUsage;
    }
    juce::ZipFile zip(new juce::MemoryInputStream(image, false), true);

    int lastPercent = -1;
    RestoreStepHooks hooks;
    hooks.mShowText = [&out](const std::string& text) { out << text << std::endl; };
    hooks.mSetProgress = [&out, &lastPercent](std::uint64_t current, std::uint64_t total)
    {
        const int percent =
            total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(100, current * 100 / total));
        if (percent != lastPercent && (percent % 10 == 0 || percent == 100))
            out << "  [" << percent << "%]" << std::endl;
        lastPercent = percent;
    };
    hooks.mLog = [&out, &err](const std::string& line, bool isError)
    { (isError ? err : out) << "  " << line << std::endl; };
    hooks.mSleep = environment.mSleep;

    const RestoreResult result = RunUsbRestore(zip, abort, hooks, environment.mSettings);
    switch (result.mOutcome)
    {
    case RestoreOutcome::Completed:
        out << "Restore complete." << std::endl;
        return RestoreCommandSucceeded;
    case RestoreOutcome::Aborted:
        err << "pelvana-restore: aborted" << std::endl;
        return RestoreCommandAborted;
    case RestoreOutcome::Failed:
        break;
    }
    err << result.mMessage << std::endl;
    return RestoreCommandFailed;
}
} // namespace Calliven::Common
