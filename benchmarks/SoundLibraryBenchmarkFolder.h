// A sound library set up afresh in a temporary folder, for the library benchmarks.
#pragma once

#include "Database/SoundLibrary.h"
#include "File/FileSystem.h"

#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <memory>
#include <string>

/** A temporary folder whose "Root/" holds the file system root and a set-up sound library;
    `library` is null when the library cannot be set up. The library goes first, then the root
    is reset and the folder removed. */
struct SoundLibraryBenchmarkFolder
{
    SoundLibraryBenchmarkFolder()
    {
        folder.createDirectories();
        Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path(top + "Root/"));
        library.reset(Calliven::SoundLibrary::GetInstance());
        if (!library->SetUp())
            library.reset();
    }

    ~SoundLibraryBenchmarkFolder()
    {
        library.reset();
        Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path());
    }

    Poco::TemporaryFile folder;
    const std::string top = folder.path() + "/";
    std::unique_ptr<Calliven::SoundLibrary> library;
};
