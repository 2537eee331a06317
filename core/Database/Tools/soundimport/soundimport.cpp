// soundimport: opens the sound library below a file-system root and imports a folder tree or
// one file into it, or rebuilds its database, then prints the result (a dev tool; its tests
// and benchmark run it).
// Output: first each source an interrupted move left as a second name of its stored file, which
// the library's start (or the rebuild's) found and reports but never removes ("source left by
// an interrupted move PATH", the stored file's place on standard error), whatever the call's
// outcome; then the counts, skipped files (each with why), files copied instead of moved and moved
// files whose source could not be removed on standard output, only for work that stayed (a
// failed call rolls back and prints none), a dry-run rebuild's "pending:" line when a call,
// interrupted or still running elsewhere, left files that a rebuild settles first (also before
// "failed", when the dry run fails), then "ok" or "failed". A failure's cause, and why a source
// was kept, with the path it concerns, go to standard error. Every path printed has its control
// characters and backslashes escaped ("\n", "\x1b", "\\"), so a file's name never forges a line.
// Exit status: 0 success; 1 another failure; 2 usage; 3 a refused path; 4 a path that cannot
// be read; 5 the database was busy past the time-out; 6 the database is damaged (rebuild moves
// it aside); 7 no space left; 8 the library or database is read-only; 9 another database error
// (a table this build does not know, a file that cannot be opened); 10 the placed files could
// not be flushed or put in place; 11 the call was kept (its counts are printed, then
// "incomplete"), but a file could not be put in place after the commit: the library places it
// at its next start; 12 a rebuild of a library another program has open; 13 the one file to
// import is no sound file the library takes (its cause says why).
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Util/StringUtil.h"

#include <iostream>
#include <memory>
#include <string>

using namespace Calliven;

namespace
{
using Failure = SoundLibraryBase::ImportFailure;

int Usage()
{
    std::cerr << "usage: soundimport ROOT (folder PATH | file PATH | rebuild) [--move] [--dry-run] [--allow-internal]\n";
    return 2;
}

int ExitCodeOf(Failure failure)
{
    switch (failure)
    {
    case Failure::RefusedPath:
        return 3;
    case Failure::UnreadablePath:
        return 4;
    case Failure::DatabaseBusy:
        return 5;
    case Failure::DatabaseDamaged:
        return 6;
    case Failure::NoSpace:
        return 7;
    case Failure::ReadOnly:
        return 8;
    case Failure::DatabaseError:
        return 9;
    case Failure::WriteFailed:
        return 10;
    case Failure::LibraryInUse:
        return 12;
    case Failure::RefusedFile:
        return 13;
    case Failure::None:
    default:
        return 1;
    }
}

const char* DescribeFailure(Failure failure)
{
    switch (failure)
    {
    case Failure::RefusedPath:
        return "the path may not be imported";
    case Failure::UnreadablePath:
        return "the path cannot be read";
    case Failure::DatabaseBusy:
        return "the sound database stayed locked by another writer";
    case Failure::DatabaseDamaged:
        return "the sound database is damaged (run: soundimport ROOT rebuild)";
    case Failure::NoSpace:
        return "no space left on the disk";
    case Failure::ReadOnly:
        return "the library cannot be written";
    case Failure::DatabaseError:
        return "the sound database cannot be used";
    case Failure::WriteFailed:
        return "the imported files could not be written";
    case Failure::LibraryInUse:
        return "the library is in use";
    case Failure::RefusedFile:
        return "the file cannot be imported";
    case Failure::None:
    default:
        return "the operation failed";
    }
}

// The text with every control character (C0, DEL and the C1 ones U+0080-U+009F, which a
// terminal may act on) and every byte that is no part of a UTF-8 character as "\n", "\t", "\r"
// or "\xHH" per byte, and each backslash doubled: one line of output, whatever bytes a file's
// name holds, never a command to the terminal.
std::string Escaped(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    const auto hex = [&](char c)
    {
        const auto byte = static_cast<unsigned char>(c);
        escaped += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    };
    for (std::size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t length = Calliven::StringUtil::Utf8CharacterLength(text, i);
        if (length > 1)
        {
            const bool c1 = byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (c1)
                for (std::size_t k = 0; k < length; ++k)
                    hex(text[i + k]);
            else
                escaped.append(text, i, length);
            i += length;
            continue;
        }
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\r')
            escaped += "\\r";
        else if (length == 0 || byte < 0x20 || byte == 0x7f)
            hex(c);
        else
            escaped += c;
        ++i;
    }
    return escaped;
}

void PrintResult(const SoundLibraryBase::ImportResult& result)
{
    std::cout << "files " << result.num_files_imported << "\nrecords " << result.num_records_imported
              << "\nupdated " << result.num_records_updated << "\nobject infos " << result.num_object_infos_updated
              << "\npcm and bank files " << result.num_pcm_bank_files_imported << "\n";
    for (std::size_t i = 0; i < result.skipped_file.size(); ++i)
    {
        std::cout << "skipped " << Escaped(result.skipped_file[i]) << "\n";
        if (i < result.skipped_cause.size())
            std::cerr << "soundimport: skipped " << Escaped(result.skipped_file[i]) << ": "
                      << Escaped(result.skipped_cause[i]) << "\n";
    }
    for (const std::string& copied : result.copied_not_moved_file)
        std::cout << "copied, not moved (outside the chosen folder) " << Escaped(copied) << "\n";
    for (const std::string& kept : result.kept_source_file)
        std::cout << "placed, source kept (it could not be removed) " << Escaped(kept) << "\n";
    for (const std::string& cause : result.kept_source_cause)
        std::cerr << "soundimport: " << Escaped(cause) << "\n";
}

// The sources interrupted moves left as second names of stored files, as the library's
// recoveries found them.
void PrintMovedSourcesLeft(SoundLibrary& library)
{
    for (const auto& [source, place] : library.TakeMovedSourcesLeft())
    {
        std::cout << "source left by an interrupted move " << Escaped(source) << "\n";
        std::cerr << "soundimport: " << Escaped(source)
                  << ": an interrupted move left it as a second name of the stored file " << Escaped(place)
                  << "; a change made through it changes the library's file: remove it, or copy it and remove "
                     "this name\n";
    }
}

// A dry-run rebuild's line when a call left files that a rebuild settles first.
constexpr const char* kPendingLine =
    "pending: a call, interrupted or still running in another program, left files that a rebuild settles first";

int Fail(Failure failure, const std::string& text)
{
    std::cerr << "soundimport: " << DescribeFailure(failure) << ": " << Escaped(text) << "\n";
    std::cout << "failed\n";
    return ExitCodeOf(failure);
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
    if (library == nullptr)
        return Fail(Failure::None, "cannot create the sound library below " + root);
    // A rebuild starts from the files, so a database that cannot be opened does not stop it.
    if (!library->SetUp() && command != "rebuild")
    {
        std::string text;
        const Failure failure = library->GetOpenFailure(text);
        PrintMovedSourcesLeft(*library);
        const int code = Fail(failure, text.empty() ? "cannot open the sound library below " + root : text);
        delete SoundLibrary::GetInstanceIfExists();
        return code;
    }
    // Bank files are opened by the sample bank manager of an engine context, made only when the
    // call opens one: most imports meet none, and making it costs as much as importing a few
    // hundred small files. The tool shows no progress, which the context would otherwise carry.
    std::unique_ptr<Context> context;
    option.make_bank_context = [&context] {
        if (!context)
            context = std::make_unique<Context>();
        return context.get();
    };
    SoundLibraryBase::ImportResult result;
    bool ok = false;
    if (command == "folder")
        ok = library->ImportFilesFromFolder(option, result);
    else if (command == "file")
        ok = library->ImportFile(option, result);
    else
        ok = library->RebuildDatabase(option, result);
    if (!result.damaged_database_moved_to.empty())
        std::cerr << "soundimport: the sound database was damaged; it was moved to "
                  << Escaped(result.damaged_database_moved_to)
                  << " and rebuilt from the library's files\n";
    PrintMovedSourcesLeft(*library);
    int code = 0;
    if (ok)
    {
        PrintResult(result);
        if (result.interrupted_call_pending)
            std::cout << kPendingLine << "; these counts are of the files before that\n";
        std::cout << "ok\n";
    }
    else if (result.files_pending)
    {
        // The rows stayed: their counts are the work done, the file is placed later.
        PrintResult(result);
        std::cerr << "soundimport: the import was kept, but a file could not be put in place yet: "
                  << Escaped(result.failure_text) << "\n";
        std::cout << "incomplete\n";
        code = 11;
    }
    else
    {
        // A dry run that failed (on a damaged database, say) still tells what a rebuild would
        // settle first.
        if (result.interrupted_call_pending)
            std::cout << kPendingLine << "\n";
        code = Fail(result.failure, result.failure_text.empty() ? "no cause was reported" : result.failure_text);
    }
    delete SoundLibrary::GetInstanceIfExists();
    return code;
}
