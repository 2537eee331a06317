// pelvana-restore IMAGE.zip: the headless restore (see RestoreCommand.h). Ctrl-C asks the
// running step to stop at its next check.
#include "RestoreCommand.h"

#include <csignal>

namespace
{
std::atomic<bool> sInterrupted{false};

extern "C" void HandleInterrupt(int)
{
    sInterrupted.store(true);
}
} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, HandleInterrupt);
    std::signal(SIGTERM, HandleInterrupt);
    return Calliven::Common::RunRestoreCommand(std::vector<std::string>(argv + 1, argv + argc), sInterrupted);
}
