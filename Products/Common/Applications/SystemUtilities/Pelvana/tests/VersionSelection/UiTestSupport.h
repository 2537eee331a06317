// Helpers for the page tests: pumping the message loop until something happens, and finding
// the alert boxes the pages show (title, text and icon), then closing them.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Calliven::Testing
{
/** Runs the message loop until done() is true or timeoutMs (stretched in the sanitizer trees,
    never past four minutes, so that the test reports a hang itself before CTest's 300 s limit
    ends it) has passed; returns done(). The limit is only reached when something is wrong, so
    it is generous: a starved two-core machine beside other builds may take many seconds to
    serve a download, write it and show the alert that says so. */
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 120000)
{
    const auto end = juce::Time::getMillisecondCounter()
                     + juce::uint32(std::min(timeoutMs * PELVANA_TEST_TIME_FACTOR, 240000));
    while (!done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    return done();
}

/** Runs the message loop until every message posted before the call has been handled (a
    marker posted last comes out last; a loop run for a time alone could end, on a loaded
    machine, with posted texts still waiting), then for ms more (timers, and the time in which
    something that must not come would have come). */
inline void Pump(int ms)
{
    auto handled = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([handled] { *handled = true; });
    PumpUntil([&] { return handled->load(); });
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

struct ShownAlert
{
    juce::String title;
    juce::String text; // the message without the title
    juce::MessageBoxIconType icon;
};

inline std::vector<juce::AlertWindow*> GetAlertWindows()
{
    std::vector<juce::AlertWindow*> alerts;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)))
            alerts.push_back(alert);
    return alerts;
}

/** The alert boxes showing now; the text is read from the box's accessible description,
    which is the title, ". " and the message. */
inline std::vector<ShownAlert> GetShownAlerts()
{
    std::vector<ShownAlert> shown;
    for (auto* alert : GetAlertWindows())
    {
        const auto title = alert->getName();
        shown.push_back({title, alert->getDescription().fromFirstOccurrenceOf(title + ". ", false, false),
                         alert->getAlertType()});
    }
    return shown;
}

/** Dismisses every alert box and lets the loop delete them. */
inline void CloseAlerts()
{
    for (auto* alert : GetAlertWindows())
        alert->exitModalState(0);
    PumpUntil([] { return GetAlertWindows().empty(); }, 2000);
}
} // namespace Calliven::Testing
