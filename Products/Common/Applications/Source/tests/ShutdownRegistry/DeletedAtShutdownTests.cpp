#include "DeletedAtShutdown.h"

#include <gtest/gtest.h>

#include <string>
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
