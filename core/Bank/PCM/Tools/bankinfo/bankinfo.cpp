// bankinfo: checks a sample bank file (identifier, verification, validation) and prints what it
// holds: the bank's name, vendor id, number and counts, then per multisample its name, author,
// UUID and zone key ranges. With --note N it prints, per multisample, the zone that plays N.
// Exit status: 0 for a good bank, 1 when the file is refused (reason on stderr), 2 for usage.
#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleBankFlat.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

using namespace Calliven;

namespace
{
// Parses the whole command line before touching the file, then reads the file into a buffer and
// hands that buffer over to the bank built from it. A failure of either step leaves no bank and
// ends in one shared error message. With a bank open, main goes through its multisamples and lets
// one of two helpers print each, depending on whether a note was given.
int Usage()
{
    std::cerr << "usage: bankinfo BANK_FILE [--note N]\n";
    return 2;
}

std::string Range(const MultiSampleKeyZoneBase& zone)
{
    return std::to_string(zone.GetBottomKey()) + "-" + std::to_string(zone.GetTopKey());
}

void PrintMultiSample(const MultiSampleBase& multiSample)
{
    std::cout << "multisample " << multiSample.GetIndex() << ": \"" << multiSample.GetMultiSampleName()
              << "\" author \"" << multiSample.GetMultiSampleAuthor() << "\" uuid "
              << multiSample.GetUuid().toString() << " zones";
    for (int z = 0; z < multiSample.GetNumKeyZones(); ++z)
        std::cout << " " << Range(*multiSample.GetZone(z));
    std::cout << "\n";
}

void PrintZoneForNote(const MultiSampleBase& multiSample, int note)
{
    std::cout << "multisample " << multiSample.GetIndex() << ": note " << note;
    // The lookup returns a zone and not its position, so the loop finds the number to print by
    // comparing addresses.
    const MultiSampleKeyZoneBase* zone = multiSample.GetZoneForNote(note);
    for (int z = 0; zone != nullptr && z < multiSample.GetNumKeyZones(); ++z)
        if (multiSample.GetZone(z) == zone)
            std::cout << " zone " << z << " " << Range(*zone) << "\n";
    if (zone == nullptr)
        std::cout << " no zone\n";
}
} // namespace

int main(int argc, char** argv)
{
    std::string path;
    bool hasNote = false;
    int note = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // A trailing --note without a value fails this test and, starting with a dash, is no path
        // either, so it ends in the usage text.
        if (argument == "--note" && i + 1 < argc)
        {
            char* end = nullptr;
            // strtol sets errno on overflow but does not reset it on success.
            errno = 0;
            const long value = std::strtol(argv[++i], &end, 10);
            // Refuses text without digits, trailing characters ("60x") and overflow. The explicit
            // bounds matter where long is wider than int: they keep the cast below from changing
            // the value.
            if (end == argv[i] || *end != '\0' || errno != 0 || value < -2147483647L || value > 2147483647L)
                return Usage();
            note = static_cast<int>(value);
            hasNote = true;
        }
        else if (path.empty() && !argument.empty() && argument[0] != '-')
            path = argument;
        else
            return Usage();
    }
    if (path.empty())
        return Usage();

    std::string error;
    SampleBankFileBuffer buffer = ReadSampleBankFile(path, true, &error);
    // The bank takes over the buffer, so it is not used after this. When reading failed, Create is
    // skipped and error keeps the reader's reason.
    auto bank = buffer.data != nullptr
                    ? SampleBankFlat::Create(nullptr, std::move(buffer), path, false, &error)
                    : nullptr;
    if (bank == nullptr)
    {
        std::cerr << "bankinfo: " << path << ": " << error << "\n";
        return 1;
    }

    std::cout << "name: " << bank->GetBankName() << "\n"
              << "vendor id: " << static_cast<int>(bank->GetBankUuid().GetVendorId()) << "\n"
              << "bank number: " << bank->GetBankUuid().GetBankNumber() << "\n"
              << "multisamples: " << bank->GetNumMultiSamples() << "\n"
              << "samples: " << bank->GetNumSamples() << "\n";
    for (int m = 0; m < bank->GetNumMultiSamples(); ++m)
    {
        if (hasNote)
            PrintZoneForNote(*bank->GetMultiSample(m), note);
        else
            PrintMultiSample(*bank->GetMultiSample(m));
    }
    return 0;
}
