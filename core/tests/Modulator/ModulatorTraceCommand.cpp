// modtrace: prints the trace of a stored modulator as CSV (tick, value, step of output 0).
//
//   modtrace FILE [--ticks N] [--note-on T] [--note-off T] [--retrigger T]...
//
// FILE holds one Modulator message (binary). The modulator runs at 750 ticks per second on
// lane 0 of a voice vector whose notes are 60 at velocity 100; the note-on comes before tick
// T (default 0), the note-off (default: none) and each retrigger likewise; 200 ticks unless
// --ticks says otherwise. A dev tool over the modulator tests' trace helper.
#include "ModulatorTrace.h"
#include "RoutingTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
bool ParseTick(const char* text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < 0 || parsed > 10000000)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: modtrace FILE [--ticks N] [--note-on T] [--note-off T] [--retrigger T]...\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    using namespace Calliven;
    using namespace Calliven::Testing;
    if (argc < 2)
        return Usage();
    TraceScript script;
    script.mNumTicks = 200;
    for (int i = 2; i < argc; i += 2)
    {
        int value = 0;
        if (i + 1 >= argc || !ParseTick(argv[i + 1], value))
            return Usage();
        if (std::strcmp(argv[i], "--ticks") == 0)
            script.mNumTicks = value;
        else if (std::strcmp(argv[i], "--note-on") == 0)
            script.mNoteOnTick = value;
        else if (std::strcmp(argv[i], "--note-off") == 0)
            script.mNoteOffTick = value;
        else if (std::strcmp(argv[i], "--retrigger") == 0)
            script.mRetriggerTicks.push_back(value);
        else
            return Usage();
    }

    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    VellProtocolMessage::Modulator message;
    if (!file || !message.ParseFromString(bytes.str()))
    {
        std::fprintf(stderr, "modtrace: %s is not a readable stored modulator\n", argv[1]);
        return 1;
    }

    Context context;
    TestContextRoot root(context, "Trace");
    ChannelValues channel(&context);
    VoiceVectorModulationValues voiceValues;
    TestVoiceVector voices(&context, &channel);
    voices.mModulationValues = &voiceValues;
    voices.mNumSoundingVoices = 1;
    for (int lane = 0; lane < 4; ++lane)
    {
        voices.mNoteNumbers[lane] = 60;
        voices.mVelocities[lane] = 100;
    }
    const std::vector<TraceRow> rows = TraceStoredModulator(root, message, script, &voices);
    if (rows.empty() && script.mNumTicks > 0)
    {
        std::fprintf(stderr, "modtrace: %s holds no modulator kind this build knows\n", argv[1]);
        return 1;
    }
    std::fputs(FormatTraceCsv(rows).c_str(), stdout);
    return 0;
}
