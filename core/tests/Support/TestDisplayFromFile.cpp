// Window tests: DISPLAY is the virtual display of this build tree's test run. Its CTest fixture
// (scripts/xvfb.sh) starts Xvfb on a display number that was free at the time and writes it to
// the file PELVANA_TEST_DISPLAY_FILE names; DISPLAY is set from that file before main(), so the
// test runs of several trees or clones on one machine never share, or stop, each other's display.
// Without the variable (listing the tests at build time) nothing changes.
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
bool SetTestDisplayFromFile()
{
    const char* file = std::getenv("PELVANA_TEST_DISPLAY_FILE");
    if (file == nullptr)
        return false;
    std::ifstream in(file);
    std::string display;
    if (!(in >> display) || display.size() < 2 || display[0] != ':')
        return false;
    return ::setenv("DISPLAY", display.c_str(), 1) == 0;
}

[[maybe_unused]] const bool gTestDisplayFromFileSet = SetTestDisplayFromFile();
} // namespace
