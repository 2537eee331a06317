// Test helpers for files in temporary folders and small tmpfs mounts.
#include "TemporaryFolder.h"

#include <Poco/File.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace FileTestSupport
{
TemporaryFolder::TemporaryFolder()
{
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/pelvana-file-tests-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    mPath = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // An exception leaving a destructor would end the test run, so a failed removal is swallowed.
    try
    {
        Poco::File(mPath).remove(true);
    }
    catch (...)
    {
    }
}

SmallTmpfs::SmallTmpfs(int kilobytes)
{
    const std::string options = "size=" + std::to_string(kilobytes) + "k";
    // A refused mount is only recorded here; BindAt then returns false and the destructor skips
    // this unmount.
    mMounted = ::mount("tmpfs", mFolder.GetPath().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs()
{
    // Bind mounts are released newest first, then the tmpfs itself, all before mFolder is
    // destroyed and its directory removed.
    for (auto it = mBound.rbegin(); it != mBound.rend(); ++it)
        ::umount(it->c_str());
    if (mMounted)
        ::umount(mFolder.GetPath().c_str());
}

bool SmallTmpfs::BindAt(const std::string& folder)
{
    if (!mMounted || ::mount(mFolder.GetPath().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    mBound.push_back(folder);
    return true;
}

// Returns 0 when body yields true in the child, 1 when it yields false, 2 when privileges could
// not be dropped, and -1 when fork fails or a signal ends the child.
int RunAsUnprivilegedUser(const std::function<bool()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const gid_t nobody = 65534;
        // Groups go before the user id, because a process that has given up root may no longer
        // change them. Leaving through _exit skips the destructors and exit handlers copied from
        // the parent.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ListNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting makes the result comparable: files b and a give
    // "a;b;".
    std::sort(names.begin(), names.end());
    std::ostringstream text;
    for (const auto& name : names)
        text << name << ";";
    return text.str();
}
TakenDescriptors::TakenDescriptors()
{
    ::getrlimit(RLIMIT_NOFILE, &mPrevious);
    int highest = 0;
    if (DIR* open = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(open))
            if (entry->d_name[0] != '.')
                highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(open);
    }
    rlimit low = mPrevious;
    // Lowering the soft limit keeps the filling loop short: with 9 as the highest open descriptor
    // the limit becomes 73, unless the previous one was lower.
    low.rlim_cur = std::min<rlim_t>(mPrevious.rlim_cur, static_cast<rlim_t>(highest) + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        mTaken.push_back(fd);
}

void TakenDescriptors::GiveBack()
{
    for (const int fd : mTaken)
        ::close(fd);
    // Emptying the list stops a second call from closing descriptor numbers that have since been
    // reused.
    mTaken.clear();
    ::setrlimit(RLIMIT_NOFILE, &mPrevious);
}
} // namespace FileTestSupport
