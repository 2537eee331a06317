// A number of file workers for one test, whatever the machine has: 0 has every call do its file
// work on the calling thread, as on a machine with fewer than three cores; more has the calls
// hand their new files and their flush to the workers, as on a larger one. The machine's
// number again when it goes.
#pragma once

#include "Util/FileWorkers.h"

namespace FileTestSupport
{
class FileWorkersForTests
{
public:
    explicit FileWorkersForTests(int count) { Calliven::FileWorkers::SetCountForTests(count); }
    ~FileWorkersForTests() { Calliven::FileWorkers::SetCountForTests(-1); }
    FileWorkersForTests(const FileWorkersForTests&) = delete;
    FileWorkersForTests& operator=(const FileWorkersForTests&) = delete;
};
} // namespace FileTestSupport
