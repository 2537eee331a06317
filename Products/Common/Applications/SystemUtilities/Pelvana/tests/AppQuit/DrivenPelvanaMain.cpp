// The restore utility as the program tests start it: the real application, with the product
// list address (PELVANA_TEST_PRODUCT_LIST), the answer of both file choosers
// (PELVANA_TEST_CHOSEN) and a first action (PELVANA_TEST_ROW: the title of the row to select
// once the rows are shown; PELVANA_TEST_ACTION: "select", "save" or nothing) taken from the
// environment. It prints "rows shown" and then the action on standard output as it goes.
#include "Network/RemoteAddressPolicy.h"
#include "Source/PelvanaApplication.h"
#include "Source/PelvanaMainComponent.h"

#include <cstdlib>
#include <iostream>
#include <memory>

using namespace Calliven::Common;

namespace
{
juce::String Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? juce::String::fromUTF8(value) : juce::String();
}

// Selects the named row once the page shows its rows, then clicks Select or Save.
class FirstAction : private juce::Timer
{
  public:
    FirstAction(PelvanaMainComponent& main, juce::String row, juce::String action)
        : mMain(&main), mRow(std::move(row)), mAction(std::move(action))
    {
        startTimer(20);
    }
    ~FirstAction() override { stopTimer(); }

  private:
    void timerCallback() override
    {
        if (mMain == nullptr)
            return stopTimer();
        auto& page = *mMain->mSelectPage;
        auto& model =
            *static_cast<PelvanaMainComponent::SelectProductComponent::ProductModel*>(page.mModel.get());
        for (int row = 0; row < model.getNumRows(); ++row)
        {
            if (model.GetTitleForVersionInfo(model.GetRow(row)) != mRow)
                continue;
            stopTimer();
            std::cout << "rows shown" << std::endl;
            page.mList->selectRow(row);
            std::cout << "action " << mAction << std::endl;
            if (mAction == "select")
                page.SelectAction();
            else if (mAction == "save")
                page.SaveAction();
            return;
        }
    }

    juce::Component::SafePointer<PelvanaMainComponent> mMain;
    juce::String mRow;
    juce::String mAction;
};

class DrivenApplication : public PelvanaApplication
{
  public:
    /** True: every test starts its own program, so none takes the machine-wide lock. */
    bool moreThanOneInstanceAllowed() override { return true; }

    juce::Component* CreateMainComponent() override
    {
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        auto* main = new PelvanaMainComponent(mContext.get(), Environment("PELVANA_TEST_PRODUCT_LIST"));
        const auto chosenPath = Environment("PELVANA_TEST_CHOSEN");
        const auto chosen = juce::File::isAbsolutePath(chosenPath) ? juce::File(chosenPath) : juce::File();
        main->mSelectPage->mOnChooseSavedFile = [chosen](const juce::File&) { return chosen; };
        main->mSelectPage->mOnChooseSaveFolder = [chosen](const juce::File&) { return chosen; };
        mFirstAction = std::make_unique<FirstAction>(*main, Environment("PELVANA_TEST_ROW"),
                                                     Environment("PELVANA_TEST_ACTION"));
        return main;
    }

    void shutdown() override
    {
        mFirstAction.reset();
        PelvanaApplication::shutdown();
    }

  private:
    std::unique_ptr<FirstAction> mFirstAction;
};
} // namespace

START_JUCE_APPLICATION(DrivenApplication)
