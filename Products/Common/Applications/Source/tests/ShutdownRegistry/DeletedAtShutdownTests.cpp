#include "DeletedAtShutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::vector<std::string> gDeleted;

class Recorded : public Calliven::DeletedAtShutdown
{
public:
    explicit Recorded(std::string name) : mName(std::move(name)) {}
    ~Recorded() override { gDeleted.push_back(mName); }

private:
    std::string mName;
};

// A singleton in the platform's style: created on first use, clears its pointer when deleted.
class Singleton : public Calliven::DeletedAtShutdown
{
public:
    static Singleton* GetInstance()
    {
        if (sInstance == nullptr)
            sInstance = new Singleton();
        return sInstance;
    }
    ~Singleton() override
    {
        gDeleted.push_back("singleton");
        sInstance = nullptr;
    }
    static Singleton* sInstance;
};
Singleton* Singleton::sInstance = nullptr;

// Its destructor reaches for the singleton, which recreates it during shutdown.
class UsesSingletonWhenDeleted : public Calliven::DeletedAtShutdown
{
public:
    ~UsesSingletonWhenDeleted() override
    {
        gDeleted.push_back("user");
        Singleton::GetInstance();
    }
};

class ShutdownRegistry : public ::testing::Test
{
protected:
    void SetUp() override { gDeleted.clear(); }
    void TearDown() override { Calliven::DeletedAtShutdown::DeleteAllInstances(); }
};
} // namespace

TEST_F(ShutdownRegistry, DeletesNewestFirst)
{
    new Recorded("A");
    new Recorded("B");
    new Recorded("C");
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    EXPECT_EQ(gDeleted, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(ShutdownRegistry, ObjectDeletedByItsOwnerIsNotDeletedAgain)
{
    new Recorded("A");
    auto* b = new Recorded("B");
    new Recorded("C");
    delete b;
    gDeleted.clear();
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    EXPECT_EQ(gDeleted, (std::vector<std::string>{"C", "A"}));
}

TEST_F(ShutdownRegistry, SingletonRecreatedDuringShutdownIsDeletedInTheSameCall)
{
    new Recorded("old");
    new UsesSingletonWhenDeleted();
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    EXPECT_EQ(gDeleted, (std::vector<std::string>{"user", "singleton", "old"}));
    EXPECT_EQ(Singleton::sInstance, nullptr);
}

TEST_F(ShutdownRegistry, EmptyShutdownAndLaterRegistrationsWork)
{
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    EXPECT_TRUE(gDeleted.empty());

    // After a shutdown a new registry starts empty and serves the next one.
    Singleton::GetInstance();
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    EXPECT_EQ(gDeleted, (std::vector<std::string>{"singleton"}));
}

namespace
{
std::atomic<int> gCounted{0};

class Counted : public Calliven::DeletedAtShutdown
{
public:
    Counted() { ++gCounted; }
    ~Counted() override { --gCounted; }
};

// Deleted by the shutdown, it starts a thread that registers a new object; that thread waits
// for the registry's lock, which the shutdown holds until it ends.
class StartsARegistrationWhenDeleted : public Calliven::DeletedAtShutdown
{
public:
    explicit StartsARegistrationWhenDeleted(std::thread& thread) : mThread(thread) {}
    ~StartsARegistrationWhenDeleted() override
    {
        mThread = std::thread([] { new Counted(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    std::thread& mThread;
};
} // namespace

// A registration on another thread that comes while a shutdown runs is kept for the next
// shutdown (the registry used to be freed after its lock was released, so that registration
// went into freed memory and was lost).
TEST_F(ShutdownRegistry, RegistrationFromAnotherThreadDuringShutdownIsKept)
{
    std::thread registering;
    new StartsARegistrationWhenDeleted(registering);
    Calliven::DeletedAtShutdown::DeleteAllInstances();
    registering.join();
    EXPECT_EQ(gCounted.load(), 1);

    Calliven::DeletedAtShutdown::DeleteAllInstances();
    EXPECT_EQ(gCounted.load(), 0);
}
