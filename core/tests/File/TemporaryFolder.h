// Test helpers: a temporary folder removed with its content afterwards, a small real tmpfs
// mount for writes that run out of space, and writing and reading whole files.
#pragma once

#include <functional>
#include <sys/resource.h>
#include <string>
#include <vector>

namespace FileTestSupport
{
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();

    const std::string& GetPath() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

/** A tmpfs of the given size mounted on a temporary folder; IsMounted is false when the
    process may not mount (not root). */
class SmallTmpfs
{
public:
    explicit SmallTmpfs(int kilobytes);
    ~SmallTmpfs();

    bool IsMounted() const { return mMounted; }
    std::string operator/(const std::string& name) const { return mFolder / name; }
    /** Mounts the tmpfs on folder too (a bind mount, undone first when this object goes), so a
        folder inside another tree lies on it without a link. False when that mount fails. */
    bool BindAt(const std::string& folder);

private:
    TemporaryFolder mFolder;
    bool mMounted = false;
    std::vector<std::string> mBound;
};

/** Runs body in a child process as the unprivileged user "nobody" (uid and gid 65534). The
    child's exit code: 0 when body returned true, 1 when false, 2 when the process could not
    change its user (the caller is not root); -1 when the child did not exit normally. */
int RunAsUnprivilegedUser(const std::function<bool()>& body);

/** Takes every descriptor the process may open, below a limit a little above those open now;
    GiveBack (or the destructor) closes them and puts the limit back. */
class TakenDescriptors
{
public:
    TakenDescriptors();
    ~TakenDescriptors() { GiveBack(); }
    TakenDescriptors(const TakenDescriptors&) = delete;
    TakenDescriptors& operator=(const TakenDescriptors&) = delete;

    bool Any() const { return !mTaken.empty(); }
    void GiveBack();

private:
    rlimit mPrevious{};
    std::vector<int> mTaken;
};

void WriteWholeFile(const std::string& path, const std::string& bytes);
std::string ReadWholeFile(const std::string& path);

/** Names in folder other than "." and "..", sorted. */
std::string ListNames(const std::string& folder);
} // namespace FileTestSupport
