// soundimport: opens the sound library below a file-system root and imports a folder tree or
// one file into it, or rebuilds its database, then prints the result (a dev tool; its tests
// and benchmark run it).
// Exit status: 0 when the operation reported true, 1 when it reported false, 2 for usage.
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"

#include <iostream>
#include <string>

using namespace Calliven;

namespace
{
int Usage()
{
    std::cerr << "usage: soundimport ROOT (folder PATH | file PATH | rebuild) [--move] [--dry-run] [--allow-internal]\n";
    return 2;
}

void PrintResult(const SoundLibraryBase::ImportResult& result)
{
    std::cout << "files " << result.num_files_imported << "\nrecords " << result.num_records_imported
              << "\nupdated " << result.num_records_updated << "\nobject infos " << result.num_object_infos_updated
              << "\npcm and bank files " << result.num_pcm_bank_files_imported << "\n";
    for (const std::string& skipped : result.skipped_file)
        std::cout << "skipped " << skipped << "\n";
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[2];
    int next = 3;
    SoundLibraryBase::ImportOption option;
    if (command == "folder" || command == "file")
    {
        if (argc < 4)
            return Usage();
        option.path = Poco::Path(argv[next++]);
    }
    else if (command != "rebuild")
    {
        return Usage();
    }
    for (; next < argc; ++next)
    {
        const std::string flag = argv[next];
        if (flag == "--move")
            option.move_files = true;
        else if (flag == "--dry-run")
            option.dry_run = true;
        else if (flag == "--allow-internal")
            option.allow_internal_path = true;
        else
            return Usage();
    }
    std::string root = argv[1];
    if (root.empty() || root.back() != '/')
        root += '/';
    FileSystem::GetInstance()->SetRootPath(Poco::Path(root));
    SoundLibrary* library = SoundLibrary::GetInstance();
    if (library == nullptr || !library->SetUp())
    {
        std::cerr << "soundimport: cannot open the sound library below " << root << "\n";
        return 1;
    }
    // Bank files are opened by the sample bank manager of an engine context.
    Context context;
    option.context = &context;
    SoundLibraryBase::ImportResult result;
    bool ok = false;
    if (command == "folder")
        ok = library->ImportFilesFromFolder(option, result);
    else if (command == "file")
        ok = library->ImportFile(option, result);
    else
        ok = library->RebuildDatabase(option, result);
    PrintResult(result);
    std::cout << (ok ? "ok" : "failed") << "\n";
    delete SoundLibrary::GetInstanceIfExists();
    return ok ? 0 : 1;
}
